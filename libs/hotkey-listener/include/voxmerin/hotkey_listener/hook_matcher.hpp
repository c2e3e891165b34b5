#pragma once

// The decisions of the hook thread, free of any window system: which key and
// button events make up a configured hotkey (and are swallowed), which events
// go to the listener, what a capture records, and the heartbeat's clean-up of
// modifiers whose release was never seen.
//
// Keys are Windows-style virtual-key codes; the X11 backend translates X key
// codes into them before it asks the matcher, so the rules stay the same on
// every backend and are tested with plain event tables.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/hotkey_listener/listener_binding.hpp"

namespace voxmerin {

namespace vk {
inline constexpr std::uint32_t kReturn = 0x0D, kShift = 0x10, kControl = 0x11, kMenu = 0x12;
inline constexpr std::uint32_t kLWin = 0x5B, kRWin = 0x5C;
inline constexpr std::uint32_t kLShift = 0xA0, kRShift = 0xA1, kLControl = 0xA2, kRControl = 0xA3;
inline constexpr std::uint32_t kLMenu = 0xA4, kRMenu = 0xA5;
inline constexpr std::uint32_t kF1 = 0x70, kF24 = 0x87;
}  // namespace vk

enum class HookBackendMode : std::uint8_t { idle = 0, listening = 1, capturing = 2 };

enum class HookMouseButton : std::uint8_t { middle, x1, x2 };

struct HookKey {
  enum class Kind : std::uint8_t { none, keyboard, mouse };
  Kind kind = Kind::none;
  std::uint32_t code = 0;  // keyboard: virtual-key code
  HookMouseButton button = HookMouseButton::middle;
  bool operator==(const HookKey&) const = default;
};

struct HookModifiers {
  bool ctrl = false, alt = false, shift = false, win = false;
  bool operator==(const HookModifiers&) const = default;
};

struct HookEvent {
  enum class Type : std::uint8_t { ready, heartbeat, pressed, released, captured, failed };
  Type type = Type::ready;
  int slot = 0;                    // pressed, released: 0 primary, 1 first extra, 2 second extra
  std::optional<std::string> key;  // captured
  HookModifiers modifiers;         // captured
  std::string message;             // failed
  HotkeyListenerErrorKind kind = HotkeyListenerErrorKind::BackendStartFailed;  // failed

  static HookEvent ready() { return {}; }
  static HookEvent heartbeat() { return of(Type::heartbeat); }
  static HookEvent pressed(int slot) { return of(Type::pressed, slot); }
  static HookEvent released(int slot) { return of(Type::released, slot); }
  static HookEvent captured(std::optional<std::string> key, HookModifiers modifiers) {
    HookEvent e = of(Type::captured);
    e.key = std::move(key);
    e.modifiers = modifiers;
    return e;
  }
  static HookEvent failed(std::string message, HotkeyListenerErrorKind kind) {
    HookEvent e = of(Type::failed);
    e.message = std::move(message);
    e.kind = kind;
    return e;
  }
  static HookEvent of(Type type, int slot = 0) {
    HookEvent e;
    e.type = type;
    e.slot = slot;
    return e;
  }
  bool operator==(const HookEvent&) const = default;
};

struct HookBindingEntry {
  std::optional<MonotonicTime> last_input;
  HookKey key;
  HookModifiers required;
  bool exact = false;
  bool active = false;
  // left Ctrl, right Ctrl, Ctrl, left Alt, right Alt, Alt, left Shift, right Shift, Shift, left Win, right Win
  std::array<bool, 11> held{};
  bool key_held = false;
  bool button_held = false;
  bool swallow_next_button_up = false;
  int slot = 0;
};

// One keyboard event as the hook sees it.
struct HookKeyInput {
  std::uint32_t vk = 0;   // raw virtual-key code
  bool extended = false;  // the extended-key flag (right-hand modifiers, navigation block, keypad Enter)
  bool down = true;       // down (auto-repeat included) or up
};

// One mouse event: a button going down or up, or anything else (move, wheel).
struct HookMouseInput {
  std::optional<HookMouseButton> button;  // absent: move, wheel, or a button no binding can name
  bool down = false;
};

using HookEventSink = std::function<void(HookEvent)>;

// "unsupported Windows hotkey key: {key}" for a name without a code.
Result<std::uint32_t, HotkeyListenerError> windows_virtual_key_from_name(std::string_view name);
struct HookKeyBinding {
  HookKey key;
  HookModifiers required;
};
Result<HookKeyBinding, HotkeyListenerError> hook_key_from_binding(const HotkeyBinding& binding);
// The name a capture gives to a key, or none for a key without a name.
std::optional<std::string> capture_key_name(std::uint32_t vk, bool extended);
bool is_modifier_key(std::uint32_t vk);

// The listening or capture state of one hook thread.
class HookMatcher {
 public:
  // Entries for the present bindings in slot order; exact when an extra is present.
  static Result<HookMatcher, HotkeyListenerError> listening(const HotkeyBinding& primary,
                                                            const std::optional<HotkeyBinding>& first_extra,
                                                            const std::optional<HotkeyBinding>& second_extra);
  static HookMatcher capturing(HookModifiers held);

  HookBackendMode mode() const { return capture_ ? HookBackendMode::capturing : HookBackendMode::listening; }
  const std::vector<HookBindingEntry>& entries() const { return entries_; }

  // Each returns true when the event is to be swallowed.
  bool on_key(const HookKeyInput& input, MonotonicTime now, const HookEventSink& offer);
  bool on_mouse(const HookMouseInput& input, MonotonicTime now, const HookEventSink& offer);
  void on_heartbeat(MonotonicTime now, const HookEventSink& offer);

  // A capture reported its combination: the hook thread ends.
  bool capture_finished() const { return capture_ && capture_->captured; }

 private:
  struct CaptureProgress {
    HookModifiers held;
    bool captured = false;
    std::optional<HookModifiers> candidate;
  };
  bool capture_key(const HookKeyInput& input, const HookEventSink& offer);
  bool capture_mouse(const HookMouseInput& input, const HookEventSink& offer);
  void finish_capture(std::optional<std::string> key, HookModifiers modifiers, const HookEventSink& offer);

  std::vector<HookBindingEntry> entries_;
  std::optional<CaptureProgress> capture_;
};

}  // namespace voxmerin
