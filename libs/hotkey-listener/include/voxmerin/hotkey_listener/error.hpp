#pragma once

// The error record of the hotkey listener library.
//
// Its text form is "<DisplayName>: <message>", e.g.
// "InvalidHotkey: hotkey requires at least one modifier or key"; other parts
// of the program classify hotkey failures by that prefix.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"
#include "voxmerin/json/enum_traits.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin {

#define VOXMERIN_HOTKEY_LISTENER_ERROR_KIND(X)        \
  X(InvalidHotkey, "invalid_hotkey")                  \
  X(UnsupportedPlatform, "unsupported_platform")      \
  X(AlreadyActiveListener, "already_active_listener") \
  X(BackendStartFailed, "backend_start_failed")       \
  X(BackendStopFailed, "backend_stop_failed")         \
  X(ReadyTimeout, "ready_timeout")                    \
  X(HeartbeatLost, "heartbeat_lost")                  \
  X(CaptureFailed, "capture_failed")
VOXMERIN_JSON_ENUM(HotkeyListenerErrorKind, VOXMERIN_HOTKEY_LISTENER_ERROR_KIND);

struct HotkeyListenerError {
  HotkeyListenerErrorKind kind = HotkeyListenerErrorKind::InvalidHotkey;
  std::string message;
  bool operator==(const HotkeyListenerError&) const = default;
};

// "InvalidHotkey: <message>"
std::string hotkey_listener_error_display(const HotkeyListenerError& error);

// The display name of a kind ("InvalidHotkey").
std::string_view hotkey_listener_error_kind_display_name(HotkeyListenerErrorKind kind);

// An error of the kind invalid_hotkey.
HotkeyListenerError invalid_hotkey_error(std::string message);

// The JSON name as an owned text ("invalid_hotkey").
std::string hotkey_listener_error_kind_name(HotkeyListenerErrorKind kind);

// The kind as a stand-alone JSON value ("\"invalid_hotkey\"").
std::string hotkey_listener_error_kind_to_json(HotkeyListenerErrorKind kind);

// Reads a kind from a JSON value given as text or as bytes; any name but the
// eight fails with "unknown variant `<name>`, expected one of ...".
Result<HotkeyListenerErrorKind, json::ReadError> hotkey_listener_error_kind_from_json(std::string_view text);
Result<HotkeyListenerErrorKind, json::ReadError> hotkey_listener_error_kind_from_json(
    std::span<const std::uint8_t> bytes);

}  // namespace voxmerin
