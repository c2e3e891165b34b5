/*
 * Keeps one active hotkey listener and the thread that consumes its events, through start, reset,
 * hand-over and shutdown. Bindings read through the host start a listener, and the listener's
 * event receiver goes to a dispatch thread tied to a generation number. One runtime lock guards
 * the listener and two counters, the current and the stopped generation; equal non-zero counters
 * mean dispatch is stopped, which makes a reset replace the listener. Starting the dispatch thread
 * takes that lock itself, so callers release it first. Shutdown refuses new threads before it
 * closes the listener and joins the threads already started.
 */
#include "voxmerin/hotkey_runtime/hotkey_runtime.hpp"

#include "runtime_internal.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_error.hpp"

namespace voxmerin {

using namespace hotkey_runtime_detail;

// Only stores its arguments; no listener or thread exists until start_hotkey_runtime runs. Both
// pointers must be non-null, since the other functions dereference them without a check.
HotkeyRuntimePtr make_hotkey_runtime(std::shared_ptr<core::CoreServices> core, std::shared_ptr<HotkeyRuntimeHost> host,
                                     HotkeyRuntimeOptions options) {
  auto runtime = std::make_shared<HotkeyRuntime>();
  runtime->core = std::move(core);
  runtime->host = std::move(host);
  runtime->options = options;
  return runtime;
}

// ---- bindings ----------------------------------------------------------------

HotkeyBinding read_primary_hotkey_binding(const HotkeyRuntimePtr& ctx) {
  // An unparsable primary hotkey falls back to a fixed Space binding, so a start goes on with a
  // usable key. reset_hotkey_listener parses its own text and returns the error instead.
  auto parsed = ctx->host->parse_hotkey(ctx->host->hotkey_settings().hotkey);
  if (parsed) return *parsed;
  return HotkeyBinding{true, false, false, false, "Space"};
}

// Decides how report_start_failure treats the error: these two kinds are logged as expected, while
// other listener errors and plain step failures are reported as unexpected.
bool HotkeyRuntimeError::expected() const {
  return listener && (listener->kind == HotkeyListenerErrorKind::InvalidHotkey ||
                      listener->kind == HotkeyListenerErrorKind::AlreadyActiveListener);
}

std::string HotkeyRuntimeError::display() const { return listener ? error_text(*listener) : detail; }

namespace {

Result<std::optional<HotkeyBinding>, HotkeyRuntimeError> read_optional_binding(const HotkeyRuntimePtr& ctx,
                                                                               const std::optional<std::string>& text) {
  // An unset hotkey is a valid empty result, but text that doesn't parse is an error. One
  // malformed extra binding therefore stops the whole start or restore, unlike a malformed
  // primary.
  if (!text) return std::optional<HotkeyBinding>();
  auto parsed = ctx->host->parse_hotkey(*text);
  if (!parsed) return Err(HotkeyRuntimeError::of(std::move(parsed).error()));
  return std::optional<HotkeyBinding>(*parsed);
}

}  // namespace

Result<ExtraHotkeyBindings, HotkeyRuntimeError> read_extra_hotkey_bindings(const HotkeyRuntimePtr& ctx) {
  const HotkeySettings settings = ctx->host->hotkey_settings();
  auto quick_add = VOXMERIN_TRY(read_optional_binding(ctx, settings.quick_add_replacement_hotkey));
  auto repeat = VOXMERIN_TRY(read_optional_binding(ctx, settings.repeat_last_dictation_hotkey));
  return ExtraHotkeyBindings{std::move(quick_add), std::move(repeat)};
}

// Builds a listener and starts it with the three bindings. On failure the listener and its
// receiver are dropped together here, so a caller never gets a listener that did not start.
Result<CreatedHotkeyListener, HotkeyRuntimeError> create_hotkey_listener(const HotkeyRuntimePtr& ctx,
                                                                         const HotkeyBinding& primary,
                                                                         const std::optional<HotkeyBinding>& quick_add,
                                                                         const std::optional<HotkeyBinding>& repeat) {
  auto [listener, events] = new_hotkey_listener(ctx->host->make_hotkey_backend(), ctx->options.listener);
  auto started = start_hotkey_listener(*listener, primary, quick_add, repeat);
  if (!started) return Err(HotkeyRuntimeError::of(std::move(started).error()));
  return CreatedHotkeyListener{std::move(listener), std::move(events)};
}

// ---- dispatch generations --------------------------------------------------------

namespace {

std::string generation_not_current(std::uint64_t generation) {
  return "hotkey dispatch generation " + std::to_string(generation) + " is no longer current";
}

// The dispatch thread's start as a step of a listener operation.
Result<void, HotkeyRuntimeError> dispatch_started(Result<void, std::string> started) {
  if (!started) return Err(HotkeyRuntimeError::step(std::move(started).error()));
  return Ok{};
}

}  // namespace

// Starts the thread in two phases: the generation is first marked stopped, the thread is spawned
// with a go channel, and the mark is cleared just before the go signal. A failed spawn leaves the
// mark in place, so dispatch_stopped_locked reports it and a later reset replaces the listener.
Result<void, std::string> start_hotkey_dispatch_thread(const HotkeyRuntimePtr& ctx, std::uint64_t generation,
                                                       Receiver<HotkeyListenerEvent> events) {
  auto& rt = ctx->runtime;
  bool accepted;
  {
    std::lock_guard lock(rt.lock);
    const bool shutting_down = ctx->core->shutting_down();
    accepted = !shutting_down && generation != 0 && generation == rt.dispatch_generation;
    if (accepted) {
      const std::uint64_t previous = rt.stopped_dispatch_generation;
      // The stopped mark never moves backwards here. With current generation 3, a mark of 0
      // becomes 3 and the start is accepted; a mark of 5 stays 5 and the start is refused.
      rt.stopped_dispatch_generation = std::max(previous, generation);
      accepted = previous <= generation;
    }
  }
  if (!accepted) return Err(generation_not_current(generation));

  auto [go_tx, go_rx] = make_channel<int>();
  // std::function needs a copyable callable, so the receivers sit behind a shared_ptr and are
  // moved out once, when the thread body runs.
  auto holder =
      std::make_shared<std::pair<Receiver<int>, Receiver<HotkeyListenerEvent>>>(std::move(go_rx), std::move(events));
  auto thread = spawn_hotkey_runtime_thread(
      ctx, "voxmerin-hotkey-events-" + std::to_string(generation), [ctx, holder, generation] {
        run_hotkey_dispatch_loop(ctx, std::move(holder->first), std::move(holder->second), generation);
      });
  // Drops this frame's share, leaving the closure as the owner of the receivers, so they go away
  // with it if the thread could not be started.
  holder.reset();
  if (!thread) {
    ctx->host->set_hotkey_runtime_error(thread.error());
    core::emit_desktop_home_changed(*ctx->core);
    return Err(thread.error());
  }

  std::unique_lock lock(rt.lock);
  // The lock was free during the spawn, so a reset or hand-over may have moved on to another
  // generation. Returning here drops the sender without a go signal, and the host's error is left
  // alone.
  if (rt.dispatch_generation != generation || rt.stopped_dispatch_generation != generation)
    return Err(generation_not_current(generation));
  // Cleared before the signal and under the same lock, so the generation no longer counts as
  // stopped when the thread is told to go.
  rt.stopped_dispatch_generation = 0;
  if (!go_tx.send(1)) {
    // With no receiver for the signal nothing will dispatch, so the mark goes back from 0 to this
    // generation and status reads as stopped again.
    rt.stopped_dispatch_generation = std::max(rt.stopped_dispatch_generation, generation);
    lock.unlock();
    std::string text(kSendOnClosedChannel);
    ctx->host->set_hotkey_runtime_error(text);
    core::emit_desktop_home_changed(*ctx->core);
    return Err(text);
  }
  return Ok{};
}

// Marks a generation as stopped if it is still the current one. With current generation 3, a claim
// for 3 succeeds, also when repeated, while a late claim for 2 changes nothing and returns false.
// Shutdown refuses the claim too, as does generation 0, which stands for no dispatch.
bool claim_stopped_dispatch_generation(const HotkeyRuntimePtr& ctx, std::uint64_t generation) {
  auto& rt = ctx->runtime;
  std::lock_guard lock(rt.lock);
  if (ctx->core->shutting_down() || generation == 0 || generation != rt.dispatch_generation) return false;
  const std::uint64_t previous = rt.stopped_dispatch_generation;
  rt.stopped_dispatch_generation = std::max(previous, generation);
  return previous <= generation;
}

std::string format_hotkey_listener_status(const std::optional<HotkeyListenerStatus>& status) {
  if (!status) return "unavailable";
  return "state=" + std::string(hotkey_listener_state_name(status->state)) +
         "; active=" + (status->active ? "true" : "false") + "; last_error=" + status->last_error.value_or("none");
}

// Restarts the listener in place, then judges it by its status, because a successful restart call
// alone is not enough: it must hold a binding, be running and carry no last error. The missing
// binding is tested first to give it a message of its own.
Result<void, HotkeyRuntimeError> verify_reset_listener_health(HotkeyListener& listener, std::uint8_t restart_reason) {
  if (auto restarted = restart_hotkey_listener(listener, restart_reason); !restarted)
    return Err(HotkeyRuntimeError::of(std::move(restarted).error()));
  auto status = hotkey_listener_status(listener);
  if (!status.binding) {
    return Err(HotkeyRuntimeError::step("hotkey listener reset did not restore a configured hotkey (" +
                                        format_hotkey_listener_status(status) + ")"));
  }
  if (status.state == HotkeyListenerState::running && !status.last_error) return Ok{};
  return Err(HotkeyRuntimeError::step("hotkey listener reset did not restore a healthy runtime (" +
                                      format_hotkey_listener_status(status) + ")"));
}

// ---- threads ---------------------------------------------------------------------

Result<void, std::string> spawn_hotkey_runtime_thread(const HotkeyRuntimePtr& ctx, std::string name,
                                                      std::function<void()> body) {
  auto& owned = ctx->threads;
  // Declared before the lock so that it is destroyed after it: finished threads are then joined
  // with the mutex already released.
  std::vector<NamedThread> ended;
  std::lock_guard lock(owned.mutex);
  // The check, the spawn and the insertion below share one hold of the mutex. stop_hotkey_runtime
  // sets the flag under the same mutex, so a thread is either refused or already in the list when
  // stop collects it.
  if (owned.stopping) return Err("the hotkey runtime is stopping; " + name + " was not started");
  auto thread = VOXMERIN_TRY(NamedThread::spawn(std::move(name), std::move(body)));
  // Threads that have ended are joined here, so the list stays short.
  for (auto it = owned.threads.begin(); it != owned.threads.end();) {
    if (it->is_finished()) {
      ended.push_back(std::move(*it));
      it = owned.threads.erase(it);
    } else {
      ++it;
    }
  }
  owned.threads.push_back(std::move(thread));
  return Ok{};
}

bool hotkey_runtime_stopping(const HotkeyRuntimePtr& ctx) {
  std::lock_guard lock(ctx->threads.mutex);
  return ctx->threads.stopping;
}

// Shuts down in a fixed order: refuse new threads, wake waiters, drop the session monitor, drop
// the listener, then join. Joining before the listener is gone would wait on a dispatch loop whose
// event channel is still open. The result is false if a thread had to be detached at the deadline.
bool stop_hotkey_runtime(const HotkeyRuntimePtr& ctx, MonotonicTime deadline) {
  auto& owned = ctx->threads;
  {
    std::lock_guard lock(owned.mutex);
    owned.stopping = true;
  }
  owned.stop_requested.notify_all();
  {
    // Moved out under the mutex but destroyed after it is released, so tearing down the monitor
    // never happens with monitor_mutex held.
    std::unique_ptr<platform::SessionMonitor> monitor;
    {
      std::lock_guard lock(ctx->monitor_mutex);
      monitor = std::move(ctx->resume_monitor);
    }
  }
  HotkeyListenerPtr listener;
  {
    std::lock_guard lock(ctx->runtime.lock);
    listener = std::move(ctx->runtime.active_listener);
  }
  listener.reset();  // closes its events: the dispatch loop ends
  std::vector<NamedThread> threads;
  {
    std::lock_guard lock(owned.mutex);
    // Taken out of the shared list so the joins run without the mutex, which a thread still needs
    // to call hotkey_runtime_stopping on its way out.
    threads = std::move(owned.threads);
  }
  bool cooperative = true;
  for (auto& thread : threads) {
    // The deadline is one point in time shared by the whole loop, not an allowance per thread. A
    // detached thread is logged and the loop still goes on to the rest.
    const JoinResult joined = thread.join_or_detach(deadline, [&](std::string_view name) {
      ctx->core->log(AppLogLevel::warning, "hotkey_runtime_thread_detached",
                     "thread=" + std::string(name) + "; reason=stop_deadline_passed");
    });
    cooperative = cooperative && joined.outcome != JoinOutcome::detached;
  }
  return cooperative;
}

// ---- start -----------------------------------------------------------------------

namespace {

// Publishes one failure in three places: the host's stored error gets the technical text, the user
// gets a notification with a recovery hint, and the desktop home is told to refresh. Only the
// unexpected branch files a failure report and attaches a diagnostic.
void report_start_failure(const HotkeyRuntimePtr& ctx, const HotkeyRuntimeError& failure) {
  auto& core = *ctx->core;
  const std::string text = failure.display();
  ctx->host->set_hotkey_runtime_error(text);
  constexpr std::string_view operation = "hotkey_start_failed";
  constexpr std::string_view message = "Не удалось включить горячую клавишу.";
  AppError error;
  if (failure.expected()) {
    error = expected_app_error(operation, message);
    core.log_app_error(operation, text, error);
  } else {
    error = unexpected_app_error(operation, message, core.report_failure(operation, text));
    error = app_error_with_diagnostic(std::move(error), diagnostic_from_message(operation, text));
  }
  error = app_error_with_recovery(std::move(error), "Откройте настройки и выберите другую комбинацию.");
  core.notify_error(error);
  core::emit_desktop_home_changed(core);
}

Result<void, HotkeyRuntimeError> start_listener_and_dispatch(const HotkeyRuntimePtr& ctx) {
  const HotkeyBinding primary = read_primary_hotkey_binding(ctx);
  const auto extra = VOXMERIN_TRY(read_extra_hotkey_bindings(ctx));
  auto created = VOXMERIN_TRY(create_hotkey_listener(ctx, primary, extra.quick_add, extra.repeat));
  std::uint64_t generation;
  HotkeyListenerPtr dropped;
  {
    // The new listener and its generation are installed under one lock, so no other holder sees
    // one without the other. A first start takes the generation from 0 to 1.
    std::lock_guard lock(ctx->runtime.lock);
    dropped = std::move(ctx->runtime.active_listener);
    ctx->runtime.active_listener = std::move(created.listener);
    ctx->runtime.dispatch_generation = saturating_increment(ctx->runtime.dispatch_generation);
    generation = ctx->runtime.dispatch_generation;
    dropped.reset();
  }
  // Called after the lock's scope has ended, because the dispatch start locks it again. If it
  // fails, the listener stays installed and the error goes to the caller.
  return dispatch_started(start_hotkey_dispatch_thread(ctx, generation, std::move(created.events)));
}

}  // namespace

// A failed listener start is reported but does not end the function: the watchdog and the session
// monitor are still set up, and each of them reports its own failure separately.
void start_hotkey_runtime(const HotkeyRuntimePtr& ctx) {
  auto& host = *ctx->host;
  auto& core = *ctx->core;
  if (auto started = start_listener_and_dispatch(ctx); started) {
    host.set_hotkey_runtime_error(std::nullopt);
  } else {
    report_start_failure(ctx, started.error());
  }

  if (ctx->options.start_watchdog) {
    auto watchdog = spawn_hotkey_runtime_thread(ctx, "voxmerin-hotkey-watchdog", [ctx] { run_hotkey_watchdog(ctx); });
    if (!watchdog) (void)core.report_failure("hotkey_watchdog_failed", watchdog.error());
  }

  // The runtime owns the monitor, so a strong pointer in the callback would form a cycle and keep
  // both alive. Events that arrive after the runtime is gone are ignored.
  std::weak_ptr<HotkeyRuntime> weak = ctx;
  auto monitor = host.start_session_monitor([weak](platform::SessionEvent event) {
    if (auto runtime = weak.lock()) handle_session_event(runtime, event);
  });
  if (monitor) {
    std::lock_guard lock(ctx->monitor_mutex);
    ctx->resume_monitor = std::move(*monitor);
  } else {
    (void)core.report_failure("hotkey_resume_monitor_failed", monitor.error());
  }
}

// ---- reset and hand-over -------------------------------------------------------------

Result<void, HotkeyRuntimeError> reset_hotkey_listener(const HotkeyRuntimePtr& ctx, std::string_view primary_text,
                                                       const std::optional<HotkeyBinding>& quick_add,
                                                       const std::optional<HotkeyBinding>& repeat) {
  auto& host = *ctx->host;
  auto& core = *ctx->core;
  auto& rt = ctx->runtime;
  auto parsed = host.parse_hotkey(primary_text);
  if (!parsed) return Err(HotkeyRuntimeError::of(std::move(parsed).error()));
  const HotkeyBinding primary = *parsed;

  std::unique_lock lock(rt.lock);
  if (!rt.active_listener) {
    auto created = VOXMERIN_TRY(create_hotkey_listener(ctx, primary, quick_add, repeat));
    rt.active_listener = std::move(created.listener);
    rt.dispatch_generation = saturating_increment(rt.dispatch_generation);
    const std::uint64_t generation = rt.dispatch_generation;
    lock.unlock();
    VOXMERIN_TRY(dispatch_started(start_hotkey_dispatch_thread(ctx, generation, std::move(created.events))));
    host.set_hotkey_runtime_error(std::nullopt);
    return Ok{};
  }

  const bool dispatch_stopped = dispatch_stopped_locked(rt);
  const HotkeyListenerStatus seen = hotkey_listener_status(*rt.active_listener);
  const auto configured_quick_add = first_extra_binding(*rt.active_listener);
  const auto configured_repeat = second_extra_binding(*rt.active_listener);
  // An empty binding never equals the primary, so a listener without one can't take this shortcut.
  // Stopped dispatch also rules it out, since a matching, running listener is no use without a
  // reader for its events.
  if (!dispatch_stopped && seen.state == HotkeyListenerState::running && seen.binding == primary &&
      configured_quick_add == quick_add && configured_repeat == repeat) {
    host.set_hotkey_runtime_error(std::nullopt);
    return Ok{};
  }

  std::optional<Receiver<HotkeyListenerEvent>> new_events;
  bool recreated = false;
  // Stopped dispatch takes precedence over a listener error: its receiver went to the old thread,
  // so restarting the same listener would not provide a new one. Only a pure listener error gets
  // the in-place restart first.
  const bool listener_error = !dispatch_stopped && seen.state == HotkeyListenerState::error;
  if (dispatch_stopped || listener_error) {
    // Captured from the status read before any restart, so a failed replacement can go back to the
    // bindings the listener had.
    const HotkeyBinding rollback_primary = seen.binding.value_or(primary);
    std::optional<std::string> health;
    bool healthy = false;
    if (listener_error) {
      auto verified = verify_reset_listener_health(*rt.active_listener, kRestartReset);
      if (verified) {
        healthy = true;
      } else {
        health = verified.error().display();
      }
    }
    if (!healthy) {
      // The old listener is stopped before its replacement is created, but kept in hand for a
      // rollback. If it can't be stopped it goes straight back into the runtime and no second
      // listener is started.
      HotkeyListenerPtr previous = std::move(rt.active_listener);
      if (auto stopped = stop_hotkey_listener(*previous); !stopped) {
        rt.active_listener = std::move(previous);
        return Err(HotkeyRuntimeError::step(
            failed_to(health, "retire previous hotkey listener", error_text(stopped.error()))));
      }
      auto created = create_hotkey_listener(ctx, primary, quick_add, repeat);
      if (!created) {
        std::optional<std::string> restore_error;
        // Only a listener whose dispatch was still running is started again. After stopped
        // dispatch the old one is put back without a start; the generation is unchanged, so the
        // next reset sees dispatch as stopped and tries a replacement again.
        if (listener_error) {
          auto restored = start_hotkey_listener(*previous, rollback_primary, configured_quick_add, configured_repeat);
          if (!restored) restore_error = error_text(restored.error());
        }
        rt.active_listener = std::move(previous);
        std::string text = failed_to(health, "create replacement hotkey listener", created.error().display());
        // Failures are chained in order. With health "H", creation error "C" and restore error "R"
        // the text reads "H; failed to create replacement hotkey listener: C; failed to restore
        // previous hotkey listener: R".
        if (restore_error) text = failed_to(text, "restore previous hotkey listener", *restore_error);
        return Err(HotkeyRuntimeError::step(std::move(text)));
      }
      rt.active_listener = std::move(created->listener);
      previous.reset();
      new_events.emplace(std::move(created->events));
      recreated = true;
      // The replacement worked, so the caller gets no error from this step; the failed in-place
      // restart is recorded here instead.
      if (health) (void)core.report_failure("hotkey_reset_failed", "trigger=update_install_recovery; " + *health);
    }
  }

  HotkeyListener& listener = *rt.active_listener;
  const bool extras_differ = first_extra_binding(listener) != quick_add || second_extra_binding(listener) != repeat;
  bool needs_update = false;
  if (!recreated) {
    const auto now = hotkey_listener_status(listener);
    // A replacement already started with the requested primary. A listener that was not in error
    // got here because something differs, so it is updated. One repaired in place is updated only
    // if its binding is missing or differs: restarted with A while B is wanted, it needs the call.
    needs_update = seen.state != HotkeyListenerState::error || !now.binding || *now.binding != primary;
  }
  if (extras_differ || needs_update) {
    if (auto applied = start_hotkey_listener(listener, primary, quick_add, repeat); !applied)
      return Err(HotkeyRuntimeError::of(std::move(applied).error()));
  }
  const auto final_status = hotkey_listener_status(listener);
  // Last gate before success is published: a call that reported success still fails the reset if
  // the listener is not running, holds another primary or carries an error.
  if (final_status.state != HotkeyListenerState::running || final_status.binding != primary || final_status.last_error)
    return Err(HotkeyRuntimeError::step("hotkey listener did not recover to a healthy state (" +
                                        format_hotkey_listener_status(final_status) + ")"));
  std::uint64_t generation = 0;
  // Only a replacement has a new event channel and so needs a new generation and thread. An
  // in-place restart or update keeps the running dispatch thread.
  if (recreated) {
    rt.dispatch_generation = saturating_increment(rt.dispatch_generation);
    generation = rt.dispatch_generation;
  }
  lock.unlock();
  if (recreated) {
    VOXMERIN_TRY(dispatch_started(start_hotkey_dispatch_thread(ctx, generation, std::move(*new_events))));
  }
  host.set_hotkey_runtime_error(std::nullopt);
  return Ok{};
}

// Takes the primary from the caller and the extras from the settings. If an extra doesn't parse,
// it returns before the active listener is touched.
Result<void, HotkeyRuntimeError> restore_saved_hotkey_listener(const HotkeyRuntimePtr& ctx,
                                                               std::string_view primary_text) {
  const auto extra = VOXMERIN_TRY(read_extra_hotkey_bindings(ctx));
  return reset_hotkey_listener(ctx, primary_text, extra.quick_add, extra.repeat);
}

namespace {

// With the runtime lock held.
Result<void, HotkeyRuntimeError> retire_active_hotkey_listener(HotkeyRuntimeState& rt) {
  if (!rt.active_listener) return Ok{};
  if (auto stopped = stop_hotkey_listener(*rt.active_listener); !stopped) {
    return Err(HotkeyRuntimeError::of(std::move(stopped).error()));
  }
  rt.active_listener.reset();
  return Ok{};
}

// Makes the old dispatch thread's later claims stale. Counters of 4 and 4 become 5 and 0, so a
// claim for 4 is refused and dispatch no longer reads as stopped.
void retire_generation(HotkeyRuntimeState& rt) {
  rt.dispatch_generation = saturating_increment(rt.dispatch_generation);
  rt.stopped_dispatch_generation = 0;
}

}  // namespace

// Retires the generation even if the listener could not be stopped, so its dispatch thread loses
// its claim in either case.
Result<void, HotkeyRuntimeError> take_active_hotkey_listener(const HotkeyRuntimePtr& ctx) {
  std::lock_guard lock(ctx->runtime.lock);
  auto retired = retire_active_hotkey_listener(ctx->runtime);
  retire_generation(ctx->runtime);
  return retired;
}

// Unlike take_active_hotkey_listener, a failed stop leaves the generation alone, so the listener
// that remains still belongs to its current dispatch generation.
Result<void, HotkeyRuntimeError> take_hotkey_listener_for_update(const HotkeyRuntimePtr& ctx) {
  std::lock_guard lock(ctx->runtime.lock);
  auto retired = retire_active_hotkey_listener(ctx->runtime);
  if (retired) retire_generation(ctx->runtime);
  return retired;
}

// Reads the listener's status and the dispatch flag under one lock, so the pair describes the same
// moment. An empty result means no listener is installed, not that one is unhealthy.
std::optional<HotkeyRuntimeStatus> read_hotkey_runtime_status(const HotkeyRuntimePtr& ctx) {
  std::lock_guard lock(ctx->runtime.lock);
  if (!ctx->runtime.active_listener) return std::nullopt;
  return HotkeyRuntimeStatus{hotkey_listener_status(*ctx->runtime.active_listener),
                             dispatch_stopped_locked(ctx->runtime)};
}

// Reports only a listener in the error state; a missing listener or stopped dispatch gives no
// error here. A missing kind or text is filled with a default, so the result is always complete.
std::optional<HotkeyListenerError> hotkey_listener_error(const HotkeyRuntimePtr& ctx) {
  auto status = read_hotkey_runtime_status(ctx);
  if (!status || status->listener.state != HotkeyListenerState::error) return std::nullopt;
  return HotkeyListenerError{status->listener.error_kind.value_or(HotkeyListenerErrorKind::BackendStartFailed),
                             status->listener.last_error.value_or("hotkey listener entered an error state")};
}

}  // namespace voxmerin
