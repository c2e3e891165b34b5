/*
 * Starts the file transcription worker on the App's data store, core services and model runner,
 * and wraps it in an adapter that serves the core worker interface. When the worker reports the
 * end of a batch, the callback set here chooses between a sound and a notice by the focus of the
 * main window. The callback holds the App by reference and the program's state only weakly.
 */
#include "wiring.hpp"

#include "app.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/shell/shell.hpp"
#include "voxmerin/file_transcription/file_worker.hpp"

namespace voxmerin::app_core {

namespace {

using file_transcription::FileTranscriptionWorker;

// Forwards each call unchanged to the shared worker, so results, timeouts and errors are those of
// the worker. The shared pointer keeps the worker alive as long as the adapter is.
class AppFileProcessingWorker final : public core::FileProcessingWorker {
 public:
  explicit AppFileProcessingWorker(std::shared_ptr<FileTranscriptionWorker> worker) : worker_(std::move(worker)) {}
  Result<void, core::FileWorkerError> wake() override { return worker_->wake(); }
  Result<FilesSnapshot, core::FileWorkerError> clear_queue() override { return worker_->clear_queue(); }
  Result<std::optional<FilesSnapshot>, core::FileWorkerError> cancel_task(std::string_view task_id) override {
    return worker_->cancel_task(task_id);
  }
  Result<void, core::FileWorkerError> stop_for_update(std::chrono::milliseconds timeout) override {
    return worker_->stop_for_update(timeout);
  }
  Result<void, core::FileWorkerError> recover_interrupted_tasks() override {
    return worker_->recover_interrupted_tasks();
  }
  void set_shutdown_deadline(const core::ShutdownBudget& budget) override { worker_->set_shutdown_deadline(budget); }
  void join(const core::ShutdownBudget& budget, core::ShutdownIssueLog& issues) override {
    worker_->join(budget, issues);
  }

 private:
  std::shared_ptr<FileTranscriptionWorker> worker_;
};

// The end of a batch: a beep when the main window has the focus (and
// notification sounds are on), the summary notice otherwise; nothing once
// the program's state is gone.
void give_file_batch_feedback(App& app, const std::weak_ptr<AppState>& state, std::uint32_t completed,
                              std::uint32_t failed) {
  std::shared_ptr<core::DesktopWindows> windows = app.windows();
  Shell* shell = app.shell();
  // The weak pointer is only tested, never locked: a late batch end does not prolong the life of
  // the state.
  if (state.expired() || !windows) return;
  // Stays false without a shell or a "main" window, so the summary is then shown as a notice.
  bool focused = false;
  if (shell && shell->has_window("main")) {
    auto window = shell->window_state("main");
    // When the focus cannot be read, an error notice with a hint where to find the result takes
    // the place of both the sound and the summary.
    if (!window) {
      AppError error = core::unexpected_app_error_from_message(
          *app.core_services(), "file_batch_window_focus_query_failed", window.error(), "file_batch_feedback_failed",
          "Распознавание файлов завершено, но не удалось показать итог.");
      error = app_error_with_recovery(std::move(error), "Откройте раздел «Аудио и видео», чтобы посмотреть результат.");
      core::Notice item;
      item.message = error.message;
      item.error = std::move(error);
      item.display_seconds = 7;
      item.severity = NotificationSeverity::Error;
      app.core_services()->notify(item);
      return;
    }
    focused = window->focused;
  }
  // With the focus on the main window no notice is shown, even when the sound is off or the store
  // is missing; the return covers these cases too.
  if (focused) {
    auto store = app.data_store();
    if (store && desktop_data_store_settings(*store).playNotificationSounds) windows->play_information_sound();
    return;
  }
  // The counts decide both the text and whether the notice is a warning or plain information.
  auto summary = file_transcription::file_batch_summary(completed, failed);
  core::Notice item;
  item.message = summary.message;
  item.display_seconds = 7;
  item.severity = summary.warning ? NotificationSeverity::Warning : NotificationSeverity::Info;
  (void)windows->show_notification(item);
}

}  // namespace

Result<std::shared_ptr<core::FileProcessingWorker>, std::string> start_app_file_processing_worker(
    App& app, const std::shared_ptr<AppState>& state) {
  file_transcription::FileWorkerDeps deps;
  deps.store = app.data_store();
  deps.core = app.core_services();
  // Without a state the runner keeps its default value, and the weak pointer below is empty, so
  // batch feedback then ends at its first test.
  if (state) deps.runner = model_runner_requests(state->model_runner());
  // The App outlives the worker: its shutdown joins the worker's thread.
  deps.batch_feedback = [&app, weak = std::weak_ptr<AppState>(state)](std::uint32_t completed, std::uint32_t failed) {
    give_file_batch_feedback(app, weak, completed, failed);
  };
  // A failed start returns its error from here, before an adapter is made.
  auto started = VOXMERIN_TRY(file_transcription::start_file_processing_worker(std::move(deps)));
  return std::shared_ptr<core::FileProcessingWorker>(std::make_shared<AppFileProcessingWorker>(std::move(started)));
}

}  // namespace voxmerin::app_core
