#include "voxmerin/desktop_data/legacy_migration.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "voxmerin/common/shared_helpers.hpp"
#include "voxmerin/desktop_data/normalize.hpp"
#include "voxmerin/desktop_data/validation.hpp"

namespace voxmerin {
namespace {

// A key of the IEEE 754 total order: comparing the keys as signed integers
// orders -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double d) {
  const auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// Stable order by sort number, or by position when there is none.
template <class Item>
void order_by_sort_key(std::vector<Item>& items) {
  std::vector<std::pair<std::int64_t, Item>> keyed;
  keyed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const double key = items[i].order ? *items[i].order : static_cast<double>(i);
    keyed.emplace_back(total_order_key(key), std::move(items[i]));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

// The settings' post-recognition key; the earlier installation's other
// keys have none.
std::string_view post_recognition_key_text(std::optional<LegacySendKey> key) {
  if (key == LegacySendKey::enter) return "enter";
  if (key == LegacySendKey::ctrl_enter) return "ctrl_enter";
  if (key == LegacySendKey::ctrl_a) return "ctrl_a";
  return "none";
}

// The target of a keys command.
std::string_view send_key_target(LegacySendKey key) {
  switch (key) {
    case LegacySendKey::enter: return "enter";
    case LegacySendKey::ctrl_enter: return "Ctrl+Enter";
    case LegacySendKey::ctrl_z: return "Ctrl+Z";
    case LegacySendKey::ctrl_a: return "Ctrl+A";
    case LegacySendKey::ctrl_backspace: return "Ctrl+Backspace";
  }
  return "enter";
}

std::string join_with_bars(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '|';
    out += parts[i];
  }
  return out;
}

DesktopSettings migrated_settings(const MigratedLegacySettings& m) {
  DesktopSettings s = default_desktop_settings();
  s.hotkey = m.hotkey;
  s.hotkeyMode = m.hotkeyMode;
  s.postRecognitionKey = std::string(post_recognition_key_text(m.postRecognitionSendKey));
  s.clipboardRestoreDelayMs = m.clipboardRestoreDelayMs;
  s.keepMicHot = m.keepMicHot;
  s.autoLaunch = m.autoLaunch;
  s.alwaysRunAsAdmin = m.alwaysRunAsAdmin;
  s.autoDownloadUpdate = m.autoDownloadUpdate;
  s.saveToClipboard = m.saveToClipboard;
  s.addPunctuation = m.addPunctuation;
  s.capitalizeFirstWord = m.capitalizeFirstWord;
  s.smartInsertion = m.smartInsertionFromCaretContext;
  s.addTrailingPeriod = m.addTrailingPeriod;
  s.convertNumbers = m.convertNumbers;
  s.playSounds = m.playSounds;
  s.playNotificationSounds = m.playNotificationSounds;
  s.showWidget = m.showWidget;
  s.recognitionArchiveEnabled = m.liveSessionArchiveEnabled;
  s.notifyOnEmptyResult = m.notifyOnEmptyResult;
  s.hardwareAcceleration = m.hardwareAcceleration;
  s.replaceTypography = m.replaceTypographic;
  if (!validate_desktop_settings(s)) s.hotkey = default_desktop_settings().hotkey;
  return s;
}

}  // namespace

DesktopDataFile apply_legacy_migration(const DesktopDataFile& current, MigratedLegacySettings m,
                                       std::uint64_t today) {
  DesktopDataFile result = current;  // a deep copy
  result.settings = migrated_settings(m);

  if (!m.micDeviceId && !m.micDeviceLabel && !m.micDeviceGroupId) {
    result.legacyMicrophone.reset();
  } else {
    result.legacyMicrophone = LegacyMicrophoneIdentity{m.micDeviceId.value_or(""),
                                                       m.micDeviceLabel.value_or(""),
                                                       m.micDeviceGroupId.value_or("")};
  }

  order_by_sort_key(m.replacementRules);
  std::vector<ReplacementRule> accepted;
  for (MigratedReplacementRule& migrated : m.replacementRules) {
    std::vector<ReplacementRule> candidate = accepted;
    candidate.push_back(migrated.rule);
    ensure_unique_replacement_ids(candidate, "replacement");
    if (validate_replacement_rules(candidate)) accepted.push_back(std::move(migrated.rule));
  }
  result.replacements = ReplacementsSnapshot{m.replacementsEnabled, std::move(accepted)};

  std::vector<HistoryItem> history;
  for (MigratedHistoryItem& item : m.history) {
    history.push_back(HistoryItem{std::move(item.id), std::move(item.text), std::move(item.createdAt)});
  }
  result.history = HistorySnapshot{m.historyEnabled, std::move(history)};
  result.dailyWordCounts = std::move(m.statistics.dailyStats);
  result.overview = PersistedOverviewTotals{0, m.statistics.totalWords, m.statistics.totalDurationMs};
  result.overviewDay = today;

  order_by_sort_key(m.commands);
  std::vector<VoiceCommand> commands;
  for (MigratedVoiceCommand& migrated : m.commands) {
    VoiceCommand command = std::move(migrated.command);
    if (migrated.key) command.target = std::string(send_key_target(*migrated.key));
    command.arguments = join_argument_lines(migrated.args);
    commands.push_back(std::move(command));
  }
  AiCommandSettings ai;
  ai.enabled = m.ai.enabled;
  ai.baseUrl = std::move(m.ai.baseUrl);
  ai.apiKey = std::move(m.ai.apiKey);
  ai.model = std::move(m.ai.model);
  ai.trigger = join_with_bars(m.ai.triggers);
  ai.instruction = std::move(m.ai.instruction);
  ai.systemInstruction = std::move(m.ai.systemInstruction);
  result.commands = CommandsSnapshot{m.commandsEnabled, std::move(commands), std::move(ai)};
  return result;
}

DesktopConfiguration configuration_from_electron_profile(const DesktopConfiguration& start,
                                                         MigratedLegacySettings m) {
  std::optional<std::string> microphone_id;
  if (m.micDeviceId) {
    std::string_view id = trim_unicode_white_space(*m.micDeviceId);
    if (!id.empty()) microphone_id = std::string(id);
  }
  std::optional<std::string> label = m.micDeviceLabel;

  // The day only reaches the statistics, which are not part of the answer.
  DesktopDataFile base = default_desktop_data_file(0);
  base.settings = start.desktop;
  base.commands = start.commands;
  base.replacements = start.replacements;
  base.history.enabled = start.historyEnabled;
  DesktopDataFile merged = apply_legacy_migration(base, std::move(m), 0);
  merged.settings.microphoneId = std::move(microphone_id);
  if (label) merged.settings.microphoneLabel = std::move(*label);
  return DesktopConfiguration{std::move(merged.settings), std::move(merged.commands),
                              std::move(merged.replacements), merged.history.enabled};
}

}  // namespace voxmerin
