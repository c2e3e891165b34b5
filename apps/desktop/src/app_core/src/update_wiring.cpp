// The update service of the App: the update backend over the App's shell,
// state and settings, and the update commands.

#include <unistd.h>

#include <cstdlib>
#include <list>

#include "app_impl.hpp"
#include "voxmerin/app_core/update_service.hpp"
#include "voxmerin/app_update/backend.hpp"
#include "voxmerin/app_update/failure.hpp"
#include "voxmerin/app_update/messages.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/common/version_info.hpp"

namespace voxmerin::app_core {

namespace au = voxmerin::app_update;

std::string update_notice_message(bool required, bool ready) {
  if (required && ready) return "Обязательное обновление готово. Установите его, чтобы продолжить диктовку.";
  if (required) return "Требуется обновить Voxmerin, чтобы продолжить диктовку.";
  if (ready) return "Обновление скачано и готово к установке.";
  return "Доступно обновление Voxmerin.";
}

namespace {

constexpr std::string_view kUpdateChangedEvent = "desktop-update-changed";

class AppUpdateHost final : public au::UpdateBackendHost {
 public:
  explicit AppUpdateHost(App& app) : app_(app) {}

  const AppLogHandle* log() override { return &app_.log(); }

  Result<void, std::string> emit_update_changed(const std::string& payload) override {
    if (app_.shell() == nullptr) return Ok{};
    if (!app_.shell()->emit(std::string(kUpdateChangedEvent), payload)) {
      return Err(std::string("the shell could not deliver desktop-update-changed"));
    }
    return Ok{};
  }

  void report_failure(std::string_view operation, std::string_view detail) override {
    if (const auto& core = app_.core_services()) (void)core->report_failure(operation, detail);
  }

  void set_recording_gate(bool closed) override {
    auto state = app_.app_state();
    if (!state) return;
    bool changed = false;
    {
      auto lock = state->lock();
      DictationRecord& record = state->record();
      if (record.update_gate_closed != closed) {
        record.update_gate_closed = closed;
        bump_revision(record);
        changed = true;
      }
    }
    if (changed) state->notify_recording_state_changed();
  }

  bool auto_download_enabled() override {
    auto store = app_.data_store();
    return store && desktop_data_store_settings(*store).autoDownloadUpdate;
  }
  bool preview_updates_enabled() override {
    auto store = app_.data_store();
    return store && store->read([](const DesktopDataFile& file) { return file.previewUpdatesEnabled; });
  }
  Result<bool, std::string> toggle_preview_updates() override {
    auto store = app_.data_store();
    if (!store) return Err(std::string("the desktop data store is not available"));
    auto saved = store->transact([](DesktopDataFile& file) {
      file.previewUpdatesEnabled = !file.previewUpdatesEnabled;
      return file.previewUpdatesEnabled;
    });
    if (!saved) return Err(saved.error().display());
    return *saved;
  }

  void show_update_notice(const std::string& version, bool ready, bool required) override {
    {
      std::lock_guard lock(notice_mutex_);
      if (notice_ && notice_->first == version && notice_->second == ready) return;  // already shown
      notice_ = std::make_pair(version, ready);
    }
    auto state = app_.app_state();
    if (!state) return;
    NotificationItem item;
    item.message = update_notice_message(required, ready);
    item.action = NotificationAction{NotificationActionKind::openAppUpdate, version};
    item.persistent = true;
    item.severity = required ? NotificationSeverity::Warning : NotificationSeverity::Info;
    state->show_desktop_notification(item);
  }
  void withdraw_update_notice() override {
    std::lock_guard lock(notice_mutex_);
    notice_.reset();
  }

  Result<void, std::string> prepare_install(std::chrono::milliseconds budget) override {
    auto state = app_.app_state();
    if (!state) return Err(std::string("the application state is not available"));
    const auto deadline = std::chrono::steady_clock::now() + budget;
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    if (auto files = state->stop_file_processing_for_update(left()); !files) return Err("stop file transcription: " + files.error());
    if (auto quiet = state->quiesce_desktop_work_for_update(left()); !quiet) return Err(std::move(quiet).error());
    return Ok{};
  }
  void resume_after_failed_install() override {
    if (auto state = app_.app_state()) (void)state->resume_file_processing_after_update();
  }
  std::vector<std::string> startup_arguments() override {
    const auto& args = app_.args();
    if (args.empty()) return {};
    return {args.begin() + 1, args.end()};
  }
  void exit_after_install() override {
    end_app_log_capture(app_.log());
    std::fflush(nullptr);
    ::_exit(0);
  }

 private:
  App& app_;
  std::mutex notice_mutex_;
  std::optional<std::pair<std::string, bool>> notice_;
};

class DesktopUpdateService final : public AppUpdateService {
 public:
  explicit DesktopUpdateService(std::shared_ptr<au::UpdateBackend> backend) : backend_(std::move(backend)) {}

  void spawn_update_task() override { spawn_check(au::UpdateCheckTrigger::Startup); }
  void stop() override {
    std::list<NamedThread> tasks;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      tasks.swap(tasks_);
    }
    // A check in the middle of a request is not waited for beyond a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (auto& task : tasks) (void)task.join_or_detach(deadline);
  }
  bool installing() const override { return backend_->installing(); }

  const std::shared_ptr<au::UpdateBackend>& backend() const { return backend_; }
  std::atomic<bool> dialog_open{false};

  // A check whose result is dropped, on a thread of its own.
  void spawn_check(au::UpdateCheckTrigger trigger) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    tasks_.remove_if([](const NamedThread& t) { return t.is_finished(); });
    auto backend = backend_;
    auto thread = NamedThread::spawn("voxmerin-update-check", [backend, trigger] { (void)backend->check(trigger); });
    if (thread) tasks_.push_back(std::move(thread).value());
  }

 private:
  std::shared_ptr<au::UpdateBackend> backend_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::list<NamedThread> tasks_;
};

Result<std::shared_ptr<DesktopUpdateService>, std::string> update_service_of(CommandCall& call) {
  auto service = call.state<AppUpdateService>("state");
  if (!service) return Err(std::move(service).error());
  auto desktop = std::dynamic_pointer_cast<DesktopUpdateService>(*service);
  if (!desktop) return Err(std::string("state not managed for field `state` on command `") + std::string(call.command) + "`");
  return desktop;
}

AppError command_failure(CommandCall& call, au::UpdateOperation operation, std::string_view code, std::string_view text) {
  auto state = call.registry.get<AppState>();
  if (state) return au::app_error_for_update_command(state->log(), operation, code, text);
  return au::app_error_for_update_step_unreported(
      operation, au::update_failure_from_text(au::failure_kind(UpdateFailureVariant::Internal), text));
}

// One operation of the backend, with the failure codes of its command.
CommandReply run_update_command(CommandCall& call, au::UpdateOperation operation, std::string_view task_code,
                                std::string_view command_code,
                                const std::function<Result<au::AppUpdateSnapshot, std::string>(au::UpdateBackend&)>& op) {
  auto service = update_service_of(call);
  if (!service) return CommandReply::refusal(service.error());
  auto backend = (*service)->backend();
  try {
    auto result = op(*backend);
    if (!result) return CommandReply::error(command_failure(call, operation, command_code, result.error()));
    return CommandReply::value(au::serialize_app_update_snapshot(*result));
  } catch (const std::exception& e) {
    return CommandReply::error(command_failure(call, operation, task_code, std::string("update task failed: ") + e.what()));
  }
}

}  // namespace

Result<std::shared_ptr<AppUpdateService>, std::string> make_app_update_service(App& app,
                                                                               const std::filesystem::path& cache_root) {
  auto sources = au::update_sources_from_config();
  if (!sources) return Err(std::move(sources).error());
  au::UpdateBackendOptions options;
  options.sources = std::move(sources).value();
  options.cache_root = cache_root;
  options.current_version = build_version();
  options.network = au::UpdateNetwork::from_environment();
  auto backend = std::make_shared<au::UpdateBackend>(std::move(options), std::make_shared<AppUpdateHost>(app));
  return std::shared_ptr<AppUpdateService>(std::make_shared<DesktopUpdateService>(std::move(backend)));
}

void register_update_commands(CommandDispatcher& dispatcher) {
  using au::UpdateOperation;
  dispatcher.set_handler("desktop_get_update", [](CommandCall& call) -> CommandReply {
    auto service = update_service_of(call);
    if (!service) return CommandReply::refusal(service.error());
    return CommandReply::value(au::serialize_app_update_snapshot((*service)->backend()->snapshot()));
  });
  dispatcher.set_handler("desktop_set_update_dialog_open", [](CommandCall& call) -> CommandReply {
    auto open = call.args.required<bool>("open");
    if (!open) return CommandReply::refusal(open.error());
    auto service = update_service_of(call);
    if (!service) return CommandReply::refusal(service.error());
    (*service)->dialog_open = *open;
    return CommandReply::null();
  });
  dispatcher.set_handler("desktop_check_for_update", [](CommandCall& call) {
    return run_update_command(call, UpdateOperation::Check, "update_check_task_failed", "update_check_command_failed",
                              [](au::UpdateBackend& b) { return b.check(au::UpdateCheckTrigger::Manual); });
  });
  dispatcher.set_handler("desktop_download_update", [](CommandCall& call) {
    return run_update_command(call, UpdateOperation::Download, "update_download_task_failed",
                              "update_download_command_failed", [](au::UpdateBackend& b) { return b.download(); });
  });
  dispatcher.set_handler("desktop_install_update", [](CommandCall& call) {
    return run_update_command(call, UpdateOperation::Install, "update_install_task_failed",
                              "update_install_command_failed", [](au::UpdateBackend& b) { return b.install(); });
  });
  dispatcher.set_handler("desktop_toggle_preview_updates", [](CommandCall& call) -> CommandReply {
    auto service = update_service_of(call);
    if (!service) return CommandReply::refusal(service.error());
    try {
      auto switched = (*service)->backend()->switch_channel();
      if (!switched) {
        return CommandReply::error(command_failure(call, UpdateOperation::Check, "update_channel_switch_failed", switched.error()));
      }
      (*service)->spawn_check(au::UpdateCheckTrigger::Manual);
      return CommandReply::value(*switched ? "true" : "false");
    } catch (const std::exception& e) {
      return CommandReply::error(command_failure(call, UpdateOperation::Check, "update_channel_task_failed",
                                                 std::string("update task failed: ") + e.what()));
    }
  });
}

}  // namespace voxmerin::app_core
