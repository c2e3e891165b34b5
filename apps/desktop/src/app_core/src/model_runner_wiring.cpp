/*
 * Starts the model runner worker for the program and wraps it in the control interface that the
 * core works with. Diagnostics from the worker are captured as error events and logged with the id
 * of that capture. Shutdown takes two calls: the request stores a waiter, and the later cleanup
 * consumes it. Recognition code gets the underlying worker back from the same wrapper through a
 * downcast.
 */
#include "wiring.hpp"

#include <mutex>
#include <optional>

#include "app.hpp"
#include "voxmerin/common/version_info.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostics/crash_reporting.hpp"

namespace voxmerin::app_core {

namespace {

class AppModelRunnerHost final : public model_runner::ModelRunnerHost {
 public:
  explicit AppModelRunnerHost(AppLogHandle log) : log_(std::move(log)) {}
  std::optional<std::string> report_diagnostic(std::string_view event, std::string_view message,
                                               const Diagnostic& diagnostic) override {
    // Captured first, because the log line below carries the id, which may be absent.
    std::optional<std::string> event_id = capture_diagnostic_event(diagnostic, ReportLevel::error);
    log_error_event_with_report_id(log_, event, message, event_id);
    return event_id;
  }

 private:
  AppLogHandle log_;
};

// The core's seam over the worker: the two halves of the exit shutdown keep
// their waiter in between.
class AppModelRunnerWorker final : public core::ModelRunnerControl {
 public:
  explicit AppModelRunnerWorker(std::shared_ptr<model_runner::ModelRunnerWorker> worker) : worker_(std::move(worker)) {}

  Result<Receiver<core::ModelRunnerFailure>, core::ModelRunnerControlError> take_failure_receiver() override {
    return model_runner::take_model_runner_failure_receiver(*worker_);
  }
  void request_shutdown(const core::ShutdownBudget& budget, core::ShutdownIssueLog&) override {
    // The request runs before the lock is taken, so the mutex guards just the handover. A second
    // request replaces a waiter that was not yet awaited.
    auto waiter = model_runner::request_model_runner_worker_shutdown(*worker_, budget);
    std::lock_guard lock(mutex_);
    waiter_.emplace(std::move(waiter));
  }
  void await_cleanup(const core::ShutdownBudget&, core::ShutdownIssueLog& issues) override {
    std::optional<model_runner::ModelRunnerShutdownWaiter> waiter;
    {
      std::lock_guard lock(mutex_);
      // Swapping empties the member, so the wait runs without the mutex, and a call with no
      // request before it finds nothing and returns.
      waiter.swap(waiter_);
    }
    if (waiter) model_runner::await_model_runner_worker_cleanup(std::move(*waiter), issues);
  }
  Result<void, core::ModelRunnerControlError> stop_for_update(std::chrono::milliseconds timeout) override {
    // The timeout becomes a fixed deadline counted from this call: 5000 ms means five seconds from
    // now.
    return model_runner::stop_model_runner_for_update(*worker_, std::chrono::steady_clock::now() + timeout);
  }
  // The handle the recognition requests go through (dictation, file transcription).
  const std::shared_ptr<model_runner::ModelRunnerWorker>& requests() const { return worker_; }

 private:
  std::shared_ptr<model_runner::ModelRunnerWorker> worker_;
  std::mutex mutex_;
  std::optional<model_runner::ModelRunnerShutdownWaiter> waiter_;
};

}  // namespace

// Gives null for a null control and for a control of another type, so callers have to check the
// result.
std::shared_ptr<model_runner::ModelRunnerWorker> model_runner_requests(
    const std::shared_ptr<core::ModelRunnerControl>& worker) {
  auto program = std::dynamic_pointer_cast<AppModelRunnerWorker>(worker);
  return program ? program->requests() : nullptr;
}

Result<std::shared_ptr<core::ModelRunnerControl>, std::string> start_app_model_runner_worker(App& app) {
  auto worker = model_runner::start_model_runner_worker(
      app.core_services(), std::make_shared<AppModelRunnerHost>(app.log()), build_version());
  VOXMERIN_TRY(worker);
  return std::shared_ptr<core::ModelRunnerControl>(std::make_shared<AppModelRunnerWorker>(std::move(*worker)));
}

}  // namespace voxmerin::app_core
