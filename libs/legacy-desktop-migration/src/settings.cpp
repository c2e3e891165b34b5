// The whole settings document of the earlier installation: its version, the
// single settings, and the order of the conversions.

#include <cmath>
#include <cstdio>
#include <ctime>

#include "members.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/hotkey_listener/hotkey_text.hpp"
#include "voxmerin/json/codec.hpp"
#include "voxmerin/legacy_desktop_migration/conversion.hpp"

namespace voxmerin {

namespace {

using namespace legacy_members;

// Turns the text of an old settings document into MigratedLegacySettings. The one-argument
// overload adds the current time and calls the two-argument one, which parses, checks the version
// and then fills the result member by member. Only an oversized or unparsable text, a root that is
// no object or a wrong version fails the whole migration. After that, an unusable single setting
// takes its default, and what gets counted lands in the report inside the result. The helpers read
// from the parsed document, which has to stay alive until the conversions end.
constexpr auto kFallback = LegacyMigrationIssue::setting_fallback;

// "hotkeyModifiers" (in the fixed order ctrl, alt, shift, meta) and
// "hotkeyKey" joined with "+"; may be empty.
std::string read_legacy_hotkey(const json::Object& settings, LegacyMigrationReport& report) {
  // Pieces are joined as they are found: ctrl and meta set to true with the key " F9 " give
  // "Ctrl+Win+F9". The result is not checked, so it may hold modifiers alone or a key alone.
  std::string hotkey;
  const auto add = [&](std::string_view part) {
    if (!hotkey.empty()) hotkey += '+';
    hotkey += part;
  };
  if (const json::Value* modifiers = member(settings, "hotkeyModifiers")) {
    if (modifiers->is_object()) {
      // Walking this table and not the stored object makes the result independent of the member
      // order in the document.
      static constexpr std::pair<std::string_view, std::string_view> kParts[] = {
          {"ctrl", "Ctrl"}, {"alt", "Alt"}, {"shift", "Shift"}, {"meta", "Win"}};
      for (const auto& [key, part] : kParts) {
        const json::Value* on = member(modifiers->as_object(), key);
        if (!on) continue;
        // A flag of the wrong type loses only its own modifier; the others are still read.
        if (!on->is_bool()) {
          count_legacy_issue(report, kFallback);
        } else if (on->as_bool()) {
          add(part);
        }
      }
    } else {
      count_legacy_issue(report, kFallback);
    }
  }
  if (const json::Value* key = member(settings, "hotkeyKey")) {
    if (key->is_string()) {
      const std::string_view text = trim_unicode_white_space(key->as_string());
      if (!text.empty()) add(text);
    } else if (!key->is_null()) {
      count_legacy_issue(report, kFallback);
    }
  }
  return hotkey;
}

HotkeyMode read_legacy_hotkey_mode(const json::Object& settings, LegacyMigrationReport& report) {
  const std::string* mode = string_member(settings, "hotkeyMode");
  // string_member also gives null for a value that is no string, so that case ends here uncounted.
  // An unknown text such as "Hold" is counted below.
  if (!mode || *mode == "hold") return HotkeyMode::Hold;
  if (*mode == "toggle") return HotkeyMode::Toggle;
  count_legacy_issue(report, kFallback);
  return HotkeyMode::Hold;
}

std::uint64_t read_legacy_clipboard_restore_delay(const json::Object& settings, LegacyMigrationReport& report) {
  const json::Value* value = member(settings, "clipboardRestoreDelayMs");
  if (!value) return 500;
  if (const std::optional<double> n = read_legacy_number(*value)) {
    // Only these delays are accepted, as a number or as text: " 800 " gives 800, while 300 is
    // counted and gives 500. Comparing doubles exactly works because whole numbers of this size
    // have no rounding error.
    for (const double accepted : {250.0, 500.0, 800.0, 1000.0, 1500.0, 2000.0}) {
      if (*n == accepted) return static_cast<std::uint64_t>(accepted);
    }
  }
  count_legacy_issue(report, kFallback);
  return 500;
}

std::optional<LegacySendKey> read_legacy_post_recognition_key(const json::Object& settings,
                                                              LegacyMigrationReport& report) {
  const json::Value* value = member(settings, "postRecognitionSendKey");
  if (!value || value->is_null()) return std::nullopt;
  const std::optional<LegacySendKey> key =
      value->is_string() ? parse_legacy_send_key(value->as_string()) : std::nullopt;
  // Only three of the parsed keys are allowed after recognition; "ctrl_z" and "ctrl_backspace"
  // parse but are counted and give none. An empty optional equals none of the three, so unknown
  // texts take the same path.
  if (key == LegacySendKey::enter || key == LegacySendKey::ctrl_enter || key == LegacySendKey::ctrl_a) return key;
  count_legacy_issue(report, kFallback);
  return std::nullopt;
}

// "micDeviceId" (`trim` false: taken exactly) and the label and group
// (`trim` true: trimmed, blank gives none).
std::optional<std::string> read_legacy_microphone_text(const json::Object& settings, std::string_view key, bool trim,
                                                       LegacyMigrationReport& report) {
  const json::Value* value = member(settings, key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    count_legacy_issue(report, kFallback);
    return std::nullopt;
  }
  // The exact text is returned even when it is blank, so the blank test below applies only to
  // trimmed members.
  if (!trim) return value->as_string();
  const std::string_view text = trim_unicode_white_space(value->as_string());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The settings that are one boolean under the key of the same name.
struct LegacyBool {
  const char* key;
  // Pointer to the member to fill, which lets one loop over the table write all of these settings.
  bool MigratedLegacySettings::*field;
  // Used when the key is missing, and also, with a count, when its value is not a boolean.
  bool fallback;
};
// A new boolean setting needs a row here and a member in MigratedLegacySettings; without the row
// its stored value is never read.
constexpr LegacyBool kLegacyBools[] = {
    {"keepMicHot", &MigratedLegacySettings::keepMicHot, false},
    {"autoLaunch", &MigratedLegacySettings::autoLaunch, true},
    {"alwaysRunAsAdmin", &MigratedLegacySettings::alwaysRunAsAdmin, false},
    {"autoDownloadUpdate", &MigratedLegacySettings::autoDownloadUpdate, true},
    {"saveToClipboard", &MigratedLegacySettings::saveToClipboard, false},
    {"addPunctuation", &MigratedLegacySettings::addPunctuation, true},
    {"capitalizeFirstWord", &MigratedLegacySettings::capitalizeFirstWord, true},
    {"smartInsertionFromCaretContext", &MigratedLegacySettings::smartInsertionFromCaretContext, false},
    {"addTrailingPeriod", &MigratedLegacySettings::addTrailingPeriod, true},
    {"convertNumbers", &MigratedLegacySettings::convertNumbers, false},
    {"playSounds", &MigratedLegacySettings::playSounds, true},
    {"playNotificationSounds", &MigratedLegacySettings::playNotificationSounds, true},
    {"showWidget", &MigratedLegacySettings::showWidget, true},
    {"liveSessionArchiveEnabled", &MigratedLegacySettings::liveSessionArchiveEnabled, false},
    {"notifyOnEmptyResult", &MigratedLegacySettings::notifyOnEmptyResult, true},
    {"hardwareAcceleration", &MigratedLegacySettings::hardwareAcceleration, true},
    {"replacementsEnabled", &MigratedLegacySettings::replacementsEnabled, true},
    {"replaceTypographic", &MigratedLegacySettings::replaceTypographic, false},
    {"historyEnabled", &MigratedLegacySettings::historyEnabled, true},
    {"commandsEnabled", &MigratedLegacySettings::commandsEnabled, true},
};

// Moves the items to the end in their order and leaves the source with moved-from items, so it
// must not be read afterwards.
template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  for (T& item : from) to.push_back(std::move(item));
}

}  // namespace

std::string legacy_migration_time(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Rounds down for times before 1970 too, so the milliseconds stay within 0 to 999: -1 ms gives
  // second -1 and 999 ms, where plain division would give second 0 and -1 ms.
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int millis = static_cast<int>(ms - static_cast<long long>(seconds) * 1000);
  std::tm utc{};
  // Fills the local struct, so calls on several threads share no buffer. The year counts from 1900
  // and the month from 0, hence the additions below.
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

Result<MigratedLegacySettings, LegacySettingsError> migrate_legacy_desktop_settings(std::string_view text) {
  // The time text is a temporary that lives until the call returns, which is long enough for the
  // string_view parameter.
  return migrate_legacy_desktop_settings(text, legacy_migration_time(std::chrono::system_clock::now()));
}

LegacySettingsConverter legacy_settings_converter() {
  return [](std::string_view text) { return migrate_legacy_desktop_settings(text); };
}

Result<MigratedLegacySettings, LegacySettingsError> migrate_legacy_desktop_settings(std::string_view text,
                                                                                    std::string_view migration_time) {
  // Checked before parsing, so an oversized text costs no parse; it is reported as invalid_json
  // like any unreadable one.
  if (text.size() > kLegacySettingsSizeLimit) return Err(LegacySettingsError::invalid_json);
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return Err(LegacySettingsError::invalid_json);
  // A reference into parsed, as are the pointers that member returns.
  const json::Object& settings = parsed->as_object();
  const json::Value* version = member(settings, "version");
  // Must be the unsigned integer 1; the text "1" or a missing version is refused before anything
  // is converted.
  if (!version || !version->is_u64() || version->as_u64() != 1) {
    return Err(LegacySettingsError::unsupported_version);
  }

  MigratedLegacySettings m;
  // An alias of the member of m, so the counts of all conversions travel with the returned
  // settings.
  LegacyMigrationReport& report = m.report;
  MigratedReplacements replacements = convert_legacy_replacements(member(settings, "replacements"), report);
  MigratedReplacements expert = convert_legacy_expert_replacements(member(settings, "expertReplacements"), report);
  // Takes only the rules; the commands found among the replacements stay in place until they are
  // appended below.
  m.replacementRules = std::move(replacements.rules);
  append(m.replacementRules, std::move(expert.rules));
  // Voice commands come first, then those from "replacements", then those from
  // "expertReplacements". Swapping these lines would change the order of the result.
  m.commands = convert_legacy_voice_commands(member(settings, "commands"), report);
  append(m.commands, std::move(replacements.commands));
  append(m.commands, std::move(expert.commands));

  m.micDeviceId = read_legacy_microphone_text(settings, "micDeviceId", false, report);
  m.micDeviceLabel = read_legacy_microphone_text(settings, "micDeviceLabel", true, report);
  m.micDeviceGroupId = read_legacy_microphone_text(settings, "micDeviceGroupId", true, report);
  for (const LegacyBool& b : kLegacyBools) m.*b.field = read_legacy_bool(settings, b.key, b.fallback, report);
  m.hotkey = read_legacy_hotkey(settings, report);
  m.hotkeyMode = read_legacy_hotkey_mode(settings, report);
  m.clipboardRestoreDelayMs = read_legacy_clipboard_restore_delay(settings, report);
  m.postRecognitionSendKey = read_legacy_post_recognition_key(settings, report);
  m.history = convert_legacy_history(member(settings, "dictationHistory"), migration_time, report);
  m.statistics = convert_legacy_statistics(member(settings, "stats"), report);
  // Gets the whole object because its input is spread over more than one top-level key.
  m.ai = convert_legacy_ai_command(settings, report);
  return m;
}

}  // namespace voxmerin
