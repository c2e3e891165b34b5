/*
 * Brings the hotkey listener back after a resume, an unlock, a listener error or an ended dispatch
 * loop. Session events, the watchdog and the dispatch loop all enter through
 * start_hotkey_recovery, which admits one run at a time and gives it a thread. The run first tries
 * to reset the listener in place, then replaces it, and puts the old one back if no replacement
 * can be made. Its outcome updates the resume record and the backoff, and is reported before the
 * next run is admitted. The runtime lock guards the listener, the recovery mutex the admission and
 * its records.
 */
#include <thread>

#include "runtime_internal.hpp"
#include "voxmerin/hotkey_runtime/hotkey_runtime.hpp"

namespace voxmerin {

using namespace hotkey_runtime_detail;

std::string_view hotkey_recovery_trigger_text(HotkeyRecoveryTrigger trigger) {
  switch (trigger) {
    case HotkeyRecoveryTrigger::resume: return "resume";
    case HotkeyRecoveryTrigger::unlock_screen: return "unlock_screen";
    case HotkeyRecoveryTrigger::listener_recovery: return "listener_recovery";
    case HotkeyRecoveryTrigger::dispatch_loop_exited: return "dispatch_loop_exited";
  }
  // Reached only by a value outside the enumeration.
  return "resume";
}

namespace {

// These triggers come from the session, not from the watchdog or the dispatch loop. They refresh
// the prepared microphone, ignore the backoff and keep a resume record.
bool is_resume_trigger(HotkeyRecoveryTrigger trigger) {
  return trigger == HotkeyRecoveryTrigger::resume || trigger == HotkeyRecoveryTrigger::unlock_screen;
}

std::string trigger_text(HotkeyRecoveryTrigger trigger) { return std::string(hotkey_recovery_trigger_text(trigger)); }

std::string runtime_status_text(const HotkeyRuntimePtr& ctx) {
  auto status = read_hotkey_runtime_status(ctx);
  return format_hotkey_listener_status(status ? std::optional(status->listener) : std::nullopt);
}

// An ended dispatch loop never gets here, because run_recovery resets in place only for the other
// triggers.
std::uint8_t restart_reason(HotkeyRecoveryTrigger trigger) {
  switch (trigger) {
    case HotkeyRecoveryTrigger::resume: return kRestartResume;
    case HotkeyRecoveryTrigger::unlock_screen: return kRestartUnlockScreen;
    default: return kRestartListenerRecovery;
  }
}

struct RecoveryOutcome {
  enum class Kind { succeeded, skipped, failed } kind = Kind::failed;
  std::string text;  // the action, the skip reason, or the failure text
  // A failure's cause: its text without the note of a failed in-place restart,
  // which differs from run to run while the cause stays the same.
  std::optional<std::string> cause;
};

// A failure given without a cause is compared by its whole text in finish_recovery.
RecoveryOutcome outcome_of(RecoveryOutcome::Kind kind, std::string text, std::optional<std::string> cause = {}) {
  RecoveryOutcome outcome;
  outcome.kind = kind;
  outcome.text = std::move(text);
  outcome.cause = std::move(cause);
  return outcome;
}

// What the end of a run tells: the error text, the log and the user's notice.
void report_recovery(const HotkeyRuntimePtr& ctx, HotkeyRecoveryTrigger trigger, const RecoveryOutcome& outcome,
                     bool notify) {
  auto& host = *ctx->host;
  auto& core = *ctx->core;
  const std::string t = trigger_text(trigger);
  switch (outcome.kind) {
    case RecoveryOutcome::Kind::succeeded:
      // Also clears the listener error that start_hotkey_recovery may have shown when the run
      // began.
      host.set_hotkey_runtime_error(std::nullopt);
      core::emit_desktop_home_changed(core);
      if (is_resume_trigger(trigger))
        core.log(AppLogLevel::info, "hotkey_resume_recovery_succeeded",
                 "trigger=" + t + "; action=" + outcome.text + "; listener_status=" + runtime_status_text(ctx),
                 std::nullopt);
      return;
    case RecoveryOutcome::Kind::skipped:
      core.log(AppLogLevel::info, "hotkey_recovery_skipped", "trigger=" + t + "; reason=" + outcome.text, std::nullopt);
      return;
    case RecoveryOutcome::Kind::failed: {
      const std::string message = "trigger=" + t + "; " + outcome.text;
      // The stored text is renewed on every failure, while the home event and the notice below go
      // out only for a cause not told last time.
      host.set_hotkey_runtime_error(message);
      if (!notify) return;
      core::emit_desktop_home_changed(core);
      const char* operation = is_resume_trigger(trigger) ? "hotkey_resume_recovery_failed" : "hotkey_restart_failed";
      notify_hotkey_failure(ctx, operation, message, "hotkey_recovery_failed",
                            "Не удалось восстановить горячую клавишу.",
                            "Откройте настройки и заново сохраните горячую клавишу.");
      return;
    }
  }
}

// The end of a run (or of a failed spawn): the resume record, the error
// text, the log and the user's notice, and only then the admission, so that
// whoever sees the run ended also sees everything it reported.
void finish_recovery(const HotkeyRuntimePtr& ctx, HotkeyRecoveryTrigger trigger, const RecoveryOutcome& outcome) {
  auto& rs = ctx->recovery;
  bool notify = false;
  {
    std::lock_guard lock(rs.mutex);
    // A run raised by the watchdog leaves the record alone, so it keeps telling about the last
    // resume or unlock.
    if (is_resume_trigger(trigger) && rs.resume) {
      rs.resume->outcome = outcome.kind == RecoveryOutcome::Kind::failed ? HotkeyResumeRecord::Outcome::failed
                                                                         : HotkeyResumeRecord::Outcome::succeeded;
    }
    if (outcome.kind == RecoveryOutcome::Kind::succeeded) {
      rs.notified_cause.reset();
      rs.retry_not_before.reset();
      rs.backoff = std::chrono::milliseconds(0);
    } else if (outcome.kind == RecoveryOutcome::Kind::failed) {
      // A failure that keeps coming back is told once per cause, and the
      // watchdog's retries slow down instead of firing every two seconds.
      const std::string& cause = outcome.cause ? *outcome.cause : outcome.text;
      // Only the last cause is remembered. Failures with causes A, A, B, A notify on the first,
      // third and fourth run; a success clears the memory, so the same cause is told again
      // afterwards.
      notify = rs.notified_cause != cause;
      rs.notified_cause = cause;
      // With the default options the waits are 2, 4, 8 and so on up to 256 seconds after the
      // eighth failure in a row; the ninth would give 512 and is held at 300.
      rs.backoff =
          rs.backoff.count() == 0 ? ctx->options.first_backoff : std::min(rs.backoff * 2, ctx->options.max_backoff);
      rs.retry_not_before = ctx->options.clock->now_monotonic() + rs.backoff;
    }
  }
  // Runs without the recovery mutex, since it calls into the host and the core. The running flag
  // is still set, so no other run can start in between.
  report_recovery(ctx, trigger, outcome, notify);
  std::lock_guard lock(rs.mutex);
  rs.running = false;
}

RecoveryOutcome run_recovery(const HotkeyRuntimePtr& ctx, HotkeyRecoveryTrigger trigger) {
  auto& host = *ctx->host;
  auto& core = *ctx->core;
  auto& rt = ctx->runtime;
  // Held until the new listener is in place, so other holders of this lock never find the slot
  // emptied halfway through the swap.
  std::unique_lock lock(rt.lock);
  const bool dispatch_stopped = dispatch_stopped_locked(rt);
  std::optional<HotkeyListenerStatus> status;
  if (rt.active_listener) status = hotkey_listener_status(*rt.active_listener);
  // The binding the listener really has comes before the saved one, so a recovery does not switch
  // keys by itself.
  const HotkeyBinding primary = status && status->binding ? *status->binding : read_primary_hotkey_binding(ctx);

  HotkeyRecoveryTrigger effective = trigger;
  bool stale = false;
  // What the runtime shows now outweighs the trigger, which may be old by the time this thread
  // runs. An unlock that finds the dispatch loop ended is therefore handled as an ended loop.
  if (dispatch_stopped) {
    effective = HotkeyRecoveryTrigger::dispatch_loop_exited;
  } else if (status && status->state == HotkeyListenerState::error) {
    effective = HotkeyRecoveryTrigger::listener_recovery;
  } else if (status && trigger == HotkeyRecoveryTrigger::dispatch_loop_exited &&
             status->state == HotkeyListenerState::running && status->binding && !status->last_error) {
    // The loop that raised this trigger has already been replaced: the listener runs with a
    // binding and no error, and dispatch is not stopped. Replacing it again would only interrupt a
    // working hotkey.
    stale = true;
  }
  if (stale) return outcome_of(RecoveryOutcome::Kind::skipped, "stale_dispatch");
  if (host.update_installing()) return outcome_of(RecoveryOutcome::Kind::skipped, "update_installing");

  std::optional<std::string> reset_failure;
  // A reset keeps the listener and its event channel. After an ended loop the receiver of that
  // channel is gone, so only a new listener with a new channel helps.
  if (effective != HotkeyRecoveryTrigger::dispatch_loop_exited && rt.active_listener) {
    auto healthy = verify_reset_listener_health(*rt.active_listener, restart_reason(effective));
    if (healthy) return outcome_of(RecoveryOutcome::Kind::succeeded, "reset");
    reset_failure = healthy.error().display();
  }

  // Empties the slot. Each failure exit up to the creation of the new listener has to put a
  // previous listener back, or the runtime would be left without one.
  HotkeyListenerPtr previous = std::move(rt.active_listener);
  std::optional<HotkeyBinding> previous_quick_add, previous_repeat;
  if (previous) {
    // Kept for the way back: if no replacement can be made, the old listener is started again with
    // these.
    previous_quick_add = first_extra_binding(*previous);
    previous_repeat = second_extra_binding(*previous);
    if (auto stopped = stop_hotkey_listener(*previous); !stopped) {
      rt.active_listener = std::move(previous);
      const std::string cause = failed_to(std::nullopt, "retire previous hotkey listener", error_text(stopped.error()));
      return outcome_of(RecoveryOutcome::Kind::failed, reset_failure ? *reset_failure + "; " + cause : cause, cause);
    }
  }
  // The lambda gives VOXMERIN_TRY a function to return from, so unreadable extra bindings end in
  // the same restore branch as a failed creation.
  auto created = [&]() -> Result<CreatedHotkeyListener, HotkeyRuntimeError> {
    const auto extra = VOXMERIN_TRY(read_extra_hotkey_bindings(ctx));
    return create_hotkey_listener(ctx, primary, extra.quick_add, extra.repeat);
  }();
  if (!created) {
    std::string cause = failed_to(std::nullopt, "create replacement hotkey listener", created.error().display());
    if (previous) {
      auto restored = start_hotkey_listener(*previous, primary, previous_quick_add, previous_repeat);
      // Put back even if its restart failed, so that the slot still holds a listener whose status
      // can be read. The cause then names both failures.
      rt.active_listener = std::move(previous);
      if (!restored) cause = failed_to(cause, "restore previous hotkey listener", error_text(restored.error()));
    }
    return outcome_of(RecoveryOutcome::Kind::failed, reset_failure ? *reset_failure + "; " + cause : cause, cause);
  }
  rt.active_listener = std::move(created->listener);
  previous.reset();
  // The reset failed but the replacement worked, so the user is not troubled and the failure is
  // only reported.
  if (reset_failure)
    (void)core.report_failure("hotkey_reset_failed", "trigger=" + trigger_text(trigger) + "; " + *reset_failure);
  // Gives the coming loop its own number, by which its end can be told from that of an earlier
  // loop.
  rt.dispatch_generation = saturating_increment(rt.dispatch_generation);
  // Copied under the lock, because after the unlock another operation may raise the counter.
  const std::uint64_t generation = rt.dispatch_generation;
  lock.unlock();
  if (auto started = start_hotkey_dispatch_thread(ctx, generation, std::move(created->events)); !started)
    return outcome_of(RecoveryOutcome::Kind::failed, started.error());
  core.log(AppLogLevel::info, "hotkey_listener_restarted",
           "trigger=" + trigger_text(trigger) + "; generation=" + std::to_string(generation), std::nullopt);
  return outcome_of(RecoveryOutcome::Kind::succeeded, "recreate");
}

}  // namespace

// Runs on the calling thread and checks neither the running flag nor the backoff; that is the part
// of start_hotkey_recovery. Its end clears the running flag.
void recover_hotkey_listener(const HotkeyRuntimePtr& ctx, HotkeyRecoveryTrigger trigger) {
  finish_recovery(ctx, trigger, run_recovery(ctx, trigger));
}

void start_hotkey_recovery(const HotkeyRuntimePtr& ctx, HotkeyRecoveryTrigger trigger) {
  auto& host = *ctx->host;
  auto& core = *ctx->core;
  const bool resume = is_resume_trigger(trigger);
  if (resume) {
    const bool is_resume = trigger == HotkeyRecoveryTrigger::resume;
    // Done before any admission check, so the microphone is refreshed even when the recovery
    // itself is turned away.
    host.invalidate_prepared_microphone_logged(is_resume ? core::PreparedMicrophoneInvalidation::resume
                                                         : core::PreparedMicrophoneInvalidation::unlock);
    host.prime_prepared_microphone(is_resume ? "resume" : "unlock_screen");
  }
  if (host.update_installing()) return;

  const auto now = ctx->options.clock->now_monotonic();
  const auto wall = unix_millis(ctx->options.clock->now_system());
  {
    auto& rs = ctx->recovery;
    std::lock_guard lock(rs.mutex);
    // The two seconds count from the start of the last admitted run, whatever its trigger. An
    // unlock 1.5 seconds after a resume starts no second run.
    if (rs.running || (rs.last_start && now - *rs.last_start < std::chrono::seconds(2))) return;
    // After failed runs the watchdog's own triggers wait for the backoff; an
    // unlock or a resume is a new situation and is tried at once.
    if (!resume && rs.retry_not_before && now < *rs.retry_not_before) return;
    // Set under the same lock as the checks, so of two threads arriving together only one gets
    // through. From here on every way out has to clear it again.
    rs.running = true;
    rs.last_start = now;
    if (resume) rs.resume = HotkeyResumeRecord{now, wall, HotkeyResumeRecord::Outcome::running, trigger};
  }
  // Shows the listener's error while the run is still working; a success clears it.
  if (auto listener_error = hotkey_listener_error(ctx)) {
    host.set_hotkey_runtime_error(listener_error->message);
    core::emit_desktop_home_changed(core);
  }
  if (resume)
    core.log(AppLogLevel::info, "hotkey_resume_recovery_started",
             "trigger=" + trigger_text(trigger) + "; listener_status=" + runtime_status_text(ctx), std::nullopt);
  auto thread = spawn_hotkey_runtime_thread(ctx, "voxmerin-hotkey-recovery-" + trigger_text(trigger), [ctx, trigger] {
    try {
      recover_hotkey_listener(ctx, trigger);
    } catch (...) {
      // An abnormal end must not leave the admission closed for good.
      std::lock_guard lock(ctx->recovery.mutex);
      ctx->recovery.running = false;
      throw;
    }
  });
  if (thread) return;
  // No thread exists to end the run, so it is ended here as a failure, which also reopens the
  // admission and sets the backoff.
  finish_recovery(ctx, trigger, outcome_of(RecoveryOutcome::Kind::failed, thread.error()));
}

std::optional<HotkeyResumeRecovery> recent_hotkey_resume_recovery(const HotkeyRuntimePtr& ctx) {
  const auto now = ctx->options.clock->now_monotonic();
  std::lock_guard lock(ctx->recovery.mutex);
  const auto& record = ctx->recovery.resume;
  if (!record || !record->started) return std::nullopt;
  const auto age = now - *record->started;
  // A record exactly 30 seconds old still counts. One started 12.5 seconds ago gives an age_ms of
  // 12500.
  if (age > std::chrono::seconds(30)) return std::nullopt;
  HotkeyResumeRecovery answer;
  answer.started_at_ms = record->started_at_ms;
  answer.age_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
  answer.trigger = record->trigger;
  // While the run is still going, succeeded stays empty, so callers have three answers to handle.
  if (record->outcome != HotkeyResumeRecord::Outcome::running)
    answer.succeeded = record->outcome == HotkeyResumeRecord::Outcome::succeeded;
  return answer;
}

void run_hotkey_watchdog(const HotkeyRuntimePtr& ctx) {
  auto& owned = ctx->threads;
  for (;;) {
    // Checked before each look at the status, so a program that is shutting down gets no new
    // recovery from here.
    if (ctx->core->shutting_down()) return;
    if (auto status = read_hotkey_runtime_status(ctx)) {
      // Comes before the listener's state, because a stopped dispatch needs a new listener
      // whatever that state is.
      if (status->dispatch_stopped) {
        start_hotkey_recovery(ctx, HotkeyRecoveryTrigger::dispatch_loop_exited);
      } else if (status->listener.state == HotkeyListenerState::error) {
        start_hotkey_recovery(ctx, HotkeyRecoveryTrigger::listener_recovery);
      }
    }
    std::unique_lock lock(owned.mutex);
    // The mutex is held only for the wait, not while a recovery is started. The predicate makes a
    // stop requested before the wait count at once and lets a spurious wake-up go on waiting.
    if (owned.stop_requested.wait_for(lock, ctx->options.watchdog_period, [&] { return owned.stopping; })) return;
  }
}

void handle_session_event(const HotkeyRuntimePtr& ctx, platform::SessionEvent event) {
  switch (event) {
    case platform::SessionEvent::lock:
    case platform::SessionEvent::suspend:
      // Sent without a request id, since no key event stands behind it. It ends a recording whose
      // key release may never arrive once the screen is locked.
      ctx->host->request_recording_stop(core::RecordingRequest{std::nullopt, "system"});
      return;
    // An unlock and a resume may arrive close together; the admission in start_hotkey_recovery
    // keeps them from starting two runs.
    case platform::SessionEvent::unlock: start_hotkey_recovery(ctx, HotkeyRecoveryTrigger::unlock_screen); return;
    case platform::SessionEvent::resume: start_hotkey_recovery(ctx, HotkeyRecoveryTrigger::resume); return;
  }
}

}  // namespace voxmerin
