// The running program's key output and its clipboard reports.

#include "session_events.hpp"
#include "wiring.hpp"

namespace voxmerin::app_core {

namespace {

// Looks the session events up at each call instead of holding them, so the key output may be made
// before the hotkey runtime registers them. Without a session or its lock state the answer is
// unlocked.
class AppSessionLock final : public platform::SessionLockState {
 public:
  explicit AppSessionLock(App& app) : app_(app) {}
  bool is_locked() const override {
    auto session = app_.registry().get<SessionEvents>();
    return session && session->lock_state() && session->lock_state()->is_locked();
  }

 private:
  App& app_;
};

// Reduces the error to what the report needs. The clipboard outcome is set only when the error
// carries one; the two flags come from comparing the failure kinds.
ClipboardOutcomeReport clipboard_outcome_report(const KeyOutputError& error) {
  ClipboardOutcomeReport report;
  report.prepared_content_expired = error.worker_failure == ClipboardWorkerFailure::deadline_expired;
  if (error.clipboard) report.clipboard = error.clipboard->outcome;
  report.restore_failed = error.kind == KeyOutputErrorKind::clipboard_restore_failed;
  return report;
}

// The managed state that holds the shared key output.
struct ProgramKeyOutput {
  std::shared_ptr<KeyOutputHandle> handle;
};

}  // namespace

std::shared_ptr<KeyOutputHandle> program_key_output(App& app) {
  // Later callers get the handle made by the first one, so they share one key output.
  if (auto held = app.registry().get<ProgramKeyOutput>()) return held->handle;
  auto made = std::make_shared<ProgramKeyOutput>(ProgramKeyOutput{new_key_output_handle(
      new_reporting_key_output(app_clipboard_outcome_reporter(app, ClipboardReporter::main_key_output),
                               default_key_output_platform(std::make_shared<AppSessionLock>(app))))});
  // Two first users at once: the one registered first is kept.
  if (!app.registry().manage(made)) return app.registry().get<ProgramKeyOutput>()->handle;
  return made->handle;
}

// The deadline can only get shorter: with 5 s left the hand-over gets 2 s, with 1 s left it keeps
// that 1 s.
void hand_over_program_clipboard(App& app, MonotonicTime deadline, core::ShutdownIssueLog& issues) {
  // A clipboard manager answers within a second unless it is stuck.
  deadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  platform::ClipboardHandOver outcome = platform::ClipboardHandOver::not_owned;
  // Asks the registry directly, since program_key_output() would create a key output just to close
  // it. If none was ever made, the clipboard is handed over without one.
  if (auto held = app.registry().get<ProgramKeyOutput>()) {
    outcome = key_output_close(*held->handle, deadline);
  } else {
    outcome = platform::hand_clipboard_to_manager(deadline);
  }
  (void)log_info_event(app.log(), "clipboard_handed_over",
                       "outcome=" + std::string(platform::clipboard_hand_over_name(outcome)));
  // Only a timeout and a refusal become shutdown issues; the other outcomes leave just the log
  // line above.
  if (outcome == platform::ClipboardHandOver::timed_out) {
    issues.record("clipboard", core::ShutdownComponentOutcome::timeout,
                  "clipboard manager did not answer before the shutdown deadline");
  } else if (outcome == platform::ClipboardHandOver::refused) {
    issues.record("clipboard", core::ShutdownComponentOutcome::error, "clipboard manager refused the clipboard");
  }
}

// The reporter keeps a reference to the App, so the App must outlive whatever holds the reporter.
OutcomeReporter app_clipboard_outcome_reporter(App& app, ClipboardReporter reporter) {
  return [&app, reporter](KeyOutputError error) {
    app.report_clipboard_operation_outcome(reporter, clipboard_outcome_report(error));
  };
}

}  // namespace voxmerin::app_core
