#include "voxmerin/recording/repeat_last_dictation.hpp"

#include "voxmerin/common/release_guard.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/desktop_data/history.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/recording/recording_host.hpp"
#include "voxmerin/text_delivery/text_delivery.hpp"

namespace voxmerin::recording {

namespace {

constexpr std::string_view kFailed = "repeat_last_dictation_failed";
constexpr std::string_view kUnavailable = "repeat_last_dictation_unavailable";
constexpr const char* kWaitForInsertion = "Дождитесь завершения текущей вставки.";

// A failure given as text: reported, then shown with its Diagnostic.
void report_repeat_failure(core::CoreServices& core, const std::string& detail, std::string_view message) {
  auto event_id = core.report_failure(kFailed, detail);
  core.notify_error(app_error_with_diagnostic(unexpected_app_error(kFailed, message, std::move(event_id)),
                                              diagnostic_from_message(kFailed, detail)));
}

void refuse(core::CoreServices& core, const char* message) {
  core.notify_error(expected_app_error(kUnavailable, message));
}

}  // namespace

struct RepeatLastDictation::Shared {
  explicit Shared(RepeatLastDictationDeps d) : deps(std::move(d)) {}

  // The worker's body: the last dictation inserted again, a failed one then
  // marked inserted. `cancel` (and the program's stop) ends a delivery that
  // waits for released keys; a body that begins after either returns at once.
  void run(const CancelToken& cancel) {
    core::CoreServices& core = *deps.core;
    if (cancel.is_requested() || core.shutting_down()) return;
    const std::optional<LastDictation> last = desktop_data_store_last_dictation(*deps.store);
    const DesktopSettings settings = desktop_data_store_settings(*deps.store);
    if (!last) {
      refuse(core, "Пока нет диктовки, которую можно повторить.");
      return;
    }
    if (!last->text.empty()) {
      auto key_output = deps.key_output();
      auto delivered = text_delivery::deliver_text_insertion(
          core, *key_output, last->text, text_delivery::text_delivery_options_from_settings(settings), cancel,
          &hotkey_released);
      if (!delivered) return;  // told by the delivery, or called off
    }
    if (last->status == LastDictationStatus::InsertionFailed) {
      auto claimed = desktop_data_store_claim_failed_dictation(*deps.store, last->id);
      if (!claimed) {
        report_repeat_failure(core, claimed.error().display(), "Не удалось повторить диктовку.");
        return;
      }
      if (!*claimed) {
        report_repeat_failure(core, "latest dictation changed", "Не удалось повторить диктовку.");
        return;
      }
    }
    core::emit_desktop_home_changed(core);
  }

  RepeatLastDictationDeps deps;
  std::atomic<bool> busy{false};
  std::atomic<bool> hotkey_released{false};
};

RepeatLastDictation::RepeatLastDictation(RepeatLastDictationDeps deps)
    : shared_(std::make_shared<Shared>(std::move(deps))) {}

RepeatLastDictation::~RepeatLastDictation() {
  call_off();
  std::optional<NamedThread> worker;
  {
    std::lock_guard lock(mutex_);
    worker = std::move(worker_);
  }
  if (worker && worker->joinable()) (void)worker->join();
}

void RepeatLastDictation::press() {
  core::CoreServices& core = *shared_->deps.core;
  std::optional<NamedThread> finished;
  {
    std::lock_guard lock(mutex_);
    // A worker that has given its claim back is only ending: it is joined below.
    if (worker_ && worker_->joinable() && !worker_->is_finished() && shared_->busy.load()) {
      refuse(core, kWaitForInsertion);
      return;
    }
    finished = std::move(worker_);
    worker_.reset();
  }
  if (finished && finished->joinable() && finished->join().outcome == JoinOutcome::panicked) {
    report_repeat_failure(core, "repeat worker panicked", "Не удалось повторить диктовку.");
  }
  if (shared_->busy.exchange(true)) {
    refuse(core, kWaitForInsertion);
    return;
  }
  shared_->hotkey_released.store(false);
  const CancelToken cancel;
  {
    std::lock_guard lock(mutex_);
    cancel_ = cancel;
  }
  std::shared_ptr<DictationRecordState> dictation = shared_->deps.host->dictation();
  if (!dictation || !dictation->try_claim_idle_dictation()) {
    shared_->busy.store(false);
    refuse(core, "Завершите диктовку и попробуйте ещё раз.");
    return;
  }
  // The worker owns the claim from here on: it gives it back when its body
  // ends (returned, failed or called off). A worker that does not start
  // leaves it here, given back once the failure is shown, so that the next
  // press finds the notice already there.
  auto claim = std::make_shared<ReleaseGuard>([dictation, shared = shared_] {
    dictation->release_text_output_slot();
    shared->busy.store(false);
  });
  std::function<void()> body = [shared = shared_, claim, cancel] {
    const ReleaseGuard held = std::move(*claim);
    shared->run(cancel);
  };
  std::string name = "voxmerin-repeat-last-dictation";
  auto worker = shared_->deps.spawn ? shared_->deps.spawn(std::move(name), std::move(body))
                                    : NamedThread::spawn(std::move(name), std::move(body));
  if (!worker) {
    report_repeat_failure(core, worker.error(), "Не удалось запустить повтор диктовки.");
    return;
  }
  std::lock_guard lock(mutex_);
  worker_ = std::move(*worker);
}

void RepeatLastDictation::release() { shared_->hotkey_released.store(true); }

void RepeatLastDictation::call_off() {
  {
    std::lock_guard lock(mutex_);
    cancel_.request();
  }
  shared_->hotkey_released.store(true);
}

void RepeatLastDictation::join(const core::ShutdownBudget& budget, core::ShutdownIssueLog& issues) {
  call_off();
  std::optional<NamedThread> worker;
  {
    std::lock_guard lock(mutex_);
    worker = std::move(worker_);
    worker_.reset();
  }
  core::join_thread_with_deadline(worker, "repeat_last_dictation", budget, issues);
}

}  // namespace voxmerin::recording
