/*
 * Keeps one plain value type and the table that ties its members to JSON keys of the same
 * spelling. A setting therefore lives in two places: a member with its initial value, and an entry
 * in the table, which the JSON reader and writer go by. The two helpers at the end only pass the
 * record through that table, one towards text and one from a parsed value. The records of the data
 * file and of the home page embed or echo these values, so a renamed key reaches stored files and
 * pages alike.
 */
#pragma once

// The user's settings record: the microphone, the three global shortcuts, how
// recognised text is inserted, the text-processing and application switches.
// Stored under `settings` in the data file and under `desktop` in a settings
// profile; sent to the front end in the compact form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "voxmerin/hotkey_listener/hotkey_text.hpp"
#include "voxmerin/json/enum_traits.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin {

// Each row pairs an enumerator with its JSON text. Stored files hold the text, so changing it cuts
// off settings already saved, while renaming the enumerator does not touch them.
#define VOXMERIN_TEXT_INSERTION_MODE(X) \
  X(Clipboard, "clipboard")             \
  X(Keyboard, "keyboard")
VOXMERIN_JSON_ENUM(TextInsertionMode, VOXMERIN_TEXT_INSERTION_MODE);

struct DesktopSettings {
  // Empty means that no particular device is chosen, which matches the default label below,
  // Russian for "Default microphone".
  std::optional<std::string> microphoneId;
  std::string microphoneLabel = "Микрофон по умолчанию";
  bool keepMicHot = false;
  // A plain string, unlike the two optional shortcuts that follow: those start unassigned, this
  // one starts with a combination.
  std::string hotkey = "Ctrl+Space";
  std::optional<std::string> quickAddReplacementHotkey;
  std::optional<std::string> repeatLastDictationHotkey;
  HotkeyMode hotkeyMode = HotkeyMode::Hold;
  TextInsertionMode textInsertionMode = TextInsertionMode::Clipboard;
  bool saveToClipboard = false;
  // In milliseconds, so the default is half a second.
  std::uint64_t clipboardRestoreDelayMs = 500;
  // A free string and not an enum: reading the record does not check it against a list of keys,
  // and "none" stands for no key.
  std::string postRecognitionKey = "none";
  bool smartInsertion = true;
  bool addPunctuation = true;
  bool capitalizeFirstWord = true;
  bool uppercaseText = false;
  bool addTrailingPeriod = true;
  bool convertNumbers = false;
  bool replaceTypography = false;
  bool showWidget = true;
  bool playSounds = true;
  bool playNotificationSounds = true;
  bool autoDownloadUpdate = true;
  bool autoLaunch = true;
  bool alwaysRunAsAdmin = false;
  bool hardwareAcceleration = true;
  bool notifyOnEmptyResult = true;
  bool recognitionArchiveEnabled = false;
  bool operator==(const DesktopSettings&) const = default;
};

// A fresh record holding the defaults; readers take absent keys from it.
DesktopSettings default_desktop_settings();

template <>
struct json::Record<DesktopSettings> {
  using S = DesktopSettings;
  static constexpr std::string_view name = "DesktopSettings";
  static S defaults() { return default_desktop_settings(); }
  // Each entry is defaulted, so `{}` reads as the default record and `{"playSounds":false}`
  // changes that one switch. A new setting should be defaulted too, or files written before it
  // existed would no longer read.
  static constexpr auto fields =
      std::tuple{json::defaulted("microphoneId", &S::microphoneId),
                 json::defaulted("microphoneLabel", &S::microphoneLabel),
                 json::defaulted("keepMicHot", &S::keepMicHot),
                 json::defaulted("hotkey", &S::hotkey),
                 json::defaulted("quickAddReplacementHotkey", &S::quickAddReplacementHotkey),
                 json::defaulted("repeatLastDictationHotkey", &S::repeatLastDictationHotkey),
                 json::defaulted("hotkeyMode", &S::hotkeyMode),
                 json::defaulted("textInsertionMode", &S::textInsertionMode),
                 json::defaulted("saveToClipboard", &S::saveToClipboard),
                 json::defaulted("clipboardRestoreDelayMs", &S::clipboardRestoreDelayMs),
                 json::defaulted("postRecognitionKey", &S::postRecognitionKey),
                 json::defaulted("smartInsertion", &S::smartInsertion),
                 json::defaulted("addPunctuation", &S::addPunctuation),
                 json::defaulted("capitalizeFirstWord", &S::capitalizeFirstWord),
                 json::defaulted("uppercaseText", &S::uppercaseText),
                 json::defaulted("addTrailingPeriod", &S::addTrailingPeriod),
                 json::defaulted("convertNumbers", &S::convertNumbers),
                 json::defaulted("replaceTypography", &S::replaceTypography),
                 json::defaulted("showWidget", &S::showWidget),
                 json::defaulted("playSounds", &S::playSounds),
                 json::defaulted("playNotificationSounds", &S::playNotificationSounds),
                 json::defaulted("autoDownloadUpdate", &S::autoDownloadUpdate),
                 json::defaulted("autoLaunch", &S::autoLaunch),
                 json::defaulted("alwaysRunAsAdmin", &S::alwaysRunAsAdmin),
                 json::defaulted("hardwareAcceleration", &S::hardwareAcceleration),
                 json::defaulted("notifyOnEmptyResult", &S::notifyOnEmptyResult),
                 json::defaulted("recognitionArchiveEnabled", &S::recognitionArchiveEnabled)};
};

// Named entry points (the front end's compact form; a parsed argument or
// profile member). Files write the record through their own writers.
inline std::string serialize_desktop_settings(const DesktopSettings& s) { return *json::to_compact(s); }
// An absent key is no error here, but a value of the wrong type gives a ReadError in place of a
// record.
inline Result<DesktopSettings, json::ReadError> read_desktop_settings_value(const json::Value& v) {
  return json::read_value<DesktopSettings>(v);
}

}  // namespace voxmerin
