#pragma once

// The converted settings document of an earlier installation: what
// migrate_legacy_desktop_settings hands to the data store, which merges it
// into a data file (desktop_data/legacy_migration.hpp), and the report of
// what the conversion replaced by a default or left out.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/result.hpp"
#include "voxmerin/hotkey_listener/hotkey_text.hpp"
#include "voxmerin/text_insertion/replacement_rule.hpp"
#include "voxmerin/text_insertion/trigger_matching.hpp"

namespace voxmerin {

// ---- the report -------------------------------------------------------------------

// The kinds of count, in the order of the report's JSON form.
enum class LegacyMigrationIssue {
  command_dropped,
  history_item_dropped,
  replacement_dropped,
  setting_fallback,
  statistic_dropped,
};

// "command_dropped", "history_item_dropped", ...
std::string_view legacy_migration_issue_name(LegacyMigrationIssue issue);

// Counts by kind; a kind is present only after its first count.
struct LegacyMigrationReport {
  std::map<LegacyMigrationIssue, std::uint64_t> counts;
  bool operator==(const LegacyMigrationReport&) const = default;
};

void count_legacy_issue(LegacyMigrationReport& report, LegacyMigrationIssue issue);

// {"counts":{"command_dropped":2,"setting_fallback":1}}: the present kinds in
// kind order, no white space.
std::string summarize_legacy_migration_report(const LegacyMigrationReport& report);

// ---- the converted records ----------------------------------------------------------

// The send keys of the earlier installation ("enter", "ctrl_enter",
// "ctrl_z", "ctrl_a", "ctrl_backspace").
enum class LegacySendKey { enter, ctrl_enter, ctrl_z, ctrl_a, ctrl_backspace };

// A converted replacement rule before the merge orders the list by `order`
// (a rule without one sorts by its place in the list).
struct MigratedReplacementRule {
  std::optional<double> order;
  ReplacementRule rule;
  bool operator==(const MigratedReplacementRule&) const = default;
};

// A converted voice command before ordering. `command.arguments` stays
// empty: the merge builds it from `args`; a keys command's target comes
// from `key`.
struct MigratedVoiceCommand {
  std::optional<double> order;
  VoiceCommand command;
  std::vector<std::string> args;
  std::optional<LegacySendKey> key;
  bool operator==(const MigratedVoiceCommand&) const = default;
};

struct MigratedAiCommand {
  std::string baseUrl;
  std::string apiKey;
  std::string model;
  std::vector<std::string> triggers;
  std::string instruction;
  std::string systemInstruction;
  bool enabled = false;
  bool operator==(const MigratedAiCommand&) const = default;
};

struct MigratedStatistics {
  std::uint64_t totalWords = 0;
  std::uint64_t totalDurationMs = 0;
  std::map<std::string, std::uint64_t> dailyStats;
  bool operator==(const MigratedStatistics&) const = default;
};

// One saved dictation as the earlier installation stored it; the merge
// turns it into a history item of the data file.
struct MigratedHistoryItem {
  std::string id;
  std::string text;
  std::string createdAt;
  bool operator==(const MigratedHistoryItem&) const = default;
};

struct MigratedLegacySettings {
  std::string hotkey;  // may be empty: the merge then keeps the default hotkey
  std::vector<MigratedReplacementRule> replacementRules;
  std::vector<MigratedHistoryItem> history;
  std::vector<MigratedVoiceCommand> commands;
  MigratedAiCommand ai;
  std::optional<std::string> micDeviceId;
  std::optional<std::string> micDeviceLabel;
  std::optional<std::string> micDeviceGroupId;
  std::uint64_t clipboardRestoreDelayMs = 500;
  MigratedStatistics statistics;
  bool keepMicHot = false;
  HotkeyMode hotkeyMode = HotkeyMode::Hold;
  bool autoLaunch = true;
  bool alwaysRunAsAdmin = false;
  bool autoDownloadUpdate = true;
  bool saveToClipboard = false;
  bool addPunctuation = true;
  bool capitalizeFirstWord = true;
  bool smartInsertionFromCaretContext = false;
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
  std::optional<LegacySendKey> postRecognitionSendKey;  // enter, ctrl_enter or ctrl_a
  LegacyMigrationReport report;
  bool operator==(const MigratedLegacySettings&) const = default;
};

// Why a whole document could not be converted.
enum class LegacySettingsError {
  invalid_json,         // not one JSON document, or not an object
  unsupported_version,  // no "version", or not the integer 1
};

// "invalid_json" or "unsupported_version".
std::string_view legacy_settings_error_name(LegacySettingsError error);

// The converter the data store calls with the bytes of an earlier
// installation's settings document.
using LegacySettingsConverter = std::function<Result<MigratedLegacySettings, LegacySettingsError>(std::string_view)>;

}  // namespace voxmerin
