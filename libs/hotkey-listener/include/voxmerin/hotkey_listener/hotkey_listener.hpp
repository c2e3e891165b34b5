#pragma once

// The hotkey listener: up to three global hotkeys (a primary and two extras),
// heard through a hook backend, delivered as press and release events on an
// output queue. At most one listener of the process drives a backend at a
// time. The listener also records the next combination the user presses
// (capture_next_hotkey).
//
//   auto [listener, events] = new_hotkey_listener(make_x11_hook_backend());
//   if (auto started = start_hotkey_listener(*listener, ctrl_space, {}, {}); !started) ...
//   while (auto event = events.receive()) handle(*event);
//
// Dropping the listener releases it: held bindings get their releases, the
// backend is stopped by the listener's watchdog thread, and the output queue
// closes once its watchdog thread and the backend's hook thread have ended.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "voxmerin/common/channel.hpp"
#include "voxmerin/common/clock.hpp"
#include "voxmerin/hotkey_listener/hotkey_backend.hpp"

namespace voxmerin {

enum class HotkeyListenerEvent : std::uint8_t {
  PrimaryPressed = 0,
  PrimaryReleased = 1,
  QuickAddPressed = 2,
  QuickAddReleased = 3,
  RepeatPressed = 4,
  RepeatReleased = 5,
};

enum class HotkeyListenerState : std::uint8_t { idle = 0, starting = 1, running = 2, capturing = 3, error = 4 };
std::string_view hotkey_listener_state_name(HotkeyListenerState state);

struct HotkeyListenerStatus {
  std::optional<std::string> last_error;
  std::optional<HotkeyBinding> binding;
  bool active = false;
  HotkeyListenerState state = HotkeyListenerState::idle;
  // The kind of `last_error`, while there is one.
  std::optional<HotkeyListenerErrorKind> error_kind;
  bool operator==(const HotkeyListenerStatus&) const = default;
};

struct HotkeyCaptureOutcome {
  enum class Kind : std::uint8_t { captured, timed_out, cancelled };
  Kind kind = Kind::timed_out;
  std::optional<HotkeyBinding> binding;  // captured
  bool operator==(const HotkeyCaptureOutcome&) const = default;
};

// Restart reasons.
inline constexpr std::uint8_t kRestartResume = 1;
inline constexpr std::uint8_t kRestartUnlockScreen = 2;
inline constexpr std::uint8_t kRestartReset = 3;
inline constexpr std::uint8_t kRestartListenerRecovery = 4;

// Timings a test may shorten or drive with a fake clock. Durations are
// measured with `clock`; the periods are how often the threads look.
struct HotkeyListenerOptions {
  const Clock* clock = &system_clock();
  std::chrono::milliseconds ready_timeout{5000};
  std::chrono::milliseconds watchdog_period{1000};
  // Longest single wait on the state condition before the clock is read again.
  std::chrono::milliseconds wait_slice{50};
};

class HotkeyListener;
using HotkeyListenerPtr = std::unique_ptr<HotkeyListener>;

std::pair<HotkeyListenerPtr, Receiver<HotkeyListenerEvent>> new_hotkey_listener(std::unique_ptr<HotkeyBackend> backend,
                                                                                HotkeyListenerOptions options = {});

Result<void, HotkeyListenerError> start_hotkey_listener(HotkeyListener& listener, const HotkeyBinding& primary,
                                                        const std::optional<HotkeyBinding>& first_extra,
                                                        const std::optional<HotkeyBinding>& second_extra);
Result<void, HotkeyListenerError> restart_hotkey_listener(HotkeyListener& listener, std::uint8_t restart_reason);
Result<void, HotkeyListenerError> stop_hotkey_listener(HotkeyListener& listener);
HotkeyListenerStatus hotkey_listener_status(HotkeyListener& listener);
std::optional<HotkeyBinding> first_extra_binding(HotkeyListener& listener);
std::optional<HotkeyBinding> second_extra_binding(HotkeyListener& listener);
Result<HotkeyCaptureOutcome, HotkeyListenerError> capture_next_hotkey(HotkeyListener& listener,
                                                                      std::chrono::milliseconds timeout);
std::uint64_t hotkey_listener_id(const HotkeyListener& listener);

class HotkeyListener {
 public:
  struct Parts;
  explicit HotkeyListener(std::unique_ptr<Parts> parts);
  ~HotkeyListener();  // the release
  HotkeyListener(const HotkeyListener&) = delete;
  HotkeyListener& operator=(const HotkeyListener&) = delete;
  Parts& parts() { return *parts_; }
  const Parts& parts() const { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace voxmerin
