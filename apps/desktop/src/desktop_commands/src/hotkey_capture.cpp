/*
 * Runs one hotkey capture at a time: the active listener is taken away, a separate one waits for
 * the next combination, and the saved one is put back whatever the outcome. HotkeyCaptureState,
 * guarded by its mutex, is where the capture command and the separately arriving cancel command
 * meet. Its calls run in the order begin, register_listener, finish, tied together by the id from
 * begin. A cancel both sets a token and stops the registered listener, so it also works when it
 * comes before the listener exists.
 */
#include "voxmerin/desktop_commands/hotkey_capture.hpp"

#include <atomic>
#include <thread>

#include "voxmerin/desktop_commands/command_failures.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/diagnostics/failure_reporters.hpp"
#include "voxmerin/hotkey_listener/error.hpp"
#include "voxmerin/hotkey_listener/hotkey_text.hpp"

namespace voxmerin::desktop_commands {

// The caller and the stored entry each get a copy of the token. Cancelling relies on those copies
// sharing one request, because cancel() sets it on the stored copy while the capture checks its
// own.
Result<HotkeyCaptureState::Capture, std::string> HotkeyCaptureState::begin() {
  std::lock_guard lock(mutex_);
  if (active_) return Err(std::string("hotkey capture is already active"));
  // The id grows by one for each accepted capture, so a late call that still carries id 4 cannot
  // touch capture 5.
  Active active{CancelToken(), next_id_++, nullptr};
  Capture capture{active.cancel, active.id};
  active_ = std::move(active);
  return capture;
}

void HotkeyCaptureState::finish(std::uint64_t id) {
  std::shared_ptr<HotkeyListener> released;  // let go outside the lock
  // The guard must stay declared after released: locals are destroyed in reverse order, so the
  // mutex is unlocked before the listener reference is dropped.
  std::lock_guard lock(mutex_);
  if (!active_ || active_->id != id) return;
  released = std::move(active_->listener);
  active_.reset();
}

// Returns nullopt when the id is no longer the current capture. A capture that was already
// cancelled still gets its listener stored and its token back, so the caller has to check the
// token before it starts waiting.
std::optional<CancelToken> HotkeyCaptureState::register_listener(std::uint64_t id,
                                                                 std::shared_ptr<HotkeyListener> listener) {
  std::lock_guard lock(mutex_);
  if (!active_ || active_->id != id) return std::nullopt;
  active_->listener = std::move(listener);
  return active_->cancel;
}

// Having nothing to cancel counts as success. The entry stays active until finish(), so a new
// begin() is refused until the cancelled capture has wound down and the saved listener has been
// dealt with.
Result<void, std::string> HotkeyCaptureState::cancel() {
  std::shared_ptr<HotkeyListener> listener;
  {
    std::lock_guard lock(mutex_);
    if (!active_) return Ok{};
    active_->cancel.request();
    // The copied pointer keeps the listener alive while it is stopped without the mutex, even if
    // finish() clears the entry in the meantime.
    listener = active_->listener;
  }
  if (!listener) return Ok{};
  if (auto stopped = stop_hotkey_listener(*listener); !stopped)
    return Err(hotkey_listener_error_display(stopped.error()));
  return Ok{};
}

namespace {

using core::CommandCall;
using core::CommandReply;
using Kind = HotkeyCaptureWorkerOutcome::Kind;

HotkeyCaptureWorkerOutcome failed(std::string text) { return {Kind::failed, std::move(text)}; }

// Stops the capture listener once the capture is cancelled; ends when the
// capture is done.
void watch_for_cancel(const std::shared_ptr<std::atomic<bool>>& done, const CancelToken& cancel,
                      const std::shared_ptr<HotkeyListener>& listener) {
  // Both flags are looked at once per poll interval, so this thread can outlast the capture by
  // about one interval.
  while (!done->load()) {
    if (cancel.is_requested()) {
      (void)stop_hotkey_listener(*listener);
      return;
    }
    std::this_thread::sleep_for(kHotkeyCaptureCancelPoll);
  }
}

}  // namespace

// A failed outcome would come out as UserCancelled, the initial value. The command handler does
// not get that far with one, because capture_hotkey turns failures into an error first.
std::string serialize_hotkey_capture_result(const HotkeyCaptureWorkerOutcome& outcome) {
  HotkeyCaptureResult result = UserCancelled{};
  switch (outcome.kind) {
    case Kind::captured: result = HotkeyCaptured{outcome.text}; break;
    case Kind::timeout: result = HotkeyCaptureTimedOut{}; break;
    case Kind::cancelled:
    case Kind::failed: break;
  }
  return *json::to_compact(result);
}

// Blocks until a combination arrives, the time runs out or the capture is cancelled. It does not
// call finish(); that is left to capture_hotkey, after the saved listener has been restored.
HotkeyCaptureWorkerOutcome run_hotkey_capture(CommandHost& host, CommandState& state, HotkeyCaptureState& captures,
                                              std::uint64_t capture_id, std::chrono::milliseconds timeout) {
  std::shared_ptr<HotkeyListener> listener = host.spawn_hotkey_listener();
  auto cancel = captures.register_listener(capture_id, listener);
  // Catches a cancel that came between begin() and the registration. At that moment cancel() had
  // no listener to stop, so without this check the capture would start anyway.
  if (!cancel || cancel->is_requested()) return {Kind::cancelled, {}};
  // Held by shared pointer because the watcher may be detached and outlive this frame. For the
  // same reason its lambda owns copies of the token and the listener.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto watcher = NamedThread::spawn("voxmerin-hotkey-capture-cancel",
                                    [done, cancel = *cancel, listener] { watch_for_cancel(done, cancel, listener); });
  if (!watcher) panic("failed to spawn thread: " + watcher.error());
  auto captured = capture_next_hotkey(*listener, timeout);
  done->store(true);
  // The done flag is set before the join so that the watcher leaves its loop; if it takes longer
  // than two seconds it is let go instead of holding up the result.
  const JoinResult joined = watcher->join_or_detach(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (joined.outcome == JoinOutcome::panicked) {
    (void)state.core().report_failure("hotkey_capture_watcher_panicked", "cancel watcher panicked");
  }
  // Checked before the capture result, because stopping the listener may itself surface as an
  // error. A cancel therefore wins over a failure, and also over a combination caught just before
  // it.
  if (cancel->is_requested()) return {Kind::cancelled, {}};
  if (!captured) return failed(hotkey_listener_error_display(captured.error()));
  switch (captured->kind) {
    case HotkeyCaptureOutcome::Kind::captured:
      if (captured->binding) return {Kind::captured, format_hotkey_binding(*captured->binding)};
      return failed("hotkey capture ended without a combination");
    case HotkeyCaptureOutcome::Kind::timed_out: return {Kind::timeout, {}};
    case HotkeyCaptureOutcome::Kind::cancelled: break;
  }
  return {Kind::cancelled, {}};
}

Result<HotkeyCaptureWorkerOutcome, AppError> capture_hotkey(const CommandContext& context, HotkeyCaptureState& captures,
                                                            std::chrono::milliseconds timeout) {
  CommandState& state = context.state;
  if (state.widget_status() != WidgetStatus::Hidden) {
    return Err(expected_command_error(state, "hotkey_capture_recording_active",
                                      "stop the current recording before capturing a hotkey",
                                      "hotkey_capture_unavailable", "Нельзя изменить горячую клавишу во время записи.",
                                      "Остановите запись и попробуйте ещё раз."));
  }
  auto begun = captures.begin();
  if (!begun) {
    return Err(core::expected_app_error_with_log(state.core(), "hotkey_capture_already_active", begun.error(),
                                                 "hotkey_capture_already_active",
                                                 "Выбор горячей клавиши уже запущен."));
  }
  // Read before the listener is taken away, so the same text can be used to restore it. From here
  // to finish() there is no early return; failures are collected in outcome, since skipping
  // finish() would leave the capture active and block later ones.
  const std::string saved_hotkey = desktop_data_store_settings(context.store).hotkey;
  HotkeyCaptureWorkerOutcome outcome;
  if (auto taken = context.host.take_active_hotkey_listener(); !taken) {
    outcome = failed(taken.error().display());
  } else {
    auto ran = run_blocking_step([&] { return run_hotkey_capture(context.host, state, captures, begun->id, timeout); });
    outcome = ran ? std::move(*ran) : failed(ran.error());
  }
  // Runs even when taking the old listener failed, and before finish(), so no other capture can
  // begin until the restore has been tried. A failed restore overrides any outcome: a combination
  // that was captured is then reported as a failure, and an earlier failure text is kept in front.
  if (auto restored = context.host.restore_saved_hotkey_listener(saved_hotkey); !restored) {
    outcome = outcome.kind == Kind::failed
                  ? failed(outcome.text + "; failed to restore saved hotkey listener: " + restored.error().display())
                  : failed("failed to restore saved hotkey listener: " + restored.error().display());
  }
  captures.finish(begun->id);
  // Only failures become errors. A timeout or a cancel is an ordinary value that the interface
  // receives as a result.
  if (outcome.kind == Kind::failed) {
    return Err(unexpected_command_error(state, "hotkey_capture_failed", outcome.text, "hotkey_capture_failed",
                                        "Не удалось выбрать горячую клавишу.",
                                        "Попробуйте ещё раз или перезапустите Voxmerin."));
  }
  return outcome;
}

void register_hotkey_capture_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                                      std::shared_ptr<const DataStoreSlot> stores) {
  dispatcher.set_handler("desktop_capture_hotkey", [host, stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    VOXMERIN_COMMAND_TRY(captures, call.state<HotkeyCaptureState>("state"));
    auto outcome = capture_hotkey({*host, *state, *store}, *captures);
    if (!outcome) return CommandReply::error(outcome.error());
    return CommandReply::value(serialize_hotkey_capture_result(*outcome));
  });
  // Needs neither the host nor the store, because it reaches the running capture through the
  // shared HotkeyCaptureState alone. The reply does not wait for finish(); the capture command
  // answers its own caller separately.
  dispatcher.set_handler("desktop_cancel_hotkey_capture", [](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    VOXMERIN_COMMAND_TRY(captures, call.state<HotkeyCaptureState>("state"));
    if (auto cancelled = captures->cancel(); !cancelled) {
      return CommandReply::error(unexpected_command_error(
          *state, "hotkey_capture_cancel_failed", cancelled.error(), "hotkey_capture_cancel_failed",
          "Не удалось отменить выбор горячей клавиши.", "Перезапустите Voxmerin."));
    }
    return CommandReply::null();
  });
}

}  // namespace voxmerin::desktop_commands
