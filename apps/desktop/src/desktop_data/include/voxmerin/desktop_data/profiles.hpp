#pragma once

// Settings profile files: export of the user's configuration and import of a
// profile of this program or of the earlier product. The AI key never leaves
// through a profile. Nothing here touches the store or names a file: the
// callers hand in the configuration and the open file.
//
// Every import failure but a failed read has the kind invalid_data and a
// Russian message (or the JSON reader's); a failed read keeps its own kind.

#include <cstddef>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"
#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/desktop_data/legacy_migration.hpp"
#include "voxmerin/legacy_desktop_migration/conversion.hpp"
#include "voxmerin/common/io_error.hpp"
#include "voxmerin/records/settings_profile.hpp"

namespace voxmerin {

inline constexpr std::size_t kSettingsProfileSizeLimit = 1048576;

SettingsProfile new_settings_profile(std::string version, std::string exportedAt, DesktopConfiguration configuration);

Result<void, IoError> validate_settings_profile(const SettingsProfile& profile);

// The file's text (pretty JSON, AI key ""), or the failed check.
Result<std::string, IoError> export_settings_profile(const SettingsProfile& profile);

// Reads and checks a profile from `file` (closed on return). An earlier-format
// profile is converted with `converter` (by default the conversion of
// libs/legacy-desktop-migration).
Result<SettingsProfile, IoError> import_settings_profile(
    UniqueFd file, const LegacySettingsConverter& converter = legacy_settings_converter());

}  // namespace voxmerin
