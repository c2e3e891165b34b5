// Hotkey text: parsing, validation, conflicts, formatting and the error record.

#include "voxmerin/hotkey_listener/hotkey_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxmerin {
namespace {

// The flags go in the order ctrl, alt, shift, win, and four bools in a row compile in any order,
// so a swapped pair would quietly test another combination. Leaving out the key gives nullopt, a
// modifier-only binding. That differs from an empty string, which counts as a key and is refused
// by validation.
HotkeyBinding binding(bool ctrl, bool alt, bool shift, bool win, std::optional<std::string> key = std::nullopt) {
  return HotkeyBinding{ctrl, alt, shift, win, std::move(key)};
}

// A failure is recorded with EXPECT because gtest's ASSERT macros return void and cannot be used
// in a function that returns a value. The caller then goes on with a default binding, which has no
// key and no modifiers.
HotkeyBinding parsed(std::string_view text) {
  auto r = parse_hotkey(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : HotkeyBinding{};
}

// Returns the message so that callers can compare it with their table. A text that parses by
// mistake gives "parsed", which matches no expected message, and r.error() is never read on a
// success.
std::string parse_failure(std::string_view text) {
  auto r = parse_hotkey(text);
  EXPECT_FALSE(r.ok()) << text;
  if (r.ok()) return "parsed";
  EXPECT_EQ(r.error().kind, HotkeyListenerErrorKind::InvalidHotkey);
  return r.error().message;
}

// Each row is checked twice: the text must parse to the binding, and that binding must format to
// the canonical text. Modifiers come back in a fixed order, so "Win+Ctrl" is written as
// "Ctrl+Win".
TEST(ParseHotkey, AcceptedTexts) {
  struct Case {
    const char* text;
    HotkeyBinding binding;
    const char* formatted;
  };
  // Empty parts between plus signs are skipped, so "Ctrl++Space" equals "Ctrl+Space" and "Ctrl+"
  // is Ctrl alone. Repeated modifiers and aliases fold together: super, command and win all set
  // the one win flag. Leading zeros in function keys are dropped, so "f005" becomes F5. Trimming
  // covers Unicode spaces as well as ASCII ones.
  const Case cases[] = {
      {"Ctrl+Space", binding(true, false, false, false, "Space"), "Ctrl+Space"},
      {"ctrl+space", binding(true, false, false, false, "Space"), "Ctrl+Space"},
      {"CTRL+SPACE", binding(true, false, false, false, "Space"), "Ctrl+Space"},
      {"Control + Space", binding(true, false, false, false, "Space"), "Ctrl+Space"},
      {" Ctrl+Space ", binding(true, false, false, false, "Space"), "Ctrl+Space"},
      {"Ctrl++Space", binding(true, false, false, false, "Space"), "Ctrl+Space"},
      {"\u00a0Ctrl\u3000+\tSpace\u2028", binding(true, false, false, false, "Space"), "Ctrl+Space"},
      {"CommandOrControl+Shift+k", binding(true, false, true, false, "K"), "Ctrl+Shift+K"},
      {"cmdorctrl+1", binding(true, false, false, false, "1"), "Ctrl+1"},
      {"Cmd+K", binding(false, false, false, true, "K"), "Win+K"},
      {"Option+Meta+F5", binding(false, true, false, true, "F5"), "Alt+Win+F5"},
      {"super+command+win+Escape", binding(false, false, false, true, "Escape"), "Win+Escape"},
      {"f5", binding(false, false, false, false, "F5"), "F5"},
      {"F05", binding(false, false, false, false, "F5"), "F5"},
      {"f005", binding(false, false, false, false, "F5"), "F5"},
      {"Alt+F24", binding(false, true, false, false, "F24"), "Alt+F24"},
      {"Mouse5", binding(false, false, false, false, "Mouse5"), "Mouse5"},
      {"Ctrl+mousemiddle", binding(true, false, false, false, "MouseMiddle"), "Ctrl+MouseMiddle"},
      {"Shift+pagedown", binding(false, false, true, false, "PageDown"), "Shift+PageDown"},
      {"Ctrl+Win", binding(true, false, false, true), "Ctrl+Win"},
      {"Win+Ctrl", binding(true, false, false, true), "Ctrl+Win"},
      {"Ctrl+", binding(true, false, false, false), "Ctrl"},
      {"Ctrl+Ctrl+A", binding(true, false, false, false, "A"), "Ctrl+A"},
      {"Win+Shift+Alt+Ctrl+numpadenter", binding(true, true, true, true, "NumpadEnter"),
       "Ctrl+Alt+Shift+Win+NumpadEnter"},
  };
  for (const auto& c : cases) {
    const HotkeyBinding b = parsed(c.text);
    EXPECT_EQ(b, c.binding) << c.text;
    EXPECT_EQ(format_hotkey_binding(b), c.formatted) << c.text;
  }
}

// When a text has several faults, the leftmost one is reported. In "A+B+Foo" the second key B is
// met before Foo, while in "Ctrl+Foo+A+B" the unknown Foo comes first.
TEST(ParseHotkey, RefusedTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Function keys run from F1 to F24, so F0 and F25 mark both edges. The message quotes the part
  // after trimming but in the caller's own case, as "f1a" shows. A text of plus signs and spaces
  // has no parts left and gets the same message as an empty one.
  const Case cases[] = {
      {"", "hotkey requires at least one modifier or key"},
      {"+", "hotkey requires at least one modifier or key"},
      {" + ", "hotkey requires at least one modifier or key"},
      {"A+B", "hotkey can contain only one non-modifier key"},
      {"A+B+Foo", "hotkey can contain only one non-modifier key"},
      {"Ctrl+Foo+A+B", "unsupported hotkey key: Foo"},
      {"Ctrl+ Foo ", "unsupported hotkey key: Foo"},
      {"F0", "unsupported hotkey key: F0"},
      {"F25", "unsupported hotkey key: F25"},
      {"F256", "unsupported hotkey key: F256"},
      {"f1a", "unsupported hotkey key: f1a"},
      {"Ctrl+,", "unsupported hotkey key: ,"},
      {"Ctrl+Ф", "unsupported hotkey key: Ф"},
      {"Ctrl+Plus", "unsupported hotkey key: Plus"},
      {"Ctrl+AltGr", "unsupported hotkey key: AltGr"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_failure(c.text), c.message) << c.text;
}

// Bindings are built by hand here, because parse_hotkey would already have folded the case.
// Validation does not fold it: "a", "pagedown" and "f5" are refused although the parser accepts
// them.
TEST(ValidateHotkeyBinding, OnlyCanonicalKeys) {
  EXPECT_TRUE(validate_hotkey_binding(binding(false, false, false, false, "F13")).ok());
  EXPECT_TRUE(validate_hotkey_binding(binding(false, false, false, false, "F+07")).ok());
  EXPECT_TRUE(validate_hotkey_binding(binding(false, false, false, false, "Mouse4")).ok());
  EXPECT_TRUE(validate_hotkey_binding(binding(false, true, false, false)).ok());
  struct Case {
    HotkeyBinding b;
    const char* message;
  };
  // No modifier and no key is refused with its own message. An empty key string is treated as an
  // unknown key instead, so its message ends right after the colon and space.
  const Case cases[] = {
      {binding(false, false, false, false), "hotkey requires at least one modifier or key"},
      {binding(true, false, false, false, "a"), "unsupported hotkey key: a"},
      {binding(true, false, false, false, "pagedown"), "unsupported hotkey key: pagedown"},
      {binding(true, false, false, false, "f5"), "unsupported hotkey key: f5"},
      {binding(true, false, false, false, "F25"), "unsupported hotkey key: F25"},
      {binding(true, false, false, false, ""), "unsupported hotkey key: "},
      {binding(true, false, false, false, "Ctrl"), "unsupported hotkey key: Ctrl"},
  };
  for (const auto& c : cases) {
    auto r = validate_hotkey_binding(c.b);
    // Stops the test before r.error() is read on a result that holds no error.
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(HotkeyBindingSet, ConflictsAndPrefixes) {
  struct Case {
    const char* a;
    const char* b;
    bool conflict;
  };
  // Two bindings conflict when they are equal, or when one is modifier-only and all its modifiers
  // are in the other. "Alt" is contained in "Ctrl+Alt", so they conflict. F13 and Ctrl+F13 do not,
  // since both have a key and their modifiers differ.
  const Case cases[] = {
      {"Ctrl+Space", "Ctrl+Space", true}, {"Ctrl", "Ctrl+Space", true},        {"Ctrl+Shift", "Ctrl+Shift+X", true},
      {"Ctrl+Alt", "Alt", true},          {"Ctrl+Space", "Alt+Space", false},  {"Ctrl+A", "Alt+A", false},
      {"F13", "Ctrl+F13", false},         {"Ctrl+Alt", "Ctrl+Shift+X", false},
  };
  for (const auto& c : cases) {
    const HotkeyBinding a = parsed(c.a), b = parsed(c.b);
    EXPECT_EQ(hotkey_bindings_conflict(a, b), c.conflict) << c.a << " / " << c.b;
    // The relation must be symmetric, so each pair is also tried the other way round.
    EXPECT_EQ(hotkey_bindings_conflict(b, a), c.conflict) << c.b << " / " << c.a;
    // The middle slot is left empty, so the set check must still compare the first binding with
    // the third.
    EXPECT_EQ(validate_hotkey_binding_set(a, std::nullopt, b).ok(), !c.conflict);
  }
  // Here the clash is between the second and third bindings, while the first differs from both.
  const auto conflict = validate_hotkey_binding_set(parsed("Ctrl+Space"), parsed("Alt+Q"), parsed("Alt+Q"));
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().message, "hotkey bindings must differ and cannot have a modifier-only prefix");
  // An invalid binding is reported before any conflict, in argument order.
  const auto invalid =
      validate_hotkey_binding_set(parsed("Ctrl+Space"), parsed("Ctrl+Space"), binding(false, false, false, false, "x"));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message, "unsupported hotkey key: x");
  // Two absent bindings are not taken as equal to each other.
  EXPECT_TRUE(validate_hotkey_binding_set(parsed("Ctrl+Space"), std::nullopt, std::nullopt).ok());
}

// Every key is combined with every modifier set, and the formatted text must parse back to the
// same binding.
TEST(FormatHotkeyBinding, RoundTripOverEveryKeyWithModifierSets) {
  std::vector<std::string> keys;
  for (char c = 'A'; c <= 'Z'; ++c) keys.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
  for (int n = 1; n <= 24; ++n) keys.push_back("F" + std::to_string(n));
  for (std::string_view name : kHotkeyKeyNames) keys.emplace_back(name);
  // 26 letters, 10 digits and 24 function keys make 60, so kHotkeyKeyNames must supply the other
  // 60. Adding or removing a name there means changing this count.
  ASSERT_EQ(keys.size(), 120u);
  for (const auto& key : keys) {
    // Bits 0 to 3 stand for ctrl, alt, shift and win. For example, mask 5 is binary 0101 and gives
    // Ctrl+Shift.
    for (unsigned mask = 0; mask < 16; ++mask) {
      const HotkeyBinding b = binding(mask & 1, mask & 2, mask & 4, mask & 8, key);
      ASSERT_TRUE(validate_hotkey_binding(b).ok()) << key;
      const std::string text = format_hotkey_binding(b);
      EXPECT_EQ(parsed(text), b) << text;
    }
  }
  // Starts at 1 because mask 0 without a key formats to an empty text, which the parser refuses.
  for (unsigned mask = 1; mask < 16; ++mask) {
    const HotkeyBinding b = binding(mask & 1, mask & 2, mask & 4, mask & 8);
    EXPECT_EQ(parsed(format_hotkey_binding(b)), b);
  }
  // Formatting does not validate: an empty binding gives an empty string and no error.
  EXPECT_EQ(format_hotkey_binding(HotkeyBinding{}), "");
  EXPECT_EQ(format_hotkey_binding(binding(true, false, false, true, "K")), "Ctrl+Win+K");
}

TEST(HotkeyListenerError, TextAndJsonForms) {
  auto r = parse_hotkey("A+B");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(hotkey_listener_error_display(r.error()), "InvalidHotkey: hotkey can contain only one non-modifier key");
  EXPECT_EQ(hotkey_listener_error_kind_to_json(r.error().kind), "\"invalid_hotkey\"");

  struct Kind {
    HotkeyListenerErrorKind kind;
    const char* name;
    const char* display;
  };
  // A new kind needs a row here and its name in the expected message below, which lists the names
  // in this same order.
  const Kind kinds[] = {
      {HotkeyListenerErrorKind::InvalidHotkey, "invalid_hotkey", "InvalidHotkey"},
      {HotkeyListenerErrorKind::UnsupportedPlatform, "unsupported_platform", "UnsupportedPlatform"},
      {HotkeyListenerErrorKind::AlreadyActiveListener, "already_active_listener", "AlreadyActiveListener"},
      {HotkeyListenerErrorKind::BackendStartFailed, "backend_start_failed", "BackendStartFailed"},
      {HotkeyListenerErrorKind::BackendStopFailed, "backend_stop_failed", "BackendStopFailed"},
      {HotkeyListenerErrorKind::ReadyTimeout, "ready_timeout", "ReadyTimeout"},
      {HotkeyListenerErrorKind::HeartbeatLost, "heartbeat_lost", "HeartbeatLost"},
      {HotkeyListenerErrorKind::CaptureFailed, "capture_failed", "CaptureFailed"},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(hotkey_listener_error_kind_name(k.kind), k.name);
    EXPECT_EQ(hotkey_listener_error_kind_display_name(k.kind), k.display);
    const std::string json = hotkey_listener_error_kind_to_json(k.kind);
    EXPECT_EQ(json, "\"" + std::string(k.name) + "\"");
    EXPECT_EQ(*hotkey_listener_error_kind_from_json(json), k.kind);
    // The same JSON given as raw bytes must be read like the string form.
    const std::vector<std::uint8_t> bytes(json.begin(), json.end());
    EXPECT_EQ(*hotkey_listener_error_kind_from_json(bytes), k.kind);
  }
  // Only the snake_case names are read back. The display name is refused even though it belongs to
  // a real kind.
  const auto unknown = hotkey_listener_error_kind_from_json("\"InvalidHotkey\"");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message,
            "unknown variant `InvalidHotkey`, expected one of `invalid_hotkey`, "
            "`unsupported_platform`, `already_active_listener`, `backend_start_failed`, "
            "`backend_stop_failed`, `ready_timeout`, `heartbeat_lost`, `capture_failed`");
}

}  // namespace
}  // namespace voxmerin
