/*
 * Turns the listener's error kinds and errors into display text and JSON, and reads kinds back
 * from JSON, with the names taken from the enum's JSON traits.
 */
#include "voxmerin/hotkey_listener/error.hpp"

#include <array>

namespace voxmerin {

// The names are built on the first call and live until static destruction, so the returned view
// stays valid. Values are cast from 0 upwards and used as indexes, so the kinds must be numbered
// without gaps; a value past the last one makes at() throw.
std::string_view hotkey_listener_error_kind_display_name(HotkeyListenerErrorKind kind) {
  using Kind = HotkeyListenerErrorKind;
  static const auto names = [] {
    std::array<std::string, json::enum_count<Kind>()> all;
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = json::enum_debug_name(static_cast<Kind>(i));
    return all;
  }();
  return names.at(static_cast<std::size_t>(kind));
}

HotkeyListenerError invalid_hotkey_error(std::string message) {
  return {HotkeyListenerErrorKind::InvalidHotkey, std::move(message)};
}

std::string hotkey_listener_error_display(const HotkeyListenerError& error) {
  return std::string(hotkey_listener_error_kind_display_name(error.kind)) + ": " + error.message;
}

std::string hotkey_listener_error_kind_name(HotkeyListenerErrorKind kind) { return std::string(json::enum_name(kind)); }

std::string hotkey_listener_error_kind_to_json(HotkeyListenerErrorKind kind) {
  json::Writer w;
  json::Codec<HotkeyListenerErrorKind>::write(w, kind);
  return *std::move(w).finish();
}

Result<HotkeyListenerErrorKind, json::ReadError> hotkey_listener_error_kind_from_json(std::string_view text) {
  return json::read_text<HotkeyListenerErrorKind>(text);
}

Result<HotkeyListenerErrorKind, json::ReadError> hotkey_listener_error_kind_from_json(
    std::span<const std::uint8_t> bytes) {
  return hotkey_listener_error_kind_from_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace voxmerin
