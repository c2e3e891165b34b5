/*
 * Runs one set of hotkeys on a hook backend and turns the hook thread's events into presses and
 * releases on the output queue. One mutex serialises operations, a second guards the backend and a
 * third the state, to which the hook thread applies its events directly. Starting and capturing
 * claim the process-wide slot, stop the earlier hook thread, start a new one and wait for its
 * event or a time-out. A watchdog thread looks for lost heartbeats and does the last stop on
 * release. Backend calls are made without the state lock, because the hook thread needs it.
 */
#include "voxmerin/hotkey_listener/hotkey_listener.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "voxmerin/common/named_thread.hpp"

namespace voxmerin {
namespace {

constexpr std::chrono::seconds kListenerStopTimeout{2};

using Error = HotkeyListenerError;
using Kind = HotkeyListenerErrorKind;

enum class CaptureSlot { empty, cancelled, captured };

// State shared by callers, the hook thread and the watchdog, guarded by its mutex. Where the
// backend mutex is held at the same time, it is taken first, as in start_listening_locked.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> last_error;
  HotkeyListenerErrorKind last_error_kind = HotkeyListenerErrorKind::BackendStartFailed;
  std::optional<HotkeyBinding> primary, first_extra, second_extra;
  CaptureSlot capture = CaptureSlot::empty;
  std::optional<HotkeyBinding> captured;
  std::optional<MonotonicTime> last_heartbeat, last_limited_restart;
  // Set between a press and its release on the queue, so that neither is sent twice; primary_held
  // is also the active flag of the status.
  bool first_held = false, second_held = false, primary_held = false;
  bool shutdown = false;
  HotkeyListenerState state = HotkeyListenerState::idle;
};

struct BackendBox {
  std::mutex mutex;
  std::unique_ptr<HotkeyBackend> backend;
};

std::atomic<std::uint64_t> g_next_listener_id{1};

struct ActiveSlot {
  std::mutex mutex;
  std::optional<std::uint64_t> id;
};
ActiveSlot& active_slot() {
  static ActiveSlot slot;
  return slot;
}

Result<void, Error> claim_active_listener_slot(std::uint64_t id) {
  std::lock_guard lock(active_slot().mutex);
  // Claiming again with the same id succeeds, so a restart or capture works while its listener
  // still holds the slot.
  if (!active_slot().id || *active_slot().id == id) {
    active_slot().id = id;
    return Ok{};
  }
  return Err(Error{Kind::AlreadyActiveListener, "only one active HotkeyListener is allowed per process"});
}

void release_active_listener_slot(std::uint64_t id) {
  std::lock_guard lock(active_slot().mutex);
  // Checks the owner, so a late release cannot free a slot that another listener has claimed
  // since.
  if (active_slot().id == id) active_slot().id.reset();
}

// With the state lock held.
void release_held_bindings(Shared& s, Sender<HotkeyListenerEvent>& out) {
  if (s.second_held) {
    s.second_held = false;
    (void)out.send(HotkeyListenerEvent::RepeatReleased);
  }
  if (s.first_held) {
    s.first_held = false;
    (void)out.send(HotkeyListenerEvent::QuickAddReleased);
  }
  if (s.primary_held) {
    s.primary_held = false;
    (void)out.send(HotkeyListenerEvent::PrimaryReleased);
  }
}

// Applies one event of the hook thread, on that thread: a constant amount
// of work under the state lock, and output sends that never wait.
void apply_hook_event(Shared& s, Sender<HotkeyListenerEvent>& out, const Clock& clock, HookEvent event) {
  std::lock_guard lock(s.mutex);
  if (s.shutdown) return;
  const bool running = s.state == HotkeyListenerState::running;
  auto press = [&](bool& held, HotkeyListenerEvent e) {
    // A press counts in the running state alone, while a release goes through in other states too,
    // so a press already sent can still be paired.
    if (running && !held) {
      held = true;
      (void)out.send(e);
    }
  };
  auto release = [&](bool& held, HotkeyListenerEvent e) {
    if (held) {
      held = false;
      (void)out.send(e);
    }
  };
  switch (event.type) {
    case HookEvent::Type::ready:
      // In capture mode the state stays capturing, and a late ready event cannot turn an error
      // back into running.
      if (s.state == HotkeyListenerState::starting) s.state = HotkeyListenerState::running;
      s.last_heartbeat = clock.now_monotonic();
      s.changed.notify_all();
      break;
    case HookEvent::Type::heartbeat:
      s.last_heartbeat = clock.now_monotonic();
      s.changed.notify_all();
      break;
    case HookEvent::Type::pressed:
      if (event.slot == 0) press(s.primary_held, HotkeyListenerEvent::PrimaryPressed);
      if (event.slot == 1) press(s.first_held, HotkeyListenerEvent::QuickAddPressed);
      if (event.slot == 2) press(s.second_held, HotkeyListenerEvent::RepeatPressed);
      break;
    case HookEvent::Type::released:
      if (event.slot == 0) release(s.primary_held, HotkeyListenerEvent::PrimaryReleased);
      if (event.slot == 1) release(s.first_held, HotkeyListenerEvent::QuickAddReleased);
      if (event.slot == 2) release(s.second_held, HotkeyListenerEvent::RepeatReleased);
      break;
    case HookEvent::Type::captured:
      s.capture = CaptureSlot::captured;
      s.captured = HotkeyBinding{event.modifiers.ctrl, event.modifiers.alt, event.modifiers.shift, event.modifiers.win,
                                 event.key};
      s.changed.notify_all();
      break;
    case HookEvent::Type::failed:
      s.state = HotkeyListenerState::error;
      s.last_error = event.message;
      s.last_error_kind = event.kind;
      release_held_bindings(s, out);
      s.changed.notify_all();
      break;
  }
}

// Looks once per period, since the wait's predicate tests shutdown alone and heartbeats do not end
// it. After shutdown it repeats the stop until one succeeds and only then leaves the loop.
void run_listener_watchdog(Sender<HotkeyListenerEvent> out, std::shared_ptr<Shared> shared,
                           std::shared_ptr<BackendBox> backend, std::uint64_t id, HotkeyListenerOptions options) {
  for (;;) {
    std::unique_lock lock(shared->mutex);
    shared->changed.wait_for(lock, options.watchdog_period, [&] { return shared->shutdown; });
    if (shared->shutdown) {
      lock.unlock();
      std::lock_guard backend_lock(backend->mutex);
      if (backend->backend->stop()) break;
      continue;
    }
    const auto now = options.clock->now_monotonic();
    // Starting and capturing are not judged here; their callers have time-outs of their own. A
    // heartbeat from 10.0 s seen at 13.25 s is 3250 ms old and so over the 3 s limit.
    if (shared->state == HotkeyListenerState::running && shared->last_heartbeat &&
        now - *shared->last_heartbeat >= std::chrono::seconds(3)) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *shared->last_heartbeat).count();
      shared->state = HotkeyListenerState::error;
      shared->last_error = "hotkey backend heartbeat is stale after " + std::to_string(ms) + " ms";
      shared->last_error_kind = HotkeyListenerErrorKind::HeartbeatLost;
      release_held_bindings(*shared, out);
      shared->changed.notify_all();
      // The state lock must go before the stop: the hook thread may be waiting for it inside the
      // sink, and a stop that waits for that thread would then never return.
      lock.unlock();
      bool stopped;
      {
        std::lock_guard backend_lock(backend->mutex);
        stopped = backend->backend->stop().ok();
      }
      // After a failed stop a hook thread may still run, so the slot stays claimed and other
      // listeners are refused. The primary binding is kept in either case, so a restart can use
      // it.
      if (stopped) release_active_listener_slot(id);
    }
  }
  release_active_listener_slot(id);
}

}  // namespace

struct HotkeyListener::Parts {
  HookEventSink events;  // what the backend's hook thread calls
  Sender<HotkeyListenerEvent> out;
  std::shared_ptr<BackendBox> backend;
  std::shared_ptr<Shared> shared;
  std::uint64_t id;
  HotkeyListenerOptions options;
  // Serialises start, restart, stop and capture; a capture holds it for its whole wait.
  std::mutex operation;
  // The listener's own thread, joined when it is released.
  NamedThread watchdog;

  void enter_error_state(const Error& error) {
    std::lock_guard lock(shared->mutex);
    shared->state = HotkeyListenerState::error;
    shared->last_error = error.message;
    shared->last_error_kind = error.kind;
    release_held_bindings(*shared, out);
    shared->changed.notify_all();
  }

  Result<void, Error> backend_stop() {
    std::lock_guard lock(backend->mutex);
    return backend->backend->stop();
  }

  // Expects the operation mutex, except when a capture is being cancelled or the listener is being
  // released. On success the state is idle and the primary is forgotten, while the extras stay. On
  // failure the primary is kept for a restart, and the slot stays claimed whatever release_slot
  // says.
  Result<void, Error> stop_listening_locked(bool release_slot) {
    std::optional<HotkeyBinding> primary_copy;
    {
      std::lock_guard lock(shared->mutex);
      release_held_bindings(*shared, out);
      // The waiting capture_next_hotkey sees this mark after the wake-up below and returns as
      // cancelled. A combination that has already been captured is left as it is.
      if (shared->state == HotkeyListenerState::capturing && shared->capture == CaptureSlot::empty)
        shared->capture = CaptureSlot::cancelled;
      shared->changed.notify_all();
      primary_copy = shared->primary;
    }
    auto stopped = backend_stop();
    std::lock_guard lock(shared->mutex);
    if (stopped) {
      shared->state = HotkeyListenerState::idle;
      shared->primary.reset();
      shared->last_heartbeat.reset();
      shared->changed.notify_all();
      if (release_slot) release_active_listener_slot(id);
      return Ok{};
    }
    shared->state = HotkeyListenerState::error;
    shared->primary = primary_copy;
    shared->last_heartbeat.reset();
    shared->last_error = stopped.error().message;
    shared->last_error_kind = stopped.error().kind;
    shared->changed.notify_all();
    return stopped;
  }

  // A stop after a failed or timed-out start; on failure the stop error wins.
  Result<void, Error> stop_after_failed_start() {
    auto stopped = backend_stop();
    if (!stopped) enter_error_state(stopped.error());
    return stopped;
  }

  // Needs the operation mutex, and the extras must already be in the shared state, where they are
  // read from. Succeeds once the hook thread has reported ready, not merely when the backend has
  // accepted the start.
  Result<void, Error> start_listening_locked(const HotkeyBinding& primary) {
    if (auto valid = validate_hotkey_binding(primary); !valid) return valid;
    if (auto claimed = claim_active_listener_slot(id); !claimed) return claimed;
    // Runs even before the first start, so a backend must accept a stop with no hook thread
    // running. The slot is kept, or another listener could take it between the stop and the start.
    if (auto stopped = stop_listening_locked(false); !stopped) return stopped;
    // The ready time-out counts from before "starting" is visible, so nobody
    // watching the state can see the wait begin later than it did.
    const auto t = options.clock->now_monotonic();
    {
      std::lock_guard lock(shared->mutex);
      shared->state = HotkeyListenerState::starting;
      shared->primary = primary;
      shared->last_heartbeat.reset();
      shared->last_error.reset();
      shared->capture = CaptureSlot::empty;
      shared->changed.notify_all();
    }
    Result<void, Error> started = Ok{};
    {
      std::lock_guard backend_lock(backend->mutex);
      std::optional<HotkeyBinding> first, second;
      {
        std::lock_guard lock(shared->mutex);
        first = shared->first_extra;
        second = shared->second_extra;
      }
      started = backend->backend->start_listening(primary, first, second, events);
    }
    if (!started) {
      enter_error_state(started.error());
      release_active_listener_slot(id);
      return started;
    }
    std::unique_lock lock(shared->mutex);
    for (;;) {
      if (shared->state == HotkeyListenerState::error) {
        // Copied before the unlock, as the state may change after it. The returned kind is
        // BackendStartFailed even when the hook thread gave another, which stays in the status.
        std::string message = shared->last_error.value_or("hotkey backend failed while starting");
        lock.unlock();
        if (auto stopped = stop_after_failed_start(); !stopped) return stopped;
        release_active_listener_slot(id);
        return Err(Error{Kind::BackendStartFailed, std::move(message)});
      }
      if (shared->state == HotkeyListenerState::running) return Ok{};
      const auto elapsed = options.clock->now_monotonic() - t;
      if (elapsed >= options.ready_timeout) break;
      const auto rest = options.ready_timeout - elapsed;
      // The clock may be a fake one that a test moves, so it is read again after wait_slice at the
      // latest. With 5000 ms allowed and 4980 elapsed, the wait is 20 ms and not the default slice
      // of 50.
      shared->changed.wait_for(lock, std::min<std::chrono::nanoseconds>(rest, options.wait_slice));
    }
    lock.unlock();
    if (auto stopped = stop_after_failed_start(); !stopped) return stopped;
    {
      std::lock_guard guard(shared->mutex);
      shared->state = HotkeyListenerState::idle;
      shared->primary.reset();
      shared->last_heartbeat.reset();
      shared->last_error = "hotkey backend ready timeout";
      shared->last_error_kind = HotkeyListenerErrorKind::ReadyTimeout;
      release_held_bindings(*shared, out);
      shared->changed.notify_all();
    }
    release_active_listener_slot(id);
    return Err(Error{Kind::ReadyTimeout, "hotkey backend did not become ready within " +
                                             std::to_string(options.ready_timeout.count()) + " ms"});
  }
};

HotkeyListener::HotkeyListener(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// No other call on this listener may be in progress. The stop comes first because it sends the
// releases still due; the shutdown flag then mutes the sink and sends the watchdog to its final
// stop.
HotkeyListener::~HotkeyListener() {
  (void)parts_->stop_listening_locked(true);
  {
    std::lock_guard lock(parts_->shared->mutex);
    parts_->shared->shutdown = true;
    parts_->shared->changed.notify_all();
  }
  // The watchdog ends once it has stopped the backend. Still running at the
  // deadline, it is let go (logged): it holds only shared state.
  (void)parts_->watchdog.join_or_detach(std::chrono::steady_clock::now() + kListenerStopTimeout);
}

std::string_view hotkey_listener_state_name(HotkeyListenerState state) {
  switch (state) {
    case HotkeyListenerState::idle: return "idle";
    case HotkeyListenerState::starting: return "starting";
    case HotkeyListenerState::running: return "running";
    case HotkeyListenerState::capturing: return "capturing";
    case HotkeyListenerState::error: return "error";
  }
  return "idle";
}

// The sink and the watchdog hold the state and a sender of their own, so both can outlast the
// listener. options.clock is kept as a bare pointer and must outlive both threads.
std::pair<HotkeyListenerPtr, Receiver<HotkeyListenerEvent>> new_hotkey_listener(std::unique_ptr<HotkeyBackend> backend,
                                                                                HotkeyListenerOptions options) {
  auto box = std::make_shared<BackendBox>();
  box->backend = std::move(backend);
  auto [out_tx, out_rx] = make_channel<HotkeyListenerEvent>();
  auto shared = std::make_shared<Shared>();
  const std::uint64_t id = g_next_listener_id.fetch_add(1);
  // The hook thread's events are applied on that thread: a hand-off to a
  // thread of ours would only add a wake-up to every press.
  HookEventSink sink = [shared, out = out_tx, clock = options.clock](HookEvent event) mutable {
    apply_hook_event(*shared, out, *clock, std::move(event));
  };

  auto parts = std::unique_ptr<HotkeyListener::Parts>(
      new HotkeyListener::Parts{std::move(sink), out_tx, box, shared, id, options, {}, {}});
  auto watchdog = NamedThread::spawn("voxmerin-hotkey-listener-watchdog", [out = out_tx, shared, box, id, options] {
    run_listener_watchdog(out, shared, box, id, options);
  });
  if (watchdog) parts->watchdog = std::move(*watchdog);
  return {std::make_unique<HotkeyListener>(std::move(parts)), std::move(out_rx)};
}

Result<void, HotkeyListenerError> start_hotkey_listener(HotkeyListener& listener, const HotkeyBinding& primary,
                                                        const std::optional<HotkeyBinding>& first_extra,
                                                        const std::optional<HotkeyBinding>& second_extra) {
  if (auto valid = validate_hotkey_binding_set(primary, first_extra, second_extra); !valid) return valid;
  auto& p = listener.parts();
  std::lock_guard operation(p.operation);
  std::optional<HotkeyBinding> old_primary, old_first, old_second;
  {
    std::lock_guard lock(p.shared->mutex);
    old_primary = p.shared->primary;
    old_first = p.shared->first_extra;
    old_second = p.shared->second_extra;
    // Stored before the start because start_listening_locked reads them from here; the old ones
    // are kept for the rollback.
    p.shared->first_extra = first_extra;
    p.shared->second_extra = second_extra;
  }
  auto started = p.start_listening_locked(primary);
  if (started) return started;
  {
    std::lock_guard lock(p.shared->mutex);
    p.shared->first_extra = old_first;
    p.shared->second_extra = old_second;
  }
  // Goes back to the old bindings. The first error is returned even if that works, so a failed
  // start can leave the listener running as before; if the rollback fails too, its error is
  // returned instead.
  if (old_primary) {
    if (auto rolled_back = p.start_listening_locked(*old_primary); !rolled_back) return rolled_back;
  }
  return started;
}

Result<void, HotkeyListenerError> restart_hotkey_listener(HotkeyListener& listener, std::uint8_t restart_reason) {
  auto& p = listener.parts();
  std::lock_guard operation(p.operation);
  std::optional<HotkeyBinding> primary;
  {
    std::lock_guard lock(p.shared->mutex);
    if (restart_reason == kRestartListenerRecovery) {
      const auto now = p.options.clock->now_monotonic();
      // A recovery restart within 10 s of the last one does nothing and reports success: after one
      // at 0 s, a call at 9 s is skipped and one at 10 s runs. The time is stored before the
      // attempt, so failed attempts count too.
      if (p.shared->last_limited_restart && now - *p.shared->last_limited_restart < std::chrono::seconds(10))
        return Ok{};
      p.shared->last_limited_restart = now;
    }
    primary = p.shared->primary;
  }
  if (!primary) return p.stop_listening_locked(true);
  return p.start_listening_locked(*primary);
}

Result<void, HotkeyListenerError> stop_hotkey_listener(HotkeyListener& listener) {
  auto& p = listener.parts();
  for (;;) {
    bool capturing;
    {
      std::lock_guard lock(p.shared->mutex);
      capturing = p.shared->state == HotkeyListenerState::capturing;
    }
    // A capture holds the operation mutex until it ends, so waiting for that mutex would last as
    // long as the capture. Stopping without it cancels the capture instead.
    if (capturing) return p.stop_listening_locked(true);
    std::unique_lock operation(p.operation, std::try_to_lock);
    if (operation.owns_lock()) return p.stop_listening_locked(true);
    // A capture can begin between the check and the try, so both are repeated rather than blocking
    // on the mutex.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HotkeyListenerStatus hotkey_listener_status(HotkeyListener& listener) {
  auto& p = listener.parts();
  HotkeyListenerStatus status;
  {
    std::lock_guard lock(p.shared->mutex);
    std::optional<HotkeyListenerErrorKind> kind;
    if (p.shared->last_error) kind = p.shared->last_error_kind;
    status = {p.shared->last_error, p.shared->primary, p.shared->primary_held, p.shared->state, kind};
  }
  // The snapshot is already taken; this waits for a backend call in progress, so asking for the
  // status can last as long as a start or stop of the backend.
  std::lock_guard backend_lock(p.backend->mutex);
  return status;
}

std::optional<HotkeyBinding> first_extra_binding(HotkeyListener& listener) {
  std::lock_guard lock(listener.parts().shared->mutex);
  return listener.parts().shared->first_extra;
}

std::optional<HotkeyBinding> second_extra_binding(HotkeyListener& listener) {
  std::lock_guard lock(listener.parts().shared->mutex);
  return listener.parts().shared->second_extra;
}

std::uint64_t hotkey_listener_id(const HotkeyListener& listener) { return listener.parts().id; }

// Ends listening and does not resume it: the primary is cleared, so the caller has to start the
// hotkeys again. Cancelled and timed out are outcomes, not errors.
Result<HotkeyCaptureOutcome, HotkeyListenerError> capture_next_hotkey(HotkeyListener& listener,
                                                                      std::chrono::milliseconds timeout) {
  auto& p = listener.parts();
  std::lock_guard operation(p.operation);
  if (auto claimed = claim_active_listener_slot(p.id); !claimed) return Err(claimed.error());
  if (auto stopped = p.stop_listening_locked(false); !stopped) return Err(stopped.error());
  const auto t = p.options.clock->now_monotonic();  // before "capturing" is visible
  {
    std::lock_guard lock(p.shared->mutex);
    p.shared->state = HotkeyListenerState::capturing;
    p.shared->primary.reset();
    p.shared->capture = CaptureSlot::empty;
    p.shared->last_error.reset();
    p.shared->changed.notify_all();
  }
  Result<void, Error> started = Ok{};
  {
    std::lock_guard backend_lock(p.backend->mutex);
    started = p.backend->backend->start_capture(p.events);
  }
  if (!started) {
    p.enter_error_state(started.error());
    release_active_listener_slot(p.id);
    return Err(started.error());
  }
  std::optional<HotkeyCaptureOutcome> outcome;
  std::optional<std::string> failure;
  {
    std::unique_lock lock(p.shared->mutex);
    for (;;) {
      // Looked at before the time-out, so a combination that arrives at the deadline still counts.
      // With a zero time-out the loop looks once and ends as timed out unless something has
      // already arrived.
      if (p.shared->capture == CaptureSlot::captured) {
        outcome = HotkeyCaptureOutcome{HotkeyCaptureOutcome::Kind::captured, p.shared->captured};
        break;
      }
      if (p.shared->capture == CaptureSlot::cancelled) {
        outcome = HotkeyCaptureOutcome{HotkeyCaptureOutcome::Kind::cancelled, std::nullopt};
        break;
      }
      if (p.shared->state == HotkeyListenerState::error) {
        failure = p.shared->last_error.value_or("hotkey capture failed");
        break;
      }
      const auto elapsed = p.options.clock->now_monotonic() - t;
      if (elapsed >= timeout) {
        outcome = HotkeyCaptureOutcome{HotkeyCaptureOutcome::Kind::timed_out, std::nullopt};
        break;
      }
      p.shared->changed.wait_for(lock, std::min<std::chrono::nanoseconds>(timeout - elapsed, p.options.wait_slice));
    }
  }
  // Runs after the state lock is gone. On failure the slot stays claimed, as the hook thread may
  // still run.
  if (auto stopped = p.backend_stop(); !stopped) {
    p.enter_error_state(stopped.error());
    return Err(stopped.error());
  }
  if (failure) {
    // The state stays at error here, and the hook thread's own message and kind remain in the
    // status.
    release_active_listener_slot(p.id);
    return Err(Error{Kind::CaptureFailed, *failure});
  }
  {
    std::lock_guard lock(p.shared->mutex);
    p.shared->state = HotkeyListenerState::idle;
    p.shared->primary.reset();
    p.shared->last_heartbeat.reset();
    p.shared->capture = CaptureSlot::empty;
    p.shared->changed.notify_all();
  }
  release_active_listener_slot(p.id);
  return *outcome;
}

}  // namespace voxmerin
