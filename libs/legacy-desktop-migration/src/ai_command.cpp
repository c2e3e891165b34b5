// The earlier installation's AI command: the provider profile
// ("aiProviderProfile") and the freeform command ("aiFreeformCommand").

#include <algorithm>

#include "members.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/legacy_desktop_migration/conversion.hpp"

namespace voxmerin {

namespace {

using namespace legacy_members;

// Reads the provider profile and the freeform command out of the old settings object into one
// MigratedAiCommand. The two parts do not depend on each other, so a malformed profile leaves the
// command's fields as they are, and the reverse. The command's fields get their defaults before
// its value is looked at, so an early return still hands back a complete record. A value of the
// wrong type adds a setting_fallback count and the conversion goes on.
constexpr auto kFallback = LegacyMigrationIssue::setting_fallback;
constexpr std::size_t kTriggerLimit = 20;
constexpr std::string_view kChatCompletions = "/chat/completions";

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view tail) {
  // For a text shorter than the tail the subtraction below would wrap around and substr would
  // throw.
  if (text.size() < tail.size()) return false;
  const std::string_view end = text.substr(text.size() - tail.size());
  return std::equal(end.begin(), end.end(), tail.begin(), [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

void strip_trailing_slashes(std::string_view& text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
}

// Trimmed, without trailing slashes and without a final "/chat/completions"
// (any ASCII letter case).
std::string normalize_base_url(std::string_view url) {
  // White space goes first because it would hide a trailing slash, and slashes go next because
  // they would hide the suffix. Removing the suffix can expose further slashes, hence the second
  // pass: "v1//chat/completions/" becomes "v1//chat/completions", then "v1/", then "v1".
  url = trim_unicode_white_space(url);
  strip_trailing_slashes(url);
  if (ends_with_ignoring_ascii_case(url, kChatCompletions)) url.remove_suffix(kChatCompletions.size());
  strip_trailing_slashes(url);
  return std::string(url);
}

// `value` must be an array. One element can hold several phrases between bars, and repeats are
// dropped across elements too, keeping the first spelling: "Hey Bot" followed by "hey bot|Robot"
// gives "Hey Bot" and "Robot". `lowered` holds the comparison form of each kept phrase.
std::vector<std::string> read_triggers(const json::Value& value, LegacyMigrationReport& report) {
  std::vector<std::string> triggers;
  std::vector<std::string> lowered;
  for (const json::Value& element : value.as_array()) {
    if (!element.is_string()) {
      count_legacy_issue(report, kFallback);
      continue;
    }
    for (std::string& phrase : normalize_legacy_trigger_variants(element.as_string())) {
      // Leaves the inner loop only, so later elements that are not strings are still counted.
      // Phrases beyond the limit are not.
      if (triggers.size() == kTriggerLimit) break;
      // The phrase is already collapsed, so this is its lower-case form.
      std::string lower = normalize_trigger_phrase(phrase);
      if (std::find(lowered.begin(), lowered.end(), lower) != lowered.end()) continue;
      triggers.push_back(std::move(phrase));
      lowered.push_back(std::move(lower));
    }
  }
  return triggers;
}

}  // namespace

MigratedAiCommand convert_legacy_ai_command(const json::Object& settings, LegacyMigrationReport& report) {
  const AiCommandSettings defaults = default_ai_command_settings();
  MigratedAiCommand out;

  if (const json::Value* profile = member(settings, "aiProviderProfile")) {
    if (profile->is_object()) {
      out.baseUrl = read_legacy_text_or_default(profile->as_object(), "baseUrl", "", report);
      out.apiKey = read_legacy_text_or_default(profile->as_object(), "apiKey", "", report);
      out.model = read_legacy_text_or_default(profile->as_object(), "model", "", report);
    } else {
      count_legacy_issue(report, kFallback);
    }
  }
  out.baseUrl = normalize_base_url(out.baseUrl);

  out.triggers = normalize_legacy_trigger_variants(defaults.trigger);
  out.instruction = defaults.instruction;
  out.systemInstruction = defaults.systemInstruction;
  out.enabled = false;

  const json::Value* command = member(settings, "aiFreeformCommand");
  if (!command) return out;
  if (!command->is_object()) {
    count_legacy_issue(report, kFallback);
    return out;
  }
  const json::Object& freeform = command->as_object();
  if (const json::Value* enabled = member(freeform, "enabled")) {
    if (!enabled->is_bool()) count_legacy_issue(report, kFallback);
    // A value that is not a boolean is counted but still decides: 1 enables the command, 0 or null
    // disables it.
    out.enabled = legacy_truth_value(*enabled);
  }
  if (const json::Value* triggers = member(freeform, "voiceTriggers")) {
    if (triggers->is_array()) {
      // The list replaces the default triggers even when it comes out empty.
      out.triggers = read_triggers(*triggers, report);
    } else {
      count_legacy_issue(report, kFallback);
    }
  }
  out.instruction = read_legacy_text_or_default(freeform, "defaultInstruction", defaults.instruction, report);
  out.systemInstruction =
      read_legacy_text_or_default(freeform, "systemInstruction", defaults.systemInstruction, report);
  return out;
}

}  // namespace voxmerin
