/*
 * Checks hotkey bindings, alone and as a set, and turns listener errors into text. The set check
 * runs the single check on each binding present before it compares them in pairs, and failures are
 * built through invalid_hotkey_error. The code is compiled only while VOXMERIN_HOTKEY_TEXT_MODULE
 * is undefined. The validation functions are also defined in hotkey_text.cpp, and a program may
 * hold only one definition of each.
 */
#include "voxmerin/hotkey_listener/listener_binding.hpp"

#ifndef VOXMERIN_HOTKEY_TEXT_MODULE

#include <array>
#include <charconv>

namespace voxmerin {
namespace {

// Matched exactly, including case. The array size must equal the number of names: a larger one
// would leave empty entries at the end, and an empty key would match them.
constexpr std::array<std::string_view, 60> kKeyNames = {
    "Backspace", "Tab", "Enter", "CapsLock", "Escape", "Space", "PageUp", "PageDown", "End", "Home",
    "ArrowLeft", "ArrowUp", "ArrowRight", "ArrowDown", "Insert", "Delete", "NumLock", "ScrollLock",
    "PrintScreen", "Pause", "Semicolon", "Equal", "Comma", "Minus", "Period", "Slash", "Backquote",
    "BracketLeft", "Backslash", "BracketRight", "Quote", "Numpad0", "Numpad1", "Numpad2", "Numpad3",
    "Numpad4", "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9", "NumpadMultiply", "NumpadAdd",
    "NumpadSubtract", "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumpadEnd", "NumpadArrowDown",
    "NumpadPageDown", "NumpadArrowLeft", "NumpadArrowRight", "NumpadHome", "NumpadArrowUp", "NumpadPageUp",
    "NumpadInsert", "NumpadDelete", "MouseMiddle", "Mouse4", "Mouse5"};

// Indexed by the numeric value of HotkeyListenerErrorKind, so the order here must follow the enum.
constexpr std::array<std::string_view, 8> kDisplayNames = {
    "InvalidHotkey",      "UnsupportedPlatform", "AlreadyActiveListener", "BackendStartFailed",
    "BackendStopFailed",  "ReadyTimeout",        "HeartbeatLost",         "CaptureFailed"};

// "F" then a decimal number (optional leading '+') that fits into 8 bits.
std::optional<unsigned> function_key_number(std::string_view key) {
  if (key.size() < 2 || key[0] != 'F') return std::nullopt;
  std::string_view rest = key.substr(1);
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // from_chars takes no sign for itself, so "F++5" fails. The end check rejects trailing text as
  // in "F5x", and ec reports numbers too large for unsigned.
  if (ec != std::errc() || end != rest.data() + rest.size() || value > 255) return std::nullopt;
  return value;
}

// Subset test on the modifier flags; a flag that inner lacks puts no demand on outer.
bool modifiers_within(const HotkeyBinding& inner, const HotkeyBinding& outer) {
  return (!inner.ctrl || outer.ctrl) && (!inner.alt || outer.alt) && (!inner.shift || outer.shift) &&
         (!inner.win || outer.win);
}

}  // namespace

std::string_view hotkey_listener_error_kind_display_name(HotkeyListenerErrorKind kind) {
  auto index = static_cast<std::size_t>(kind);
  // A value beyond the table, for example from a cast integer, gives "Unknown" instead of reading
  // past the end.
  return index < kDisplayNames.size() ? kDisplayNames[index] : std::string_view("Unknown");
}

std::string hotkey_listener_error_display(const HotkeyListenerError& error) {
  std::string text(hotkey_listener_error_kind_display_name(error.kind));
  text += ": ";
  text += error.message;
  return text;
}

HotkeyListenerError invalid_hotkey_error(std::string message) {
  return {HotkeyListenerErrorKind::InvalidHotkey, std::move(message)};
}

Result<void, HotkeyListenerError> validate_hotkey_binding(const HotkeyBinding& binding) {
  if (!binding.key) {
    if (!binding.ctrl && !binding.alt && !binding.shift && !binding.win)
      return Err(invalid_hotkey_error("hotkey requires at least one modifier or key"));
    return Ok{};
  }
  const std::string& key = *binding.key;
  if (key.size() == 1 && ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9'))) return Ok{};
  // "F0" and "F25" are numbers out of range and fail here, without a look at the name list.
  if (auto n = function_key_number(key)) {
    if (*n >= 1 && *n <= 24) return Ok{};
    return Err(invalid_hotkey_error("unsupported hotkey key: " + key));
  }
  for (auto name : kKeyNames) {
    if (name == key) return Ok{};
  }
  return Err(invalid_hotkey_error("unsupported hotkey key: " + key));
}

// A modifier-only binding conflicts with a binding that contains its modifiers: Shift would
// already be complete on the way to Shift+F1.
bool hotkey_bindings_conflict(const HotkeyBinding& a, const HotkeyBinding& b) {
  if (a == b) return true;
  if (!a.key && modifiers_within(a, b)) return true;
  if (!b.key && modifiers_within(b, a)) return true;
  return false;
}

Result<void, HotkeyListenerError> validate_hotkey_binding_set(const HotkeyBinding& primary,
                                                              const std::optional<HotkeyBinding>& first_extra,
                                                              const std::optional<HotkeyBinding>& second_extra) {
  // A null pointer stands for an absent extra binding and is skipped.
  for (const HotkeyBinding* b : {&primary, first_extra ? &*first_extra : nullptr,
                                 second_extra ? &*second_extra : nullptr}) {
    if (!b) continue;
    auto checked = validate_hotkey_binding(*b);
    if (!checked) return checked;
  }
  // An absent second binding never conflicts, so the caller needs to test only the first argument
  // of the extra pair.
  auto conflict = [](const HotkeyBinding& a, const std::optional<HotkeyBinding>& b) {
    return b && hotkey_bindings_conflict(a, *b);
  };
  if (conflict(primary, first_extra) || conflict(primary, second_extra) ||
      (first_extra && conflict(*first_extra, second_extra)))
    return Err(invalid_hotkey_error("hotkey bindings must differ and cannot have a modifier-only prefix"));
  return Ok{};
}

}  // namespace voxmerin

#endif
