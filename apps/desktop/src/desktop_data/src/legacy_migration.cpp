/*
 * Turns the settings, history and statistics of an earlier installation into this program's
 * desktop data. apply_legacy_migration is the common step and lets the earlier data replace the
 * current. merge_legacy_migration runs it on a default file and then compares three states, the
 * defaults, the user's file and the migrated one, so that what the user changed wins and the rest
 * comes from the earlier installation. configuration_from_electron_profile uses the same step but
 * hands back just the configuration. The migrated input is taken by value and moved from, so
 * anything needed later must be read before that.
 */
#include "voxmerin/desktop_data/legacy_migration.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "voxmerin/common/shared_helpers.hpp"
#include "voxmerin/desktop_data/normalize.hpp"
#include "voxmerin/desktop_data/validation.hpp"
#include "voxmerin/text_insertion/trigger_matching.hpp"

namespace voxmerin {
namespace {

// A key of the IEEE 754 total order: comparing the keys as signed integers
// orders -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double d) {
  const auto bits = std::bit_cast<std::int64_t>(d);
  // For negative numbers the raw bits grow with the magnitude, so the lower 63 bits are flipped to
  // reverse them. -0.0 has the bits INT64_MIN, which become -1, just below the 0 of +0.0.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// Stable order by sort number, or by position when there is none.
template <class Item>
void order_by_sort_key(std::vector<Item>& items) {
  std::vector<std::pair<std::int64_t, Item>> keyed;
  keyed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Explicit numbers and positions share one scale. Items with the orders 5, none and 0 get the
    // keys 5, 1 and 0 and come out in reverse.
    const double key = items[i].order ? *items[i].order : static_cast<double>(i);
    keyed.emplace_back(total_order_key(key), std::move(items[i]));
  }
  // Compares integer keys, not doubles: a NaN among doubles would break the ordering
  // std::stable_sort requires. Looking at the key alone leaves ties in their old order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

// The settings' post-recognition key; the earlier installation's other
// keys have none.
std::string_view post_recognition_key_text(std::optional<LegacySendKey> key) {
  // These texts have to stay among those is_post_recognition_key accepts in normalize.cpp, or
  // normalization puts the default back.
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

// Builds the form that trigger_keys splits again: "a" and "b" become "a|b", and an empty list
// gives an empty string.
std::string join_with_bars(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '|';
    out += parts[i];
  }
  return out;
}

DesktopSettings migrated_settings(const MigratedLegacySettings& m) {
  // Starting from the defaults gives a value to settings the earlier installation has no
  // counterpart for, such as microphoneId.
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
  // A failed validation puts back the hotkey alone and keeps the other migrated values. The merge
  // passes the result through normalize_desktop_data, which also repairs the delay and the
  // post-recognition key.
  if (!validate_desktop_settings(s)) s.hotkey = default_desktop_settings().hotkey;
  return s;
}

}  // namespace

DesktopDataFile apply_legacy_migration(const DesktopDataFile& current, MigratedLegacySettings m, std::uint64_t today) {
  // Fields not assigned below, such as lastDictation and importGeneration, stay as they are in
  // `current`.
  DesktopDataFile result = current;  // a deep copy
  result.settings = migrated_settings(m);

  // One known part is enough to keep an identity, with the absent parts empty; with none of them,
  // a previous identity is dropped too.
  if (!m.micDeviceId && !m.micDeviceLabel && !m.micDeviceGroupId) {
    result.legacyMicrophone.reset();
  } else {
    result.legacyMicrophone = LegacyMicrophoneIdentity{m.micDeviceId.value_or(""), m.micDeviceLabel.value_or(""),
                                                       m.micDeviceGroupId.value_or("")};
  }

  order_by_sort_key(m.replacementRules);
  std::vector<ReplacementRule> accepted;
  for (MigratedReplacementRule& migrated : m.replacementRules) {
    // Rules are tried one at a time on top of those already accepted, so a bad rule is left out
    // without taking the others with it. Ids are repaired in this trial copy only, to keep a blank
    // or repeated id from deciding the matter; the accepted rule keeps its own id, and
    // normalize_desktop_data repairs it in a merge.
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
  // The list is not cut to kMaxHistoryItems here; that is left to normalize_desktop_data.
  result.history = HistorySnapshot{m.historyEnabled, std::move(history)};
  result.dailyWordCounts = std::move(m.statistics.dailyStats);
  // Only the totals carry over. The time saved today starts at zero and is tied to `today` by
  // overviewDay.
  result.overview = PersistedOverviewTotals{0, m.statistics.totalWords, m.statistics.totalDurationMs};
  result.overviewDay = today;

  order_by_sort_key(m.commands);
  std::vector<VoiceCommand> commands;
  for (MigratedVoiceCommand& migrated : m.commands) {
    VoiceCommand command = std::move(migrated.command);
    // A command with a key takes its target from that key, in place of any target text it came
    // with.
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

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The two-digit (or `n`-digit) number at `at`, none unless all are digits.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t n) {
  // The length check comes first, as the sign test below reads text[at].
  if (at + n > text.size()) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + n, value);
  // from_chars stops at the first character that is not a digit, hence the test of `end`. It also
  // takes a leading minus, so "-5" would pass as a two-character number without the sign test.
  if (error != std::errc() || end != text.data() + at + n || text[at] == '-' || text[at] == '+') return std::nullopt;
  return value;
}

// When a history item was made, in Unix milliseconds: this program writes
// decimal digits, the earlier installation RFC 3339 text
// ("2024-01-29T10:00:00.000Z", an offset in place of the Z). None for
// anything else.
std::optional<std::int64_t> history_time_ms(std::string_view text) {
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t ms = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // A run of digits too long for 64 bits gives an error here and counts as no time.
    if (error == std::errc() && end == text.data() + text.size()) return ms;
    return std::nullopt;
  }
  // Fields sit at fixed positions: in "2024-01-29T10:00:00" the day is at 8 and the hour at 11.
  // Finding the seconds at 17 proves at least 19 characters, so the separator tests that follow
  // stay within the text.
  const auto year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  const auto hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':' || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Catches days the month does not have, such as February 30.
  if (!date.ok()) return std::nullopt;
  std::size_t at = 19;
  std::int64_t ms = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t digits = 0;
    // Three digits are kept and further ones skipped without rounding: ".1239" gives 123. A
    // shorter fraction is filled up below, so ".5" becomes 500. A point with no digit after it is
    // refused.
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      if (digits < 3) ms = ms * 10 + (text[at] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 3; ++digits) ms *= 10;
  }
  std::int64_t offset_minutes = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    // With both numbers found, the colon between them at at + 3 is within the text. "+02:00" gives
    // 120 minutes and takes up the six characters skipped below.
    const auto offset_hours = digits_at(text, at + 1, 2), offset_rest = digits_at(text, at + 4, 2);
    if (!offset_hours || !offset_rest || text[at + 3] != ':') return std::nullopt;
    offset_minutes = (text[at] == '-' ? -1 : 1) * (*offset_hours * 60 + *offset_rest);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole time unreadable.
  if (at != text.size()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // The offset is subtracted to get to UTC, so 10:00+02:00 is 08:00Z. 2024-01-29T10:00:00Z is day
  // 19751, which gives 1706522400 seconds.
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  return seconds * 1000 + ms;
}

// The settings the user changed from `base` stay, the others take
// `merged`'s value (already in `merged`); how many of those differ from the
// user's.
std::uint64_t keep_changed_settings(DesktopSettings& merged, const DesktopSettings& base, const DesktopSettings& user) {
  std::uint64_t taken = 0;
  // Goes over the fields listed for the JSON form of the settings. A field absent from that list
  // would keep the earlier installation's value and not be counted. With playSounds at true in
  // `base` and `user` but false in `merged`, false stays and counts as one; had the user changed
  // it, their value would be written back.
  std::apply(
      [&](const auto&... field) {
        ((user.*(field.member) != base.*(field.member) ? void(merged.*(field.member) = user.*(field.member))
                                                       : void(taken += merged.*(field.member) != user.*(field.member))),
         ...);
      },
      json::Record<DesktopSettings>::fields);
  return taken;
}

// The user's switch when they changed it, else the earlier one's.
bool merged_switch(bool base, bool user, bool earlier, std::uint64_t& taken) {
  if (user != base) return user;
  // Adds one when the earlier value differs from the user's. Callers pass the settings counter, so
  // switches are counted as settings.
  taken += earlier != user;
  return earlier;
}

// The keys of a rule or command: its kind with each alternative of its
// trigger (case and spacing aside), or with the whole pattern of a regexp
// rule. Two items that share a key answer the same words.
using ItemKey = std::pair<int, std::string>;
std::vector<ItemKey> trigger_keys(int kind, std::string_view trigger) {
  std::vector<ItemKey> keys;
  while (true) {
    const std::size_t bar = trigger.find('|');
    // Without a bar, substr takes all that is left. Empty alternatives yield no key, so "a||b" has
    // two and a blank trigger has none.
    if (std::string phrase = normalize_trigger_phrase(trigger.substr(0, bar)); !phrase.empty()) {
      keys.emplace_back(kind, std::move(phrase));
    }
    if (bar == std::string_view::npos) return keys;
    trigger.remove_prefix(bar + 1);
  }
}
std::vector<ItemKey> item_keys(const ReplacementRule& rule) {
  // A bar in a pattern belongs to its syntax, so the pattern is not split. The kind in the key
  // keeps a regexp rule apart from a rule of another kind with the same text.
  if (rule.kind == ReplacementKind::Regexp) return {{static_cast<int>(rule.kind), rule.trigger}};
  return trigger_keys(static_cast<int>(rule.kind), rule.trigger);
}
std::vector<ItemKey> item_keys(const VoiceCommand& command) {
  return trigger_keys(static_cast<int>(command.kind), command.trigger);
}

// Appends to `items` the `earlier` ones that share no key with `items` or
// `base`.
template <class Item>
std::uint64_t add_missing_items(std::vector<Item>& items, const std::vector<Item>& base, std::vector<Item> earlier) {
  // `base` counts as known so that a default item the user has deleted or rewritten does not come
  // back from the earlier installation.
  std::set<ItemKey> known;
  // The cast gives both pointers one type, which the braced list needs, as `items` is not const.
  for (const std::vector<Item>* list : {static_cast<const std::vector<Item>*>(&items), &base}) {
    for (const Item& item : *list) {
      for (ItemKey& key : item_keys(item)) known.insert(std::move(key));
    }
  }
  std::uint64_t added = 0;
  for (Item& item : earlier) {
    const std::vector<ItemKey> keys = item_keys(item);
    // The known keys are not extended as items are added, so earlier items are not compared with
    // each other. An item without keys matches nothing and is added.
    if (std::any_of(keys.begin(), keys.end(), [&](const ItemKey& key) { return known.contains(key); })) continue;
    items.push_back(std::move(item));
    ++added;
  }
  return added;
}

// Both histories newest first (items without a readable time last, in their
// order), within the cap; how many of the earlier ones it kept.
std::uint64_t merge_history(std::vector<HistoryItem>& items, std::vector<HistoryItem> earlier) {
  // Marks the border between the two sources: with two items of the user's, positions 0 and 1 are
  // theirs and those from 2 on were appended from the earlier history.
  const std::size_t own = items.size();
  std::set<std::pair<std::string, std::string>> present;
  // Items are the same when text and time text both match. Ids are not compared; a clash between
  // the two sources is repaired by the normalization at the end of the merge.
  for (const HistoryItem& item : items) present.emplace(item.text, item.createdAt);
  for (HistoryItem& item : earlier) {
    if (!present.contains({item.text, item.createdAt})) items.push_back(std::move(item));
  }
  std::vector<std::pair<std::int64_t, std::size_t>> order;  // (time, position)
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Times are worked out once and positions sorted in place of items. An unreadable time gets
    // the lowest value, which puts it last in a descending order.
    order.emplace_back(history_time_ms(items[i].createdAt).value_or(std::numeric_limits<std::int64_t>::min()), i);
  }
  // Stable, so for equal times the user's items, having the lower positions, come before the
  // earlier ones.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (order.size() > kMaxHistoryItems) order.resize(kMaxHistoryItems);
  std::vector<HistoryItem> merged;
  std::uint64_t kept = 0;
  for (const auto& [time, position] : order) {
    // Counted after the cut, so earlier items that fell outside the cap are not reported as kept.
    kept += position >= own;
    merged.push_back(std::move(items[position]));
  }
  items = std::move(merged);
  return kept;
}

}  // namespace

bool desktop_data_is_untouched(const DesktopDataFile& file) {
  DesktopDataFile fresh = default_desktop_data_file(file.overviewDay);
  // The day, the generation and the revision are taken over from `file`, so they cannot make it
  // look changed. Any other difference, such as a recorded dictation, does. The fresh file is
  // normalized so that it compares equal to one that went through the same repairs.
  fresh.importGeneration = file.importGeneration;
  fresh.historyRevision = file.historyRevision;
  return normalize_desktop_data(std::move(fresh)).file == file;
}

LegacyMerge merge_legacy_migration(const DesktopDataFile& user, MigratedLegacySettings migrated, std::uint64_t today) {
  // Both sides of the comparison are normalized, so a repair made by normalization is not mistaken
  // for a choice of the user.
  const DesktopDataFile base = normalize_desktop_data(default_desktop_data_file(today)).file;
  DesktopDataFile earlier = normalize_desktop_data(apply_legacy_migration(base, std::move(migrated), today)).file;
  // Starts from the user's file, so fields not merged below, among them lastDictation, overviewDay
  // and the time saved today, stay the user's.
  LegacyMerge out{user, {}};
  DesktopDataFile& merged = out.file;
  LegacyMergeSummary& summary = out.summary;

  DesktopSettings settings = earlier.settings;
  summary.settings = keep_changed_settings(settings, base.settings, user.settings);
  // Settings valid on their own can clash once mixed, so the mix is taken whole or not at all. The
  // counter is reset here, before the switches below add to it.
  if (validate_desktop_settings(settings)) {
    merged.settings = std::move(settings);
  } else {
    summary.settings = 0;  // a mix that does not hold together: the user's as they are
  }
  const bool microphone_untouched = user.settings.microphoneId == base.settings.microphoneId &&
                                    user.settings.microphoneLabel == base.settings.microphoneLabel;
  // The earlier microphone is taken only when the user has neither chosen one nor has an identity
  // stored already.
  if (!user.legacyMicrophone && microphone_untouched) merged.legacyMicrophone = earlier.legacyMicrophone;

  merged.replacements.enabled = merged_switch(base.replacements.enabled, user.replacements.enabled,
                                              earlier.replacements.enabled, summary.settings);
  summary.rules =
      add_missing_items(merged.replacements.items, base.replacements.items, std::move(earlier.replacements.items));

  merged.commands.enabled =
      merged_switch(base.commands.enabled, user.commands.enabled, earlier.commands.enabled, summary.settings);
  summary.commands = add_missing_items(merged.commands.items, base.commands.items, std::move(earlier.commands.items));
  // The key belongs with its endpoint: the AI settings move as a whole.
  if (user.commands.ai == base.commands.ai && !user.unreadableStoredApiKey) {
    // Has to be compared before the move on the next line empties the earlier settings.
    summary.ai = earlier.commands.ai != user.commands.ai;
    merged.commands.ai = std::move(earlier.commands.ai);
  }

  merged.history.enabled =
      merged_switch(base.history.enabled, user.history.enabled, earlier.history.enabled, summary.settings);
  summary.history = merge_history(merged.history.items, std::move(earlier.history.items));

  summary.words = earlier.overview.totalWords;
  // Totals and day counts are sums, not choices: 100 words of the user's and 50 earlier ones on
  // the same day make 150. Merging the same earlier data twice would therefore count it twice.
  merged.overview.totalWords = saturating_add(user.overview.totalWords, earlier.overview.totalWords);
  merged.overview.totalDurationMs = saturating_add(user.overview.totalDurationMs, earlier.overview.totalDurationMs);
  for (const auto& [day, words] : earlier.dailyWordCounts) {
    std::uint64_t& count = merged.dailyWordCounts[day];
    count = saturating_add(count, words);
  }
  // Needed after the lists are joined, as the two sources may use the same ids.
  merged = normalize_desktop_data(std::move(merged)).file;
  return out;
}

DesktopConfiguration configuration_from_electron_profile(const DesktopConfiguration& start, MigratedLegacySettings m) {
  std::optional<std::string> microphone_id;
  // The id and label are copied out now because `m` is moved away below, and
  // apply_legacy_migration puts them in legacyMicrophone, which a configuration does not have. A
  // blank id becomes no id.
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
  // Without a label the default from migrated_settings stays.
  if (label) merged.settings.microphoneLabel = std::move(*label);
  return DesktopConfiguration{std::move(merged.settings), std::move(merged.commands), std::move(merged.replacements),
                              merged.history.enabled};
}

}  // namespace voxmerin
