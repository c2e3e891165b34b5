#pragma once

// The merge of an earlier installation's settings, as the conversion
// (voxmerin/legacy_desktop_migration) hands them over, into a data file or a
// configuration.

#include <cstdint>
#include <string>
#include <tuple>

#include "voxmerin/legacy_desktop_migration/migrated_settings.hpp"
#include "voxmerin/records/data_file.hpp"
#include "voxmerin/records/settings_profile.hpp"

namespace voxmerin {

// A new document: `current` with its settings, commands, replacements,
// history and statistics replaced by the migrated ones (`today` is the local
// day, yyyymmdd). Rules that do not validate are left out.
DesktopDataFile apply_legacy_migration(const DesktopDataFile& current, MigratedLegacySettings migrated,
                                       std::uint64_t today);

// What a merge into the user's own data brought over from the earlier
// installation. Kept beside the data file until the user has been told.
struct LegacyMergeSummary {
  std::string backup;          // file name of the data file as it was before, in its folder
  std::uint64_t settings = 0;  // settings taken over (those the user had left alone)
  std::uint64_t rules = 0;     // replacement rules added
  std::uint64_t commands = 0;  // voice commands added
  bool ai = false;             // the AI command settings taken over
  std::uint64_t history = 0;   // dictations added to the history
  std::uint64_t words = 0;     // words added to the statistics
  bool operator==(const LegacyMergeSummary&) const = default;
};

template <>
struct json::Record<LegacyMergeSummary> {
  using T = LegacyMergeSummary;
  static constexpr std::string_view name = "LegacyMergeSummary";
  static constexpr auto fields =
      std::tuple{json::required("backup", &T::backup), json::required("settings", &T::settings),
                 json::required("rules", &T::rules),   json::required("commands", &T::commands),
                 json::required("ai", &T::ai),         json::required("history", &T::history),
                 json::required("words", &T::words)};
};

// True when `file` holds nothing the user made: what a new data file holds,
// whatever its day, edit generation or history revision.
bool desktop_data_is_untouched(const DesktopDataFile& file);

struct LegacyMerge {
  DesktopDataFile file;        // normalised
  LegacyMergeSummary summary;  // all but `backup`
};

// The earlier installation's settings merged into data the user has made
// since a new data file was written (`user`), against that new file's
// defaults: a setting the user changed stays, the others take the earlier
// value (all the user's settings stay when the mix does not validate); the
// AI command settings are the earlier ones only when the user left them
// alone; a rule or command of the earlier installation is added unless one
// of the user's, or of the new file (one the user deleted is not brought
// back), is of the same kind and shares a trigger phrase with it (case and
// spacing aside; a regexp rule its whole pattern); both histories are kept,
// newest first, within the usual cap; the statistics are added up. Everything
// else is the user's.
LegacyMerge merge_legacy_migration(const DesktopDataFile& user, MigratedLegacySettings migrated, std::uint64_t today);

// The configuration an earlier-format profile imports as.
DesktopConfiguration configuration_from_electron_profile(const DesktopConfiguration& start,
                                                         MigratedLegacySettings migrated);

}  // namespace voxmerin
