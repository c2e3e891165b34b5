// The values a new data file starts with; the readers take absent keys from
// the same functions.

#include <ctime>

#include "voxmerin/records/data_file.hpp"

namespace voxmerin {

DesktopSettings default_desktop_settings() { return DesktopSettings{}; }

CommandsSnapshot default_commands_snapshot() { return CommandsSnapshot{true, {}, default_ai_command_settings()}; }

// Packs the local calendar date into one decimal number, so later days compare greater. For 1 May
// 2024, tm_year is 124 and tm_mon is 4, which gives 20240000 + 500 + 1 = 20240501.
std::uint64_t local_overview_day(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  return static_cast<std::uint64_t>(local.tm_year + 1900) * 10000 + static_cast<std::uint64_t>(local.tm_mon + 1) * 100 +
         static_cast<std::uint64_t>(local.tm_mday);
}

// The day is passed in, so the result does not depend on the clock.
DesktopDataFile default_desktop_data_file(std::uint64_t overviewDay) {
  DesktopDataFile file;
  file.commands = default_commands_snapshot();
  file.replacements = ReplacementsSnapshot{true, default_replacement_rules()};
  file.settings = default_desktop_settings();
  file.overviewDay = overviewDay;
  return file;
}

}  // namespace voxmerin
