/*
 * Creates the widget window in a bounded series of attempts and hands one report to a completion
 * callback. run_widget_startup works out the position, run_attempts_from steps through the
 * attempts, and finish closes the run. When a failed window is still alive, the loop returns
 * instead of blocking; a timer thread and a destroy signal later resume it with the next index
 * through schedule_continuation and continue_after_cleanup. All of these share one State, in which
 * a non-empty completion means the run is still open. Whoever moves the completion out under the
 * mutex ends the run, so it is called at most once and not at all during shutdown.
 */
#include "voxmerin/windows/widget_window.hpp"

#include <cmath>

#include "windows_internal.hpp"

namespace voxmerin::windows {

// Each attempt has its own label, so a retry can be addressed apart from the window it replaces.
// Attempts count from 1, which leaves 0 free to mean no attempt in WidgetLabels.
std::string_view widget_label(int index) {
  switch (index) {
    case 1: return "widget";
    case 2: return "widget-retry";
    case 3: return "widget-opaque";
    default: return "";
  }
}

// Stays empty until finish stores the number of the attempt that succeeded; 2, for example, gives
// "widget-retry".
std::optional<std::string> WidgetLabels::live_label() const {
  const int index = live_attempt.load(std::memory_order_relaxed);
  if (index == 0) return std::nullopt;
  return std::string(widget_label(index));
}

// Non-empty from the start of a build; a failed attempt sets the index back to 0.
std::optional<std::string> WidgetLabels::under_construction_label() const {
  const int index = attempt_under_construction.load(std::memory_order_relaxed);
  if (index == 0) return std::nullopt;
  return std::string(widget_label(index));
}

// ---- position and builder ------------------------------------------------------------------------

LogicalPoint widget_position_in_work_area(const Monitor& monitor, double height) {
  // The work area is in physical pixels and the result in logical units, hence the division by the
  // scale. Example: a work area of 1920 by 1560 at 0,0 with scale 1.5 is 1280 by 1040 logical; a
  // height of 100 gives y = 1040 - 100 - 34 = 906, and x is half of 1280 less the widget width. A
  // taller widget therefore grows upwards.
  const WorkArea& a = monitor.work_area;
  const double s = monitor.scale_factor;
  return {std::round((a.width / s - kWidgetWidth) * 0.5 + a.x / s), std::round(a.height / s + a.y / s - height - 34)};
}

// There are two ways to fail: the query itself returns an error, or it succeeds but finds no
// primary monitor.
Result<LogicalPoint, std::string> widget_position_on_primary_monitor(WindowShell& shell, double height) {
  VOXMERIN_WINDOWS_TRY_ASSIGN(monitor, shell.primary_monitor());
  if (!monitor) return Err(std::string("primary monitor is unavailable"));
  return widget_position_in_work_area(*monitor, height);
}

std::string widget_creation_failure_text(const WidgetCreationError& failure) {
  return "widget." + failure.stage + ": " + failure.source;
}

// The index is published before the build starts, so under_construction_label() already names this
// window while shell.build runs. An error carries the causes in captured along with the shell's
// own message.
Result<void, WidgetCreationError> build_widget_window(WindowShell& shell, WidgetLabels& labels, LogicalPoint point,
                                                      int index, const CauseList& captured) {
  labels.attempt_under_construction.store(static_cast<std::uint8_t>(index), std::memory_order_relaxed);
  WindowBuild build;
  build.label = std::string(widget_label(index));
  build.route = "widget";
  build.width = kWidgetWidth;
  build.height = kWidgetHeight;
  build.position = point;
  build.focusable = false;
  // Attempts 1 and 2 use the same transparent setup. Attempt 3 gives up transparency and paints a
  // solid background instead.
  build.transparent = index != 3;
  build.background = index == 3 ? std::array<std::uint8_t, 4>{9, 9, 11, 255} : std::array<std::uint8_t, 4>{0, 0, 0, 0};
  build.hardware_acceleration = false;
  auto built = shell.build(build);
  if (!built) return Err(WidgetCreationError{"webview_build", built.error(), captured});
  return Ok{};
}

// Each step has its own stage name, which run_attempt later turns back into an AttemptStage, so
// these strings must match the names of that enum.
Result<void, WidgetCreationError> apply_widget_native_styles(WindowShell& shell, std::string_view label,
                                                             const CauseList& captured) {
  auto handle = shell.native_handle(label);
  if (!handle) return Err(WidgetCreationError{"native_handle", handle.error(), captured});
  auto style = shell.read_style(*handle);
  // Clears four bits and sets three of them again, so the net effect is that 0x00040000 is
  // removed, the other three are on and unrelated bits are kept. Example: 0x00040100 becomes
  // 0x080001A0. A failed read skips the write and is passed on as the same kind of error.
  Result<void, std::string> written = style ? shell.write_style(*handle, (*style & ~0x080400A0u) | 0x080000A0u)
                                            : Result<void, std::string>(Err(style.error()));
  if (!written) return Err(WidgetCreationError{"native_styles", written.error(), captured});
  if (auto refreshed = shell.refresh_frame(*handle); !refreshed) {
    return Err(WidgetCreationError{"native_position", refreshed.error(), captured});
  }
  return Ok{};
}

// One capture spans both building and styling, so runtime messages from either end up in the
// outcome. built and failure are independent: a styling error leaves built true with failure set,
// which tells the caller there is a window to destroy.
WidgetHarnessOutcome create_widget_window_with_capture(const WindowDisplay& display, WidgetLabels& labels,
                                                       LogicalPoint point, int index) {
  RuntimeCapture capture(display.shared_core(), "widget_create_runtime_failed",
                         "widget_create_diagnostics_unavailable");
  WidgetHarnessOutcome out;
  auto built = build_widget_window(display.shell(), labels, point, index, capture.result().causes);
  if (!built) {
    out.failure = std::move(built).error();
  } else {
    out.built = true;
    auto styled = apply_widget_native_styles(display.shell(), widget_label(index), capture.result().causes);
    if (!styled) out.failure = std::move(styled).error();
  }
  out.captured = capture.result();
  return out;
}

// ---- report ----------------------------------------------------------------------------------------

std::string limit_detail_text(std::string_view text) {
  // Lengths are counted in code points by skipping UTF-8 continuation bytes, and cut_at is the
  // byte offset where code point number 4081 starts, so a cut can't split a character. Up to 4096
  // code points pass unchanged. Example: 4097 are cut to 4080 plus the 12 of the suffix, 4092 in
  // all, which stays under the limit.
  std::size_t chars = 0;
  std::size_t cut_at = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 4080) cut_at = i;
    ++chars;
  }
  if (chars <= 4096) return std::string(text);
  return std::string(text.substr(0, cut_at)) + "… [обрезано]";
}

// The diagnostic takes its causes from the first failed attempt, even when later ones failed
// differently or one succeeded. Example: a failure followed by a success, with failed false, is
// reported as Recovered and still shows why the first try broke. A version that does not parse
// just leaves the build details unset.
WidgetReport build_widget_report(const std::vector<WidgetAttempt>& attempts, const std::vector<std::string>& details,
                                 std::string_view app_version, bool failed) {
  CauseList causes;
  for (const WidgetAttempt& a : attempts) {
    if (a.result == AttemptResult::Failed) {
      causes = a.causes;
      break;
    }
  }
  Diagnostic diagnostic = new_diagnostic("widget_create", std::move(causes));
  StartupContext context;
  context.attempts = attempts;
  context.outcome =
      failed ? StartupOutcome::Fatal : (attempts.size() > 1 ? StartupOutcome::Recovered : StartupOutcome::Succeeded);
  if (auto build = parse_version_components(app_version)) context.build = std::move(*build);
  diagnostic.startup = std::move(context);
  std::string local;
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (i) local += "\n";
    local += details[i];
  }
  return WidgetReport{std::move(diagnostic), std::move(local)};
}

// ---- the creation run ------------------------------------------------------------------------------

struct WidgetWindows::State {
  // Guards the fields below once the run has started. It is not recursive, so methods that take
  // it, such as finish and continue_after_cleanup, must be called with it released.
  std::mutex mutex;
  std::vector<WidgetAttempt> attempts;
  std::vector<std::string> details;
  // Holds the window position, or a finished failure report when no position could be found.
  std::variant<LogicalPoint, WidgetReport> preflight;
  // The attempt whose failed window is still being waited for, or 0 for none. Continuations
  // compare their own index with it, so a late or repeated one does nothing.
  int pending_index = 0;
  std::optional<NativeHandle> pending_handle;
  // Empty once the run has been finished or dropped. Code that resumes after releasing the mutex
  // has to check it again.
  WidgetStartupCompletion completion;
};

WidgetWindows::WidgetWindows(WindowDisplay display, std::function<void()> clear_audio_stream,
                             std::shared_ptr<WidgetLabels> labels)
    : display_(std::move(display)), clear_audio_stream_(std::move(clear_audio_stream)), labels_(std::move(labels)) {}

namespace {

CauseList causes_for(std::string_view operation, const AnyError& error) {
  return diagnostic_from_error(operation, error).causes;
}

// Stops at kMaxCauses; causes beyond that are dropped, so the ones already present take
// precedence.
void append_causes(CauseList& into, const CauseList& more) {
  for (const Cause& c : more) {
    if (into.size() >= kMaxCauses) break;
    into.push_back(c);
  }
}

}  // namespace

// Without a position no window is attempted: the report is prepared here and delivered through
// finish like any other result.
void WidgetWindows::run_widget_startup(WidgetStartupCompletion completion) {
  auto state = std::make_shared<State>();
  auto position = widget_position_on_primary_monitor(display_.shell(), kWidgetHeight);
  if (position) {
    state->preflight = *position;
  } else {
    const std::string text = limit_detail_text(position.error());
    WidgetReport report = build_widget_report({}, {text}, display_.host().app_version(), true);
    // The report was built from no attempts and so has no causes of its own. The monitor stage
    // goes first, followed by those derived from the shell error.
    CauseList causes{Cause::window(WindowStage::Monitor)};
    append_causes(causes, causes_for("widget_monitor", AnyError(ShellError{position.error()})));
    report.diagnostic.causes = std::move(causes);
    state->preflight = std::move(report);
  }
  state->completion = std::move(completion);
  {
    // Registered before the first attempt, so an exit during creation can already find the run.
    // The reference is weak, and a run that is still alive keeps its place if another starts.
    std::lock_guard lock(registration_mutex_);
    if (!registered_.lock()) registered_ = state;
  }
  if (!position) return finish(state, true, 0);
  run_attempts_from(state, 1);
}

// A plain failure moves straight on to the next index. With clean-up pending the loop simply
// returns: if attempt 1 leaves a live window, continue_after_cleanup later calls this again with
// first = 2. Running out of attempts finishes the run as failed.
void WidgetWindows::run_attempts_from(const std::shared_ptr<State>& state, int first) {
  for (int index = first; index <= static_cast<int>(kWidgetAttempts); ++index) {
    switch (run_attempt(state, index)) {
      case AttemptOutcome::success: return finish(state, false, 0);
      case AttemptOutcome::failed: continue;
      case AttemptOutcome::cleanup_pending:
      case AttemptOutcome::not_pending: return;
    }
  }
  finish(state, true, 0);
}

WidgetWindows::AttemptOutcome WidgetWindows::run_attempt(const std::shared_ptr<State>& state, int index) {
  LogicalPoint position;
  {
    std::lock_guard lock(state->mutex);
    if (!state->completion) return AttemptOutcome::not_pending;
    position = std::get<LogicalPoint>(state->preflight);
  }
  // The mutex is not held while the window is created, so an exit can drop the completion in the
  // meantime. That is why it is checked again afterwards, and why a window built for a closed run
  // is destroyed on the spot.
  WidgetHarnessOutcome outcome = create_widget_window_with_capture(display_, *labels_, position, index);
  const std::string label(widget_label(index));
  {
    std::lock_guard lock(state->mutex);
    if (!state->completion) {
      if (outcome.built) (void)display_.shell().destroy(label);
      return AttemptOutcome::not_pending;
    }
    WidgetAttempt attempt;
    attempt.mode = index == 3 ? WidgetMode::Opaque : WidgetMode::Transparent;
    attempt.capture = capture_state_of(outcome.captured);
    attempt.truncated = outcome.captured.truncated;
    attempt.cleanup = CleanupState::NotNeeded;
    if (outcome.failure) {
      attempt.result = AttemptResult::Failed;
      const auto stage = json::enum_from_name<AttemptStage>(outcome.failure->stage);
      // An unknown stage name, or Ready, falls back to WebviewBuild, so a failed attempt is not
      // recorded as ready.
      attempt.stage = stage && *stage != AttemptStage::Ready ? *stage : AttemptStage::WebviewBuild;
      attempt.causes =
          causes_for("widget_create", AnyError(*outcome.failure, AnyError(ShellError{outcome.failure->source})));
      state->details.push_back(limit_detail_text(std::string(index == 3 ? "Opaque" : "Transparent") + ": " +
                                                 widget_creation_failure_text(*outcome.failure)));
    } else {
      attempt.result = AttemptResult::Succeeded;
      attempt.stage = AttemptStage::Ready;
    }
    // Must happen before any clean-up, because the clean-up steps write their outcome into the
    // last attempt in the list.
    state->attempts.push_back(std::move(attempt));
    for (const std::string& line : outcome.captured.lines) state->details.push_back(line);
  }
  if (!outcome.failure) return AttemptOutcome::success;

  labels_->attempt_under_construction.store(0, std::memory_order_relaxed);
  if (clear_audio_stream_) clear_audio_stream_();
  if (!outcome.built) return AttemptOutcome::failed;

  WindowShell& shell = display_.shell();
  auto handle = shell.native_handle(label);
  const bool alive = handle && shell.native_window_alive(*handle);
  // There is nothing to wait for when the native window is already gone, and no later attempt to
  // hold back after the third. Destruction is requested and the attempt counts as failed right
  // away.
  if (!alive || index == 3) {
    auto destroyed = shell.destroy(label);
    record_cleanup_request(*state, destroyed, alive ? CleanupState::Requested : CleanupState::NoHandle);
    return AttemptOutcome::failed;
  }

  // Waited clean-up: the next attempt starts once the failed window is gone.
  auto signal = std::make_shared<OneShotSignal>();
  (void)shell.watch_destroyed(label, [signal] { signal->raise(); });
  {
    // Set before destroy is requested: the window may vanish at once, and a continuation that
    // finds a different pending index is ignored.
    std::lock_guard lock(state->mutex);
    state->pending_index = index;
    state->pending_handle = *handle;
  }
  WindowTimers& timers = display_.timers();
  const MonotonicTime deadline = timers.now() + std::chrono::seconds(5);
  auto self = shared_from_this();
  // Wakes early if the window reports its destruction, then tries again with force at the
  // five-second deadline. If the early call has already moved the run on, the forced one finds its
  // index no longer pending and does nothing.
  auto timer = timers.spawn("widget-cleanup", [self, state, signal, deadline, index] {
    WindowTimers& t = self->display_.timers();
    if (t.wait(*signal, deadline)) self->schedule_continuation(state, index, false);
    t.sleep_until(deadline);
    self->schedule_continuation(state, index, true);
  });
  record_cleanup_request(*state, shell.destroy(label), CleanupState::Requested);
  // Without the timer nothing would resume the run, so it is continued here with force: the next
  // attempt starts if the window is gone, otherwise the run ends as timed out. That step
  // overwrites cleanup, while cleanup_issue keeps the timer failure.
  if (!timer) {
    bool run = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->pending_index == index && state->completion) {
        state->details.push_back(limit_detail_text("cleanup timer: " + timer.error()));
        WidgetAttempt& last = state->attempts.back();
        last.cleanup = CleanupState::ContinuationFailed;
        last.cleanup_issue = CleanupState::ContinuationFailed;
        append_causes(last.cleanup_causes, causes_for("widget_cleanup_timer", AnyError(OpaqueError{timer.error()})));
        run = true;
      }
    }
    if (run) continue_after_cleanup(state, index, true);
  }
  // Returned even if the run was just continued above. The caller's loop must stop either way,
  // since the continuation now owns the remaining attempts.
  return AttemptOutcome::cleanup_pending;
}

// value is recorded only when the request was accepted; a rejected one is stored as RequestFailed
// with its causes. Neither case ends the wait, which is left to the signal and the deadline.
void WidgetWindows::record_cleanup_request(State& state, const Result<void, std::string>& request, CleanupState value) {
  std::lock_guard lock(state.mutex);
  if (state.attempts.empty()) return;
  WidgetAttempt& last = state.attempts.back();
  if (request) {
    last.cleanup = value;
    return;
  }
  last.cleanup = CleanupState::RequestFailed;
  last.cleanup_issue = CleanupState::RequestFailed;
  last.cleanup_causes = causes_for("widget_cleanup", AnyError(ShellError{request.error()}));
  state.details.push_back(limit_detail_text("cleanup: " + request.error()));
}

// Called from the timer thread, it hands the real work to the shell's queue. If posting fails the
// run can't go on, so it is finished as failed from here, with the index passed along so that a
// run which has moved on in the meantime is left alone.
void WidgetWindows::schedule_continuation(const std::shared_ptr<State>& state, int index, bool forced) {
  {
    std::lock_guard lock(state->mutex);
    if (state->pending_index != index || !state->completion) return;
  }
  auto self = shared_from_this();
  auto posted =
      display_.shell().post([self, state, index, forced] { self->continue_after_cleanup(state, index, forced); });
  if (posted) return;
  {
    std::lock_guard lock(state->mutex);
    if (state->pending_index != index || !state->completion) return;
    state->details.push_back(limit_detail_text("cleanup continuation: " + posted.error()));
    WidgetAttempt& last = state->attempts.back();
    last.cleanup = CleanupState::ContinuationFailed;
    last.cleanup_issue = CleanupState::ContinuationFailed;
    append_causes(last.cleanup_causes, causes_for("widget_cleanup_continuation", AnyError(ShellError{posted.error()})));
  }
  finish(state, true, index);
}

void WidgetWindows::continue_after_cleanup(const std::shared_ptr<State>& state, int index, bool forced) {
  // Declared outside the locked block so that a dropped completion, with whatever it captured, is
  // destroyed after the mutex is released.
  WidgetStartupCompletion dropped;
  bool timed_out = false;
  {
    std::lock_guard lock(state->mutex);
    if (!state->completion || state->pending_index != index) return;
    const bool alive = state->pending_handle && display_.shell().native_window_alive(*state->pending_handle);
    const bool shutting_down = display_.core().shutting_down();
    // An early signal is not proof that the window is gone. If it is still alive, the forced call
    // at the deadline decides.
    if (!forced && !shutting_down && alive) return;
    state->pending_index = 0;
    state->pending_handle.reset();
    if (shutting_down) {
      dropped = std::move(state->completion);
      state->completion = nullptr;
    } else if (alive) {
      // A window that outlives the deadline ends the whole run: no further attempt is made beside
      // it. If it is gone, the next index starts.
      state->attempts.back().cleanup = CleanupState::Timeout;
      timed_out = true;
    } else {
      state->attempts.back().cleanup = CleanupState::Destroyed;
    }
  }
  if (dropped) return;
  if (timed_out) return finish(state, true, 0);
  run_attempts_from(state, index + 1);
}

// An expected_index of 0 closes the run unconditionally; any other value does so only while that
// attempt is still pending. During shutdown the completion is removed but not called.
void WidgetWindows::finish(const std::shared_ptr<State>& state, bool failed, int expected_index) {
  WidgetStartupCompletion completion;
  WidgetReport report;
  {
    std::lock_guard lock(state->mutex);
    if (expected_index != 0 && (expected_index != state->pending_index || !state->completion)) return;
    state->pending_index = 0;
    state->pending_handle.reset();
    const bool shutting_down = display_.core().shutting_down();
    completion = std::move(state->completion);
    state->completion = nullptr;
    if (!completion || shutting_down) return;
    // Attempts run in order from 1 and each adds one record, so the list size is the number of the
    // one that succeeded: a failure and then a success gives 2. It is stored before the completion
    // runs, so the callback can already use live_label().
    if (!failed)
      labels_->live_attempt.store(static_cast<std::uint8_t>(state->attempts.size()), std::memory_order_relaxed);
    if (auto* point = std::get_if<LogicalPoint>(&state->preflight)) {
      (void)point;
      report = build_widget_report(state->attempts, state->details, display_.host().app_version(), failed);
    } else {
      report = std::get<WidgetReport>(state->preflight);
    }
  }
  // Called without the mutex, so the callback may take its time or call back into this class.
  completion(failed, std::move(report));
}

// Drops the completion without calling it, which makes later continuations of the run return
// early. Destruction order matters here: the lock goes first, then the completion, and the state
// that owns the mutex last.
void WidgetWindows::release_widget_startup_on_exit() {
  std::shared_ptr<State> state;
  {
    std::lock_guard lock(registration_mutex_);
    state = registered_.lock();
  }
  if (!state) return;
  WidgetStartupCompletion dropped;
  std::lock_guard lock(state->mutex);
  dropped = std::move(state->completion);
  state->completion = nullptr;
  state->pending_index = 0;
  state->pending_handle.reset();
}

}  // namespace voxmerin::windows
