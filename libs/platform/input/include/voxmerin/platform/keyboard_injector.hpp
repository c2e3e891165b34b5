#pragma once

// Synthetic keyboard input: the narrow service the key output types and
// presses shortcuts through.
//
// Events are given as virtual keys (the key output's key codes: 0x10 Shift,
// 0x11 Ctrl, 0x12 Alt, 0x5B/0x5C the left/right Win key, 0x0D Enter, 0x41..0x5A
// the letters, ...) or as UTF-16 code units of text. The backend sends the
// whole list as one burst and says how many events it took.
//
// A burst can be guarded by keys that must not be held while it goes out
// (a held Shift turns Ctrl+V into Ctrl+Shift+V): the backend checks them
// and sends in one step that no other key event can slip into, and checks
// again once the events are out.
//
//   auto injector = make_x11_keyboard_injector();
//   const std::uint16_t guard[] = {0x12, 0x10, 0x5B, 0x5C};  // Alt, Shift, Win
//   SendResult sent = injector->send(events, guard);
//   if (!sent.held.empty()) ...  // refused (nothing sent) or met by a held key
//   if (sent.accepted != events.size()) ...
//   const std::uint16_t keys[] = {0x11, 0x12};  // Ctrl, Alt
//   std::vector<std::uint16_t> down = injector->held_keys(keys);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace voxmerin::platform {

enum class KeyAction : std::uint16_t { VkDown = 0, VkUp = 1, UnicodeDown = 2, UnicodeUp = 3 };

// One synthetic event: a virtual key for VkDown/VkUp, a UTF-16 code unit for
// UnicodeDown/UnicodeUp.
struct KeyEvent {
  KeyAction action = KeyAction::VkDown;
  std::uint16_t value = 0;
  bool operator==(const KeyEvent&) const = default;
};

// How many events were taken, and the error code of the failure that stopped
// the rest (0: none).
struct SendResult {
  SendResult() = default;
  SendResult(std::uint32_t accepted_events, std::uint32_t error_code, std::vector<std::uint16_t> held_keys = {})
      : accepted(accepted_events), os_code(error_code), held(std::move(held_keys)) {}

  std::uint32_t accepted = 0;
  std::uint32_t os_code = 0;
  // The guard keys found held, in guard order: before the first event (then
  // `accepted` is 0 and nothing was sent), or right after the events taken
  // (a key that came down while they went out may have changed them).
  std::vector<std::uint16_t> held;
  bool operator==(const SendResult&) const = default;
};

// For a guard and held_keys: any key that is no modifier (a letter, Space,
// Enter, ...). One held means the user is typing or holding a hotkey, and
// while a hotkey is held its grab takes every key event, synthetic ones
// included, away from the focused window.
inline constexpr std::uint16_t kAnyNonModifierKey = 0xFFFF;

class KeyboardInjector {
 public:
  virtual ~KeyboardInjector() = default;
  // Sends the events in order, without pauses, unless a key of `guard`
  // (virtual keys as for held_keys) is held; checks `guard` again right
  // after the events. Every event is recorded as this process's own injected
  // input (see injected_input.hpp).
  virtual SendResult send(std::span<const KeyEvent> events, std::span<const std::uint16_t> guard) = 0;
  // The keys of `virtual_keys` that are physically or synthetically held
  // now, in their order, all read at one moment: 0x10 Shift, 0x11 Ctrl,
  // 0x12 Alt, 0x5B left Win, 0x5C right Win (either key of a left/right pair
  // counts for 0x10..0x12), kAnyNonModifierKey.
  virtual std::vector<std::uint16_t> held_keys(std::span<const std::uint16_t> virtual_keys) = 0;
  // The keys held now that are no modifiers, in key code order, named as
  // the hotkey texts name keys: "A", "7", "F5", "Space", "Enter",
  // "ArrowLeft", ...; a key without such a name by its key symbol.
  virtual std::vector<std::string> held_key_names() = 0;
};

struct X11InjectorOptions {
  // Text is typed through key codes lent to the characters it needs: spare
  // codes (no symbol) and codes that carry only multimedia symbols (saved and
  // put back). The receiver translates a key with the mapping in force when
  // it takes the event off its queue, so a code gets another character only
  // once the receiver has caught up: the focused window is pinged
  // (_NET_WM_PING) and answers after the events sent before the ping.
  //
  // The temporary mapping is undone this long after the last burst (on a
  // thread of the injector), and only once the receiver has answered a ping.
  std::chrono::milliseconds keymap_restore_delay{1000};
  // A receiver that takes no pings: the pause before a code is given another
  // character, in the hope that it has caught up by then.
  std::chrono::milliseconds chunk_switch_delay{150};
  // How long a ping may go unanswered (a stalled receiver is exactly the
  // case it is for); then the burst goes on with pauses.
  std::chrono::milliseconds receiver_sync_timeout{5000};
  // At most this many codes carry characters at once (a test seam: fewer
  // codes make more chunks).
  std::size_t max_typing_codes = 256;
};

// The XTest backend on the display of $DISPLAY, opened on first use. With no
// display every send takes nothing and no key counts as held.
std::unique_ptr<KeyboardInjector> make_x11_keyboard_injector(X11InjectorOptions options = {});

}  // namespace voxmerin::platform
