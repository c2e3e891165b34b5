#pragma once

// What the listener drives: a hook backend that runs one hook thread at a
// time, in listening or capture mode, and reports each event by calling the
// listener's sink on that thread. The X11 backend is one implementation;
// tests script their own.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "voxmerin/hotkey_listener/hook_matcher.hpp"

namespace voxmerin {

class HotkeyBackend {
 public:
  virtual ~HotkeyBackend() = default;
  // Stops the current hook thread, then starts one that listens for the
  // bindings. Success means the thread runs; its Ready (or Failed) follows
  // through `sink`, which the hook thread calls for each event in order (the
  // listener applies it at once, under its state lock: it never waits long).
  virtual Result<void, HotkeyListenerError> start_listening(const HotkeyBinding& primary,
                                                            const std::optional<HotkeyBinding>& first_extra,
                                                            const std::optional<HotkeyBinding>& second_extra,
                                                            HookEventSink sink) = 0;
  // Stops the current hook thread, then starts one in capture mode.
  virtual Result<void, HotkeyListenerError> start_capture(HookEventSink sink) = 0;
  virtual Result<void, HotkeyListenerError> stop() = 0;
  virtual HookBackendMode mode() const = 0;
};

using HotkeyBackendFactory = std::function<std::unique_ptr<HotkeyBackend>()>;

}  // namespace voxmerin
