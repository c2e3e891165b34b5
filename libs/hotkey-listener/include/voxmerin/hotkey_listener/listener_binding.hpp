#pragma once

// The hotkey record and the listener's error record, with the binding checks
// the listener runs before it starts.
//
// The hotkey text module (hotkey_text.hpp, error.hpp) declares them; until
// that module is in the tree, this header declares the parts the listener
// needs itself.

#if __has_include("voxmerin/hotkey_listener/hotkey_text.hpp")
#define VOXMERIN_HOTKEY_TEXT_MODULE 1
#include "voxmerin/hotkey_listener/error.hpp"
#include "voxmerin/hotkey_listener/hotkey_text.hpp"
#else

#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"
#include "voxmerin/json/enums.hpp"

namespace voxmerin {

struct HotkeyBinding {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool win = false;
  std::optional<std::string> key;  // absent: a modifier-only binding
  bool operator==(const HotkeyBinding&) const = default;
};

struct HotkeyListenerError {
  HotkeyListenerErrorKind kind = HotkeyListenerErrorKind::InvalidHotkey;
  std::string message;
  bool operator==(const HotkeyListenerError&) const = default;
};

// "InvalidHotkey", "BackendStartFailed", ...
std::string_view hotkey_listener_error_kind_display_name(HotkeyListenerErrorKind kind);
// The display name, ": ", the message.
std::string hotkey_listener_error_display(const HotkeyListenerError& error);

HotkeyListenerError invalid_hotkey_error(std::string message);

Result<void, HotkeyListenerError> validate_hotkey_binding(const HotkeyBinding& binding);
bool hotkey_bindings_conflict(const HotkeyBinding& a, const HotkeyBinding& b);
Result<void, HotkeyListenerError> validate_hotkey_binding_set(const HotkeyBinding& primary,
                                                              const std::optional<HotkeyBinding>& first_extra,
                                                              const std::optional<HotkeyBinding>& second_extra);

}  // namespace voxmerin

#endif
