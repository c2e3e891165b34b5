#pragma once

// Hotkey text: "Ctrl+Space", "Ctrl+Shift+K", "Alt+F13", "Ctrl+Mouse4".
//
//   auto binding = parse_hotkey("control + shift + k");   // Ctrl, Shift, key "K"
//   format_hotkey_binding(*binding) == "Ctrl+Shift+K"
//
// Pure functions; every failure has the kind invalid_hotkey.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"
#include "voxmerin/hotkey_listener/error.hpp"
#include "voxmerin/json/enum_traits.hpp"

namespace voxmerin {

#define VOXMERIN_HOTKEY_MODE(X) \
  X(Hold, "hold")               \
  X(Toggle, "toggle")
VOXMERIN_JSON_ENUM(HotkeyMode, VOXMERIN_HOTKEY_MODE);

// A set of modifiers (left and right not told apart) and at most one key in
// its canonical name. No key: a modifier-only binding.
struct HotkeyBinding {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool win = false;
  std::optional<std::string> key;
  bool operator==(const HotkeyBinding&) const = default;
};

// The named keys besides "A".."Z", "0".."9" and "F1".."F24", in table order.
// The last three are the middle, fourth and fifth mouse buttons.
inline constexpr std::array<std::string_view, 60> kHotkeyKeyNames = {"Backspace",
                                                                     "Tab",
                                                                     "Enter",
                                                                     "CapsLock",
                                                                     "Escape",
                                                                     "Space",
                                                                     "PageUp",
                                                                     "PageDown",
                                                                     "End",
                                                                     "Home",
                                                                     "ArrowLeft",
                                                                     "ArrowUp",
                                                                     "ArrowRight",
                                                                     "ArrowDown",
                                                                     "Insert",
                                                                     "Delete",
                                                                     "NumLock",
                                                                     "ScrollLock",
                                                                     "PrintScreen",
                                                                     "Pause",
                                                                     "Semicolon",
                                                                     "Equal",
                                                                     "Comma",
                                                                     "Minus",
                                                                     "Period",
                                                                     "Slash",
                                                                     "Backquote",
                                                                     "BracketLeft",
                                                                     "Backslash",
                                                                     "BracketRight",
                                                                     "Quote",
                                                                     "Numpad0",
                                                                     "Numpad1",
                                                                     "Numpad2",
                                                                     "Numpad3",
                                                                     "Numpad4",
                                                                     "Numpad5",
                                                                     "Numpad6",
                                                                     "Numpad7",
                                                                     "Numpad8",
                                                                     "Numpad9",
                                                                     "NumpadMultiply",
                                                                     "NumpadAdd",
                                                                     "NumpadSubtract",
                                                                     "NumpadDecimal",
                                                                     "NumpadDivide",
                                                                     "NumpadEnter",
                                                                     "NumpadEnd",
                                                                     "NumpadArrowDown",
                                                                     "NumpadPageDown",
                                                                     "NumpadArrowLeft",
                                                                     "NumpadArrowRight",
                                                                     "NumpadHome",
                                                                     "NumpadArrowUp",
                                                                     "NumpadPageUp",
                                                                     "NumpadInsert",
                                                                     "NumpadDelete",
                                                                     "MouseMiddle",
                                                                     "Mouse4",
                                                                     "Mouse5"};

// Parses accelerator text: pieces split at "+", trimmed, empty ones skipped;
// modifier aliases and key names compared without ASCII case.
Result<HotkeyBinding, HotkeyListenerError> parse_hotkey(std::string_view text);

// A binding is valid when it has a modifier or a key, and its key (if any)
// is a canonical key name.
Result<void, HotkeyListenerError> validate_hotkey_binding(const HotkeyBinding& binding);

// Equal bindings conflict, and so does a modifier-only binding whose
// modifiers are all set in the other.
bool hotkey_bindings_conflict(const HotkeyBinding& a, const HotkeyBinding& b);

// Validates each present binding, then refuses any conflicting pair.
Result<void, HotkeyListenerError> validate_hotkey_binding_set(const HotkeyBinding& primary,
                                                              const std::optional<HotkeyBinding>& first_extra,
                                                              const std::optional<HotkeyBinding>& second_extra);

// "Ctrl+Alt+Shift+Win+<key>" with the parts present; "" for an empty binding.
std::string format_hotkey_binding(const HotkeyBinding& binding);

}  // namespace voxmerin
