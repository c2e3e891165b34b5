/*
 * Brings a desktop data file into the state other code may count on: a hotkey that parses, a delay
 * within range, a known post-recognition key, non-blank unique ids in each list and a history
 * within its cap. Bad values are replaced, not reported, and the result says whether anything
 * changed. repair_ids does the work for the three lists.
 */
#include "voxmerin/desktop_data/normalize.hpp"

#include <string>

#include "voxmerin/common/shared_helpers.hpp"
#include "voxmerin/hotkey_listener/hotkey_text.hpp"

namespace voxmerin {
namespace {

bool is_post_recognition_key(std::string_view key) {
  return key == "none" || key == "enter" || key == "ctrl_a" || key == "ctrl_enter";
}

// The identifier repair of one list; `id_of` gives the item's identifier.
template <class Item, class IdOf>
bool repair_ids(std::vector<Item>& items, std::string_view prefix, IdOf id_of) {
  // Ids in use are gathered before any is made up, so a new id cannot take that of a later item.
  // With the ids "a", "a" and blank and the prefix "history", the result is "a", "a~2" and
  // "history-3".
  std::set<std::string> reserved;
  for (Item& item : items) {
    if (!is_blank(id_of(item))) reserved.insert(id_of(item));
  }
  std::set<std::string> seen;
  bool changed = false;
  std::size_t position = 0;
  for (Item& item : items) {
    ++position;
    std::string& id = id_of(item);
    const bool blank = is_blank(id);
    if (!blank && seen.insert(id).second) continue;
    const std::string candidate = blank ? std::string(prefix) + "-" + std::to_string(position) : id;
    std::string unique = make_unique_desktop_id(candidate, reserved);
    if (unique != id) {
      id = std::move(unique);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

std::string make_unique_desktop_id(const std::string& candidate, std::set<std::string>& reserved) {
  // The answer is added to `reserved`, so calls sharing the set never give the same id twice.
  if (reserved.insert(candidate).second) return candidate;
  for (std::uint64_t n = 2;; ++n) {
    std::string next = candidate + "~" + std::to_string(n);
    if (reserved.insert(next).second) return next;
  }
}

bool ensure_unique_replacement_ids(std::vector<ReplacementRule>& rules, std::string_view prefix) {
  return repair_ids(rules, prefix, [](ReplacementRule& r) -> std::string& { return r.id; });
}

NormalizedDesktopData normalize_desktop_data(DesktopDataFile file) {
  bool changed = false;
  DesktopSettings& s = file.settings;
  const DesktopSettings defaults = default_desktop_settings();
  if (!parse_hotkey(s.hotkey)) {
    s.hotkey = defaults.hotkey;
    changed = true;
  }
  // Both bounds are allowed values; anything outside gets the default, not the nearest bound.
  if (s.clipboardRestoreDelayMs < 100 || s.clipboardRestoreDelayMs > 5000) {
    s.clipboardRestoreDelayMs = defaults.clipboardRestoreDelayMs;
    changed = true;
  }
  if (!is_post_recognition_key(s.postRecognitionKey)) {
    s.postRecognitionKey = defaults.postRecognitionKey;
    changed = true;
  }
  // The |= runs each repair even when `changed` is already true; a short-circuiting || would skip
  // it.
  changed |= repair_ids(file.history.items, "history", [](HistoryItem& h) -> std::string& { return h.id; });
  changed |= repair_ids(file.commands.items, "command", [](VoiceCommand& c) -> std::string& { return c.id; });
  changed |= ensure_unique_replacement_ids(file.replacements.items, "replacement");
  if (file.history.items.size() > kMaxHistoryItems) {
    file.history.items.resize(kMaxHistoryItems);
    changed = true;
  }
  return {std::move(file), changed};
}

}  // namespace voxmerin
