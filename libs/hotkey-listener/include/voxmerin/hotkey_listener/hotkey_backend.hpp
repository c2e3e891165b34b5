#pragma once

// What the listener drives: a hook backend that runs one hook thread at a
// time, in listening or capture mode, and reports through the listener's
// bounded event queue. The X11 backend is one implementation; tests script
// their own.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "voxmerin/common/channel.hpp"
#include "voxmerin/hotkey_listener/hook_matcher.hpp"

namespace voxmerin {

// The listener's event queue is a channel of this capacity. A backend only
// ever try_send()s into it: an event that finds the queue full, or its
// receiver gone, is dropped.
inline constexpr std::size_t kHookEventQueueCapacity = 64;

class HotkeyBackend {
 public:
  virtual ~HotkeyBackend() = default;
  // Stops the current hook thread, then starts one that listens for the
  // bindings. Success means the thread runs; its Ready (or Failed) follows on
  // the queue.
  virtual Result<void, HotkeyListenerError> start_listening(const HotkeyBinding& primary,
                                                            const std::optional<HotkeyBinding>& first_extra,
                                                            const std::optional<HotkeyBinding>& second_extra,
                                                            Sender<HookEvent> sender) = 0;
  // Stops the current hook thread, then starts one in capture mode.
  virtual Result<void, HotkeyListenerError> start_capture(Sender<HookEvent> sender) = 0;
  virtual Result<void, HotkeyListenerError> stop() = 0;
  virtual HookBackendMode mode() const = 0;
};

using HotkeyBackendFactory = std::function<std::unique_ptr<HotkeyBackend>()>;

}  // namespace voxmerin
