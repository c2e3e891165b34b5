#pragma once

// A scripted hook backend for tests of the listener and of its users. The
// test keeps the FakeHookControl and, through it, sees what the listener
// asked for and plays the hook thread (Ready, presses, failures).
//
//   auto control = std::make_shared<FakeHookControl>();
//   auto [listener, events] = new_hotkey_listener(std::make_unique<FakeHookBackend>(control));
//   control->send(HookEvent::pressed(0));

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "voxmerin/hotkey_listener/hotkey_backend.hpp"

namespace voxmerin {

struct FakeHookControl {
  std::mutex mutex;
  bool ready_on_start = true;  // send Ready as soon as a hook thread "starts"
  // Decides a start; by default every start succeeds.
  std::function<Result<void, HotkeyListenerError>(const HotkeyBinding* primary)> start_result;
  // Stop results to hand out, oldest first; success once empty.
  std::vector<Result<void, HotkeyListenerError>> stop_results;
  HookEventSink sink;  // of the running "hook thread"; empty when none runs
  std::optional<HotkeyBinding> primary, first_extra, second_extra;
  int listening_starts = 0, capture_starts = 0, stops = 0;
  HookBackendMode mode = HookBackendMode::idle;

  // Reads (or changes) the fields while the listener's threads may use them.
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(mutex);
    return f();
  }

  // Plays the hook thread: the event goes to the listener at once.
  bool send(HookEvent event) {
    HookEventSink copy;
    {
      std::lock_guard lock(mutex);
      copy = sink;
    }
    if (!copy) return false;
    copy(std::move(event));
    return true;
  }
};

class FakeHookBackend final : public HotkeyBackend {
 public:
  explicit FakeHookBackend(std::shared_ptr<FakeHookControl> control) : control_(std::move(control)) {}

  Result<void, HotkeyListenerError> start_listening(const HotkeyBinding& primary,
                                                    const std::optional<HotkeyBinding>& first_extra,
                                                    const std::optional<HotkeyBinding>& second_extra,
                                                    HookEventSink sink) override {
    if (auto stopped = stop(); !stopped) return stopped;
    std::unique_lock lock(control_->mutex);
    ++control_->listening_starts;
    if (control_->start_result) {
      auto decided = control_->start_result(&primary);
      if (!decided) return decided;
    }
    control_->primary = primary;
    control_->first_extra = first_extra;
    control_->second_extra = second_extra;
    control_->mode = HookBackendMode::listening;
    return run(std::move(sink), lock);
  }

  Result<void, HotkeyListenerError> start_capture(HookEventSink sink) override {
    if (auto stopped = stop(); !stopped) return stopped;
    std::unique_lock lock(control_->mutex);
    ++control_->capture_starts;
    if (control_->start_result) {
      auto decided = control_->start_result(nullptr);
      if (!decided) return decided;
    }
    control_->mode = HookBackendMode::capturing;
    return run(std::move(sink), lock);
  }

  Result<void, HotkeyListenerError> stop() override {
    std::lock_guard lock(control_->mutex);
    ++control_->stops;
    if (!control_->stop_results.empty()) {
      auto result = control_->stop_results.front();
      control_->stop_results.erase(control_->stop_results.begin());
      if (!result) return result;
    }
    control_->sink = nullptr;
    control_->mode = HookBackendMode::idle;
    return Ok{};
  }

  HookBackendMode mode() const override {
    std::lock_guard lock(control_->mutex);
    return control_->mode;
  }

 private:
  Result<void, HotkeyListenerError> run(HookEventSink sink, std::unique_lock<std::mutex>& lock) {
    control_->sink = sink;
    const bool ready = control_->ready_on_start;
    lock.unlock();
    if (ready) sink(HookEvent::ready());
    return Ok{};
  }

  std::shared_ptr<FakeHookControl> control_;
};

}  // namespace voxmerin
