/*
 * Allows one active hotkey capture at a time, known by an id and a shared cancel flag. A caller
 * begins a capture, registers its listener under that id and finishes with the same id; a stale id
 * changes nothing. Cancelling sets the flag and stops the listener, but the capture stays active
 * until it is finished.
 */
#include "voxmerin/app_core/managed_state.hpp"

#include "voxmerin/hotkey_listener/error.hpp"

namespace voxmerin::app_core {

Result<HotkeyCaptureState::Capture, std::string> HotkeyCaptureState::begin() {
  std::lock_guard lock(mutex_);
  if (active_) return Err(std::string("hotkey capture is already active"));
  Active active{std::make_shared<std::atomic<bool>>(false), next_id_++, nullptr};
  Capture capture{active.cancel, active.id};
  active_ = std::move(active);
  return capture;
}

void HotkeyCaptureState::finish(std::uint64_t id) {
  // Declared before the lock, so it is destroyed after the mutex is released.
  std::shared_ptr<HotkeyListener> released;  // let go outside the lock
  std::lock_guard lock(mutex_);
  if (!active_ || active_->id != id) return;
  released = std::move(active_->listener);
  active_.reset();
}

std::optional<HotkeyCaptureState::CancelFlag> HotkeyCaptureState::register_listener(
    std::uint64_t id, std::shared_ptr<HotkeyListener> listener) {
  std::lock_guard lock(mutex_);
  if (!active_ || active_->id != id) return std::nullopt;
  active_->listener = std::move(listener);
  return active_->cancel;
}

Result<void, std::string> HotkeyCaptureState::cancel() {
  std::shared_ptr<HotkeyListener> listener;
  {
    std::lock_guard lock(mutex_);
    if (!active_) return Ok{};
    active_->cancel->store(true);
    // Copied so that the stop below runs without the mutex and the listener outlives a concurrent
    // finish().
    listener = active_->listener;
  }
  if (!listener) return Ok{};
  if (auto stopped = stop_hotkey_listener(*listener); !stopped) return Err(hotkey_listener_error_display(stopped.error()));
  return Ok{};
}

}  // namespace voxmerin::app_core
