#pragma once

// Settings of an earlier installation (its `settings.json`, or a settings
// profile of the earlier product) as the migration converter hands them over,
// and their merge into a data file or a configuration.
//
// The converter itself belongs to the legacy-installation subsystem; the
// store takes it as a `LegacySettingsConverter` function.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/result.hpp"
#include "voxmerin/records/data_file.hpp"
#include "voxmerin/records/settings_profile.hpp"

namespace voxmerin {

enum class LegacyPostRecognitionKey { enter, ctrl_enter, none, ctrl_a };
enum class LegacyCommandShortcut { enter, ctrl_enter, ctrl_z, ctrl_a, ctrl_backspace };

enum class LegacyMigrationReportKind {
  command_dropped,
  history_item_dropped,
  replacement_dropped,
  setting_fallback,
  statistic_dropped,
};
// What the converter dropped or replaced, by kind (ordered as declared).
using LegacyMigrationReport = std::map<LegacyMigrationReportKind, std::uint64_t>;

// {"counts":{"<kind>":n,...}} with the kinds present, in declaration order.
std::string summarize_legacy_migration_report(const LegacyMigrationReport& report);

struct MigratedReplacementRule {
  std::optional<double> sort;
  ReplacementRule rule;
};

struct MigratedVoiceCommand {
  std::optional<double> sort;
  VoiceCommand command;                 // `arguments` is ignored: see below
  std::vector<std::string> arguments;   // one text per argument
  std::optional<LegacyCommandShortcut> shortcut;
};

struct MigratedAiSettings {
  std::string baseUrl;
  std::string apiKey;
  std::string model;
  std::vector<std::string> triggers;
  std::string instruction;
  std::string systemInstruction;
  bool enabled = false;
};

struct MigratedLegacySettings {
  std::string hotkey;
  HotkeyMode hotkeyMode = HotkeyMode::Hold;
  LegacyPostRecognitionKey postRecognitionKey = LegacyPostRecognitionKey::none;
  std::uint64_t clipboardRestoreDelayMs = 500;
  bool keepMicHot = false;
  bool autoLaunch = true;
  bool alwaysRunAsAdmin = false;
  bool autoDownloadUpdate = true;
  bool saveToClipboard = false;
  bool addPunctuation = true;
  bool capitalizeFirstWord = true;
  bool smartInsertionFromCaretContext = true;
  bool addTrailingPeriod = true;
  bool convertNumbers = false;
  bool playSounds = true;
  bool playNotificationSounds = true;
  bool showWidget = true;
  bool liveSessionArchiveEnabled = false;
  bool notifyOnEmptyResult = true;
  bool hardwareAcceleration = true;
  bool replacementsEnabled = true;
  bool replaceTypographic = false;
  bool historyEnabled = true;
  bool commandsEnabled = true;
  std::optional<std::string> micDeviceId;
  std::optional<std::string> micDeviceLabel;
  std::optional<std::string> micDeviceGroupId;
  MigratedAiSettings ai;
  std::vector<MigratedReplacementRule> replacements;
  std::vector<MigratedVoiceCommand> commands;
  std::vector<HistoryItem> history;
  std::uint64_t totalWords = 0;
  std::uint64_t totalDurationMs = 0;
  std::map<std::string, std::uint64_t> dailyWordCounts;
  LegacyMigrationReport report;
};

enum class LegacyMigrationFailure { unsupported_version, invalid_json };

// The converter of the earlier installation's settings text.
using LegacySettingsConverter =
    std::function<Result<MigratedLegacySettings, LegacyMigrationFailure>(std::string_view)>;

// A new document: `current` with its settings, commands, replacements,
// history and statistics replaced by the migrated ones (`today` is the local
// day, yyyymmdd). Rules that do not validate are left out.
DesktopDataFile apply_legacy_migration(const DesktopDataFile& current,
                                       MigratedLegacySettings migrated, std::uint64_t today);

// The configuration an earlier-format profile imports as.
DesktopConfiguration configuration_from_electron_profile(const DesktopConfiguration& start,
                                                         MigratedLegacySettings migrated);

}  // namespace voxmerin
