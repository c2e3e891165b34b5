#pragma once

// The keyboard half of the key output: the modifier check, shortcuts, the
// Ctrl+V/Ctrl+C presses of the clipboard operations, and typed text. Each
// operation builds its whole event list first and hands it to the injector
// in one call, guarded by the keys that must not be held meanwhile: a paste
// minds Alt, Shift and Win, typing Ctrl and Alt, both any key that is no
// modifier (a held hotkey), a shortcut all modifiers. Nothing is sent while
// the session is locked.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "voxmerin/key_output/key_output.hpp"

namespace voxmerin {

using platform::KeyAction;
using platform::KeyEvent;

inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkCtrl = 0x11;
inline constexpr std::uint16_t kVkAlt = 0x12;
inline constexpr std::uint16_t kVkLeftWin = 0x5B;
inline constexpr std::uint16_t kVkRightWin = 0x5C;
inline constexpr std::uint16_t kVkEnter = 0x0D;

std::uint16_t modifier_virtual_key(Modifier modifier);

// The events of a shortcut: modifiers down in order, the key down and up,
// modifiers up in reverse order.
Result<std::vector<KeyEvent>, KeyOutputError> shortcut_events(const KeyShortcut& shortcut);
// The events that type `text`: each line break (LF, CR LF, lone CR) as
// Shift+Enter, every other character as its UTF-16 units, each down and up.
std::vector<KeyEvent> typing_events(std::string_view text);
// Success when all were taken; partial_send_input when some; `kind` (caused
// by send_input_failed) when none.
KeyOutputResult check_send_result(std::uint32_t expected, std::uint32_t accepted, KeyOutputErrorKind kind);

class KeyboardOutput {
 public:
  KeyboardOutput(std::shared_ptr<platform::KeyboardInjector> injector,
                 std::shared_ptr<const platform::SessionLockState> session_lock);

  KeyOutputResult check_modifiers(InsertionStrategy strategy);
  KeyOutputResult send_shortcut(const KeyShortcut& shortcut);
  KeyOutputResult send_ctrl_v();
  KeyOutputResult type_text(std::string_view text);

 private:
  // The keys that must not be held while a burst goes out, and the error
  // when one is held before it: its message, and whether it names the keys.
  struct SendGuard {
    std::vector<std::uint16_t> keys;
    std::string_view refused;
    bool names_held = true;
  };

  // input_state_conflict with `message`; with `names_held`, the held keys:
  // the modifiers, and the names of the other keys when any is down.
  KeyOutputError held_conflict(std::string_view message, std::span<const std::uint16_t> held, bool names_held = true);
  platform::SendResult send_input_events(std::span<const KeyEvent> events, std::span<const std::uint16_t> guard);
  // The check of the guard and the burst are one step of the injector; a
  // guard key found held before it refuses the burst, one found held right
  // after it fails it.
  KeyOutputResult send_checked(std::span<const KeyEvent> events, KeyOutputErrorKind kind, const SendGuard& guard);
  KeyOutputError release_after_partial_send(KeyOutputError error, std::span<const KeyEvent> events,
                                            std::uint32_t accepted);

  std::shared_ptr<platform::KeyboardInjector> injector_;
  std::shared_ptr<const platform::SessionLockState> session_lock_;
};

}  // namespace voxmerin
