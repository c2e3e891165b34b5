// The settings record: defaults, key order, and what the readers accept in
// the data file (text) and in profiles and command arguments (parsed values).

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "voxmerin/hotkey_listener/hotkey_text.hpp"
#include "voxmerin/records/desktop_settings.hpp"

namespace voxmerin {
namespace {

using namespace records_test;

// Pins the settings record from both sides: the exact JSON it writes, and what its two readers
// take or refuse. A JSON text goes either straight to the text reader or through json::parse into
// a value for the value reader. The tables run the same input down both paths, which must agree on
// accepted input but may differ in how they refuse it. Expected records start from
// default_desktop_settings() and change a few members. The key order in this constant is both the
// written order and the meaning of each place in the array form.
constexpr std::string_view kDefaultsCompact =
    R"({"microphoneId":null,"microphoneLabel":"Микрофон по умолчанию","keepMicHot":false,)"
    R"("hotkey":"Ctrl+Space","quickAddReplacementHotkey":null,"repeatLastDictationHotkey":null,)"
    R"("hotkeyMode":"hold","textInsertionMode":"clipboard","saveToClipboard":false,)"
    R"("clipboardRestoreDelayMs":500,"postRecognitionKey":"none","smartInsertion":true,)"
    R"("addPunctuation":true,"capitalizeFirstWord":true,"uppercaseText":false,)"
    R"("addTrailingPeriod":true,"convertNumbers":false,"replaceTypography":false,)"
    R"("showWidget":true,"playSounds":true,"playNotificationSounds":true,)"
    R"("autoDownloadUpdate":true,"autoLaunch":true,"alwaysRunAsAdmin":false,)"
    R"("hardwareAcceleration":true,"notifyOnEmptyResult":true,"recognitionArchiveEnabled":false})";

TEST(DesktopSettings, DefaultsInCompactFormAreByteExact) {
  // Comparing whole strings fixes key order, spacing and the explicit null of unset members at
  // once, so a new member or a changed default has to be entered in the constant too.
  EXPECT_EQ(serialize_desktop_settings(default_desktop_settings()), kDefaultsCompact);
  EXPECT_EQ(text_read<DesktopSettings>(kDefaultsCompact), default_desktop_settings());
}

TEST(DesktopSettings, PrettyFormPutsEveryMemberOnItsOwnLine) {
  DesktopSettings s = default_desktop_settings();
  s.microphoneId = "usb-1";
  s.hotkeyMode = HotkeyMode::Toggle;
  // The quotes and the line break must be escaped on writing; a raw line break here would raise
  // the count below to 29.
  s.microphoneLabel = "Line \"1\"\n";
  const std::string text = pretty(s);
  // One line break follows the opening brace and one follows each of the 27 members, 1 + 27 = 28.
  // None follows the closing brace.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 28);
  EXPECT_TRUE(text.starts_with("{\n  \"microphoneId\": \"usb-1\",\n  \"microphoneLabel\""));
  EXPECT_NE(text.find("\n  \"microphoneLabel\": \"Line \\\"1\\\"\\n\",\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n  \"recognitionArchiveEnabled\": false\n}"));
  EXPECT_EQ(text_read<DesktopSettings>(text), s);
}

// Cases read alike from text and from a parsed value.
struct Accepted {
  const char* json;
  // Applied to a fresh copy of the defaults, so a case states just what differs from them. Lambdas
  // without captures convert to this plain pointer.
  void (*change)(DesktopSettings&);
};

// Unknown keys are skipped even when nested or repeated, and keys match by case, so "Hotkey"
// leaves hotkey alone. Escapes are resolved before keys and variant names are compared. An enum
// may also be written as an object with one key and a null value.
TEST(DesktopSettings, AbsentKeysTakeDefaultsAndPresentValuesAreTakenAsGiven) {
  const Accepted cases[] = {
      {"{}", [](DesktopSettings&) {}},
      {"[]", [](DesktopSettings&) {}},
      {R"({"Hotkey":"F1","x":{"deep":[1,{"y":null}]},"x":3})", [](DesktopSettings&) {}},
      {R"({"hotkeyMode":"toggle"})", [](DesktopSettings& s) { s.hotkeyMode = HotkeyMode::Toggle; }},
      {R"({"hotkeyMode":{ "toggle" : null }})", [](DesktopSettings& s) { s.hotkeyMode = HotkeyMode::Toggle; }},
      {R"({"hotkeyMode":"t\u006fggle"})", [](DesktopSettings& s) { s.hotkeyMode = HotkeyMode::Toggle; }},
      {R"({"textInsertionMode":"keyboard"})",
       [](DesktopSettings& s) { s.textInsertionMode = TextInsertionMode::Keyboard; }},
      {R"({"microphoneId":null})", [](DesktopSettings&) {}},
      {R"({"microphoneId":""})", [](DesktopSettings& s) { s.microphoneId = ""; }},
      {R"({"clipboardRestoreDelayMs":50})", [](DesktopSettings& s) { s.clipboardRestoreDelayMs = 50; }},
      {R"({"clipboardRestoreDelayMs":10000})", [](DesktopSettings& s) { s.clipboardRestoreDelayMs = 10000; }},
      {R"({"postRecognitionKey":"shift_tab"})", [](DesktopSettings& s) { s.postRecognitionKey = "shift_tab"; }},
      {R"({"h\u006ftkey":"Alt+Q"})", [](DesktopSettings& s) { s.hotkey = "Alt+Q"; }},
      {R"(["mic","Label"])",
       [](DesktopSettings& s) {
         // An array fills the members by place, in key order: two elements set the first two, and
         // the other 25 keep their defaults.
         s.microphoneId = "mic";
         s.microphoneLabel = "Label";
       }},
      {R"([null,"L",true])",
       [](DesktopSettings& s) {
         // The leading null leaves microphoneId unset, as it is by default, so just the second and
         // third places change the record.
         s.microphoneLabel = "L";
         s.keepMicHot = true;
       }},
  };
  for (const auto& c : cases) {
    DesktopSettings expected = default_desktop_settings();
    c.change(expected);
    // A failed read is reported inside the helper, which then returns json::make_default, so the
    // loop still reaches the remaining cases.
    EXPECT_EQ(text_read<DesktopSettings>(c.json), expected) << c.json;
    EXPECT_EQ(value_read<DesktopSettings>(c.json), expected) << c.json;
  }
}

TEST(DesktopSettings, WrongValuesFailTheWholeRecord) {
  // One value for each of the 27 members in key order, all of them defaults except the label. The
  // closing bracket is left off so that the array can be ended here or lengthened first.
  const std::string full = R"([null,"L",false,"Ctrl+Space",null,null,"hold","clipboard",false,500,"none",)"
                           R"(true,true,true,false,true,false,false,true,true,true,true,true,false,true,true,false)";
  // One element too many. A row below points into this string through c_str(), so it must stay
  // alive and unchanged until expect_refused returns.
  const std::string twenty_eight = full + ",0]";
  DesktopSettings labelled = default_desktop_settings();
  labelled.microphoneLabel = "L";
  EXPECT_EQ(text_read<DesktopSettings>(full + "]"), labelled);
  EXPECT_EQ(value_read<DesktopSettings>(full + "]"), labelled);
  // In each row the failure from text comes first, then the one from a parsed value. They differ
  // mainly for enums of the wrong shape: for {"hotkeyMode":1} the text reader gives a Syntax
  // failure although the JSON is well formed, while the value reader gives a Data failure that
  // names the type it found.
  const Refused cases[] = {
      {R"({"hotkey":null})",
       {D, "invalid type: null, expected a string"},
       {D, "invalid type: null, expected a string"}},
      {R"({"hotkeyMode":"Toggle"})",
       {D, "unknown variant `Toggle`, expected `hold` or `toggle`"},
       {D, "unknown variant `Toggle`, expected `hold` or `toggle`"}},
      {R"({"hotkeyMode":" hold"})",
       {D, "unknown variant ` hold`, expected `hold` or `toggle`"},
       {D, "unknown variant ` hold`, expected `hold` or `toggle`"}},
      {R"({"hotkeyMode":{"toggle":1}})",
       {D, "invalid type: integer `1`, expected unit"},
       {D, "invalid type: integer `1`, expected unit"}},
      {R"({"hotkeyMode":{"toggle":{}}})",
       {D, "invalid type: map, expected unit"},
       {D, "invalid type: map, expected unit"}},
      {R"({"hotkeyMode":{"toggle":null,"hold":null}})",
       {S, "expected value"},
       {D, "invalid value: map, expected map with a single key"}},
      {R"({"hotkeyMode":{}})", {S, "expected value"}, {D, "invalid value: map, expected map with a single key"}},
      {R"({"hotkeyMode":1})", {S, "expected value"}, {D, "invalid type: integer `1`, expected string or map"}},
      {R"({"textInsertionMode":null})", {S, "expected value"}, {D, "invalid type: null, expected string or map"}},
      {R"({"clipboardRestoreDelayMs":-1})",
       {D, "invalid value: integer `-1`, expected u64"},
       {D, "invalid value: integer `-1`, expected u64"}},
      {R"({"clipboardRestoreDelayMs":500.0})",
       {D, "invalid type: floating point `500.0`, expected u64"},
       {D, "invalid type: floating point `500.0`, expected u64"}},
      {R"({"clipboardRestoreDelayMs":"500"})",
       {D, "invalid type: string \"500\", expected u64"},
       {D, "invalid type: string \"500\", expected u64"}},
      {R"({"keepMicHot":1})",
       {D, "invalid type: integer `1`, expected a boolean"},
       {D, "invalid type: integer `1`, expected a boolean"}},
      {R"({"keepMicHot":"true"})",
       {D, "invalid type: string \"true\", expected a boolean"},
       {D, "invalid type: string \"true\", expected a boolean"}},
      {R"({"keepMicHot":null})",
       {D, "invalid type: null, expected a boolean"},
       {D, "invalid type: null, expected a boolean"}},
      // Text reports the first bad member in document order, a parsed value
      // the first in byte order of the keys.
      {R"({"showWidget":"x","autoLaunch":"y"})",
       {D, "invalid type: string \"x\", expected a boolean"},
       {D, "invalid type: string \"y\", expected a boolean"}},
      {"null",
       {D, "invalid type: null, expected struct DesktopSettings"},
       {D, "invalid type: null, expected struct DesktopSettings"}},
      {twenty_eight.c_str(), {S, "trailing characters"}, {D, "invalid length 28, expected fewer elements in array"}},
  };
  // An input that reads after all comes back from the helpers as class Io, which no row expects,
  // so an unwanted acceptance shows up as a mismatch.
  expect_refused<DesktopSettings>(cases);
}

TEST(DesktopSettings, RepeatedKeyFailsInTextButTheLaterWinsInAValue) {
  const char* twice = R"({"hotkey":"F1","hotkey":"F2"})";
  const auto e = text_error<DesktopSettings>(twice);
  EXPECT_EQ(e, (Failure{D, "duplicate field `hotkey`"}));
  // Failure holds no position, so it is checked apart. Columns count from 1: the second "hotkey"
  // fills columns 16 to 23, which puts the failure at that key's closing quote and not at its
  // value.
  EXPECT_EQ(e.position, (json::Position{1, 23}));
  // Parsing into a value has already dropped the first "F1", so the value reader meets a single
  // key and has no duplicate to report.
  EXPECT_EQ(value_read<DesktopSettings>(twice).hotkey, "F2");
}

}  // namespace
}  // namespace voxmerin
