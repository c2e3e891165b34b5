/*
 * Joins the key output to the running application: one handle is made on first use, held in the
 * app's registry and given to later callers. The handle asks the registry for the session's lock
 * state, and its failures come back through a reporter that reduces a KeyOutputError to the fields
 * the app's clipboard reports take. The lock reader and the reporter both keep a plain reference
 * to the App, so the App has to outlive them.
 */
#include "voxmerin/text_delivery/app_key_output.hpp"

#include "voxmerin/app_core/session_events.hpp"

namespace voxmerin::text_delivery {

namespace {

class AppSessionLock final : public platform::SessionLockState {
 public:
  explicit AppSessionLock(app_core::App& app) : app_(app) {}
  bool is_locked() const override {
    // Looked up at each call instead of being kept, so session events registered after the key
    // output was made still count.
    auto session = app_.registry().get<app_core::SessionEvents>();
    return session && session->lock_state() && session->lock_state()->is_locked();
  }

 private:
  app_core::App& app_;
};

app_core::ClipboardOutcomeReport clipboard_outcome_report(const KeyOutputError& error) {
  app_core::ClipboardOutcomeReport report;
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

std::shared_ptr<KeyOutputHandle> program_key_output(app_core::App& app) {
  if (auto held = app.registry().get<ProgramKeyOutput>()) return held->handle;
  auto made = std::make_shared<ProgramKeyOutput>(ProgramKeyOutput{new_key_output_handle(
      new_reporting_key_output(app_clipboard_outcome_reporter(app, app_core::ClipboardReporter::main_key_output),
                               default_key_output_platform(std::make_shared<AppSessionLock>(app))))});
  // Two first users at once: the one registered first is kept.
  if (!app.registry().manage(made)) return app.registry().get<ProgramKeyOutput>()->handle;
  return made->handle;
}

OutcomeReporter app_clipboard_outcome_reporter(app_core::App& app, app_core::ClipboardReporter reporter) {
  return [&app, reporter](KeyOutputError error) {
    app.report_clipboard_operation_outcome(reporter, clipboard_outcome_report(error));
  };
}

}  // namespace voxmerin::text_delivery
