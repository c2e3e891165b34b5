#pragma once

// The merge of an earlier installation's settings, as the conversion
// (voxmerin/legacy_desktop_migration) hands them over, into a data file or a
// configuration.

#include <cstdint>

#include "voxmerin/legacy_desktop_migration/migrated_settings.hpp"
#include "voxmerin/records/data_file.hpp"
#include "voxmerin/records/settings_profile.hpp"

namespace voxmerin {

// A new document: `current` with its settings, commands, replacements,
// history and statistics replaced by the migrated ones (`today` is the local
// day, yyyymmdd). Rules that do not validate are left out.
DesktopDataFile apply_legacy_migration(const DesktopDataFile& current,
                                       MigratedLegacySettings migrated, std::uint64_t today);

// The configuration an earlier-format profile imports as.
DesktopConfiguration configuration_from_electron_profile(const DesktopConfiguration& start,
                                                         MigratedLegacySettings migrated);

}  // namespace voxmerin
