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

inline constexpr std::size_t kHookEventQueueCapacity = 64;

// A sending end of the listener's event queue. offer() never waits: an event
// that finds the queue full, or its receiver gone, is dropped.
class HookEventSender {
 public:
  HookEventSender(Sender<HookEvent> tx, std::shared_ptr<std::atomic<std::size_t>> depth, std::size_t capacity)
      : tx_(std::move(tx)), depth_(std::move(depth)), capacity_(capacity) {}
  bool offer(HookEvent event) {
    if (depth_->fetch_add(1) >= capacity_) {
      depth_->fetch_sub(1);
      return false;
    }
    if (!tx_.send(std::move(event))) {
      depth_->fetch_sub(1);
      return false;
    }
    return true;
  }

 private:
  Sender<HookEvent> tx_;
  std::shared_ptr<std::atomic<std::size_t>> depth_;
  std::size_t capacity_;
};

class HookEventReceiver {
 public:
  HookEventReceiver(Receiver<HookEvent> rx, std::shared_ptr<std::atomic<std::size_t>> depth)
      : rx_(std::move(rx)), depth_(std::move(depth)) {}
  // Waits for the next event; nothing once every sender is gone.
  std::optional<HookEvent> receive() {
    auto event = rx_.receive();
    if (!event) return std::nullopt;
    depth_->fetch_sub(1);
    return std::move(*event);
  }

 private:
  Receiver<HookEvent> rx_;
  std::shared_ptr<std::atomic<std::size_t>> depth_;
};

inline std::pair<HookEventSender, HookEventReceiver> make_hook_event_queue(
    std::size_t capacity = kHookEventQueueCapacity) {
  auto [tx, rx] = make_channel<HookEvent>();
  auto depth = std::make_shared<std::atomic<std::size_t>>(0);
  return {HookEventSender(std::move(tx), depth, capacity), HookEventReceiver(std::move(rx), depth)};
}

class HotkeyBackend {
 public:
  virtual ~HotkeyBackend() = default;
  // Stops the current hook thread, then starts one that listens for the
  // bindings. Success means the thread runs; its Ready (or Failed) follows on
  // the queue.
  virtual Result<void, HotkeyListenerError> start_listening(const HotkeyBinding& primary,
                                                            const std::optional<HotkeyBinding>& first_extra,
                                                            const std::optional<HotkeyBinding>& second_extra,
                                                            HookEventSender sender) = 0;
  // Stops the current hook thread, then starts one in capture mode.
  virtual Result<void, HotkeyListenerError> start_capture(HookEventSender sender) = 0;
  virtual Result<void, HotkeyListenerError> stop() = 0;
  virtual HookBackendMode mode() const = 0;
};

using HotkeyBackendFactory = std::function<std::unique_ptr<HotkeyBackend>()>;

}  // namespace voxmerin
