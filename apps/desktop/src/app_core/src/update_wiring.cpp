// The update service of the App: the update backend over the App's shell,
// state and settings, and the update commands.

#include <unistd.h>

#include <cstdlib>

#include "app_impl.hpp"
#include "voxmerin/frontend_contract/event_table.hpp"
#include "wiring.hpp"
#include "voxmerin/app_update/backend.hpp"
#include "voxmerin/app_update/messages.hpp"
#include "voxmerin/common/version_info.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/windows/desktop_windows.hpp"

namespace voxmerin::app_core {

namespace au = voxmerin::app_update;

namespace {

// Adapter through which the update backend reaches the program. Shell, state, data store and
// windows are looked up in the App at each call instead of being kept, and each method decides
// what their absence means: success, a default, or an error text. The App is held by reference, so
// it must outlive this host and the backend that owns it.
class AppUpdateHost final : public au::UpdateBackendHost {
 public:
  explicit AppUpdateHost(App& app) : app_(app) {}

  const AppLogHandle* log() override { return &app_.log(); }

  // Without a shell there is nobody to tell, which counts as success; an error comes back when a
  // shell exists and refuses the event.
  Result<void, std::string> emit_update_changed(const std::string& payload) override {
    if (app_.shell() == nullptr) return Ok{};
    if (!app_.shell()->emit(std::string(frontend_contract::events::update_changed), payload)) {
      return Err(std::string("the shell could not deliver desktop-update-changed"));
    }
    return Ok{};
  }

  // Dropped silently while the core services do not exist. What their report_failure returns is
  // discarded, because this interface has no way to pass it on.
  void report_failure(std::string_view operation, std::string_view detail) override {
    if (const auto& core = app_.core_services()) (void)core->report_failure(operation, detail);
  }

  // Every publication sets the gate; the dictation record acts only when it
  // changes (an installation stops a recording that runs, for the update; a
  // required update lets it end as usual).
  void set_recording_gate(bool required, bool installing) override {
    // Installing outranks required: with both flags true the gate becomes installing, with
    // required alone it becomes required, and with neither it is open.
    set_recording_gate(installing ? core::RecordingUpdateGate::installing
                       : required ? core::RecordingUpdateGate::required
                                  : core::RecordingUpdateGate::open);
  }
  // Shared by the flag version above and by prepare_install. With a recording runtime the gate
  // goes through it; without one the dictation record is set directly, and this method must then
  // send the change notification itself. Without an application state nothing happens.
  void set_recording_gate(core::RecordingUpdateGate gate) {
    auto state = app_.app_state();
    if (!state) return;
    if (const auto& recording = app_.recording()) {
      recording->set_recording_update_gate(gate);
      return;
    }
    recording::DictationRecordState& dictation = state->dictation();
    // Setting the same gate again sends no notification, so repeated publications of an unchanged
    // state do not stir the observers of the record.
    if (dictation.set_recording_update_gate(gate).gate_changed) dictation.notify_changed();
  }

  // A missing data store reads as false, so no download counts as permitted before the settings
  // can be read.
  bool auto_download_enabled() override {
    auto store = app_.data_store();
    return store && desktop_data_store_settings(*store).autoDownloadUpdate;
  }
  bool preview_updates_enabled() override {
    auto store = app_.data_store();
    return store && store->read([](const DesktopDataFile& file) { return file.previewUpdatesEnabled; });
  }
  // The flag is read and flipped inside one transaction callback, so the returned value is the one
  // that was written: a stored false is saved as true and true is returned.
  Result<bool, std::string> toggle_preview_updates() override {
    auto store = app_.data_store();
    if (!store) return Err(std::string("the desktop data store is not available"));
    auto saved = store->transact([](DesktopDataFile& file) {
      file.previewUpdatesEnabled = !file.previewUpdatesEnabled;
      return file.previewUpdatesEnabled;
    });
    // When the transaction fails the caller gets the store's error text and no new value.
    if (!saved) return Err(saved.error().display());
    return *saved;
  }

  // Two cases are kept apart: nullopt means there is no shell or no main window, while a window
  // whose state cannot be read yields a value with the same error in both fields.
  std::optional<MainWindowState> main_window_state() override {
    Shell* shell = app_.shell();
    if (shell == nullptr || !shell->has_window("main")) return std::nullopt;
    auto state = shell->window_state("main");
    if (!state) return MainWindowState{Err(state.error()), Err(state.error())};
    return MainWindowState{state->focused, state->visible};
  }

  // The window is shown first and the page is asked to open the dialog afterwards; if showing
  // fails, no event is sent. If the event fails, the window has already been shown and stays so.
  Result<void, std::string> open_update_dialog(const std::string& version) override {
    if (!app_.windows()) return Err(core::WindowError::of(core::WindowErrorKind::main_window_missing).display());
    if (auto shown = app_.windows()->show_main_window(); !shown) return Err(shown.error().display());
    if (app_.shell() == nullptr || !app_.shell()->emit(frontend_contract::events::update_dialog_requested,
                                                       *json::to_compact(UpdateDialogRequest{version}))) {
      return Err(std::string("the shell could not deliver desktop-update-dialog-requested"));
    }
    return Ok{};
  }

  // Returns nullopt when the notification service cannot be reached; `ended` is then dropped
  // without being called. Otherwise the result is whatever the service returns for the request.
  std::optional<std::string> show_notification(const au::UpdateNoticeText& notice,
                                               std::function<void(const std::string&, bool)> ended) override {
    auto notifications = notification_service();
    if (!notifications) return std::nullopt;
    core::Notice item;
    item.message = notice.message;
    // The version travels with the action, so activating the notice can refer to the update it was
    // made for.
    item.action = NotificationAction{NotificationActionKind::openAppUpdate, notice.version};
    item.persistent = true;
    item.severity = notice.warning ? NotificationSeverity::Warning : NotificationSeverity::Info;
    return notifications->show_notification(
        windows::notification_request_of(item),
        [ended = std::move(ended)](const std::string& id, windows::NotificationOutcome outcome) {
          // The outcome is narrowed to a flag: shown gives true, and whatever else the service
          // reports gives false.
          ended(id, outcome == windows::NotificationOutcome::shown);
        });
  }

  // Without a service there is nothing to dismiss, so that also counts as success.
  Result<void, std::string> hide_notification(const std::string& id) override {
    if (auto notifications = notification_service()) notifications->dismiss_notification_by_id(id);
    return Ok{};
  }

  // File transcription stopped, the recording gate closed, the hotkey
  // listener taken away, then the dictation, the microphone and the model
  // runner waited for: every wait within the one budget.
  Result<void, std::string> prepare_install(std::chrono::milliseconds budget) override {
    // A failing step returns at once and leaves the earlier steps in effect; nothing is rolled
    // back here. Putting the hotkeys and file transcription back is the work of
    // recover_after_failed_install.
    auto state = app_.app_state();
    if (!state) return Err(std::string("the application state is not available"));
    // The end point is fixed before the first wait, so the time each step takes is charged to the
    // same budget. With a budget of 10 s, 4 s spent on file processing and 1 s on the hotkeys
    // leave 5 s for the final wait.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    if (auto stopped = state->workers().stop_file_processing_for_update(budget); !stopped) {
      return Err(stopped.error().display());
    }
    // The gate closes before the hotkeys are taken and the running work is awaited, so that new
    // recordings are held off while the last wait runs.
    set_recording_gate(core::RecordingUpdateGate::installing);
    if (auto hotkeys = app_.hotkeys()) {
      if (auto taken = take_hotkey_listener_for_update(hotkeys); !taken) return Err(taken.error().display());
    }
    // The cast cuts off fractions of a millisecond, so a remainder of 0.4 ms becomes 0 and is
    // treated as a timeout below. The check also keeps a zero or negative budget from reaching the
    // last wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Err(std::string("timed out while preparing desktop update installation"));
    return state->quiesce_desktop_work_for_update(left);
  }

  // The saved hotkeys back and file transcription resumed, both tried.
  Result<void, std::string> recover_after_failed_install() override {
    // Failures are collected instead of returned at once, so that a hotkey that cannot be restored
    // does not keep file transcription from resuming.
    std::optional<std::string> hotkey_failure, files_failure;
    auto store = app_.data_store();
    auto hotkeys = app_.hotkeys();
    // If the store or the hotkey runtime is missing, this part is skipped and not counted as a
    // failure.
    if (store && hotkeys) {
      const std::string saved = desktop_data_store_settings(*store).hotkey;
      if (auto restored = restore_saved_hotkey_listener(hotkeys, saved); !restored) {
        hotkey_failure = restored.error().display();
        // Reported here under its own operation name, besides being part of the text returned at
        // the end.
        report_failure("hotkey_reset_failed", "trigger=update_install_recovery; " + *hotkey_failure);
      }
    }
    auto state = app_.app_state();
    // Unlike missing hotkeys, a missing application state is a failure, since file processing
    // cannot be resumed without it.
    if (!state) {
      files_failure = "the application state is not available";
    } else if (auto resumed = state->workers().resume_file_processing_after_update(); !resumed) {
      files_failure = resumed.error().display();
    }
    std::string text;
    if (hotkey_failure) text = "failed to restore hotkey: " + *hotkey_failure;
    // The separator appears when both parts failed, as in "failed to restore hotkey: A; failed to
    // resume file processing: B"; a single failure stands without it.
    if (files_failure) text += (text.empty() ? "" : "; ") + ("failed to resume file processing: " + *files_failure);
    if (text.empty()) return Ok{};
    return Err(std::move(text));
  }
  std::vector<std::string> startup_arguments() override {
    const auto& args = app_.args();
    if (args.empty()) return {};
    // The first argument, by convention the program's own name, is left out: {"app", "--x"} gives
    // {"--x"}. The empty check above is needed because begin() + 1 is not valid on an empty
    // vector.
    return {args.begin() + 1, args.end()};
  }
  void exit_after_install() override {
    // The log capture is ended before the streams are flushed. _exit runs no exit handlers or
    // static destructors and flushes no stdio buffers, so whatever must reach the disk has to be
    // written before it.
    end_app_log_capture(app_.log());
    std::fflush(nullptr);
    ::_exit(0);
  }

 private:
  // The notification service, while the application state and the windows exist.
  std::shared_ptr<windows::NotificationService> notification_service() {
    // The windows are held in the state under a general type; if they are of another kind, or
    // absent, the cast gives null and callers treat the service as missing. The shared pointer
    // keeps the service alive while a caller uses it.
    auto state = app_.app_state();
    if (!state) return nullptr;
    auto runtime = std::dynamic_pointer_cast<windows::DesktopWindowsRuntime>(state->windows());
    return runtime ? runtime->shared_notifications() : nullptr;
  }

  App& app_;
};

// Joins the backend, which does the work, with the background checks started on it. The rest of
// the program sees the AppUpdateService interface; the command handlers below cast back to this
// class to reach the backend itself.
class DesktopUpdateService final : public core::AppUpdateService {
 public:
  // checks_ is built from the member backend_, not from the parameter, which is empty after the
  // move.
  explicit DesktopUpdateService(std::shared_ptr<au::UpdateBackend> backend)
      : backend_(std::move(backend)), checks_(backend_) {}

  void spawn_update_task() override { checks_.spawn(au::UpdateCheckTrigger::Startup); }
  void spawn_update_task_after_recognition() override { checks_.spawn(au::UpdateCheckTrigger::Recognition); }
  // The network work of every running action is cancelled; a check still
  // busy after a second (a file operation) is let go.
  void stop() override { checks_.stop(std::chrono::steady_clock::now() + std::chrono::seconds(1)); }
  bool installing() const override { return backend_->installing(); }
  Result<void, std::string> open_available_update_dialog() override { return backend_->open_available_update_dialog(); }

  const std::shared_ptr<au::UpdateBackend>& backend() const { return backend_; }
  // A check whose result is dropped, on a thread of its own.
  void spawn_check(au::UpdateCheckTrigger trigger) { checks_.spawn(trigger); }

 private:
  // Must stay declared before checks_: members are initialised in declaration order, and checks_
  // takes its backend from this one.
  std::shared_ptr<au::UpdateBackend> backend_;
  au::BackgroundUpdateChecks checks_;
};

// A managed service of another class is answered with the same kind of text as a service that is
// not managed, naming the command that asked.
Result<std::shared_ptr<DesktopUpdateService>, std::string> update_service_of(core::CommandCall& call) {
  auto service = VOXMERIN_TRY(call.state<core::AppUpdateService>("state"));
  auto desktop = std::dynamic_pointer_cast<DesktopUpdateService>(service);
  if (!desktop)
    return Err(std::string("state not managed for field `state` on command `") + std::string(call.command) + "`");
  return desktop;
}

// One operation of the backend, with the failure codes of its command.
core::CommandReply run_update_command(
    core::CommandCall& call, const AppLogHandle& log, au::UpdateOperation operation, std::string_view task_code,
    std::string_view command_code,
    const std::function<Result<au::AppUpdateSnapshot, std::string>(au::UpdateBackend&)>& op) {
  // Three ways to fail: no service is a refusal, an error returned by `op` is reported with
  // command_code, and an exception thrown by it with task_code.
  auto service = update_service_of(call);
  if (!service) return core::CommandReply::refusal(service.error());
  // A copy of the shared pointer, so the backend lives until `op` has returned.
  auto backend = (*service)->backend();
  try {
    auto result = op(*backend);
    if (!result)
      return core::CommandReply::error(au::app_error_for_update_command(log, operation, command_code, result.error()));
    return core::CommandReply::value(au::serialize_app_update_snapshot(*result));
  } catch (const std::exception& e) {
    return core::CommandReply::error(
        au::app_error_for_update_command(log, operation, task_code, std::string("update task failed: ") + e.what()));
  }
}

}  // namespace

// Fails when the update sources cannot be taken from the configuration; no backend is made then.
// The backend receives its own host over `app`, which must outlive the returned service.
Result<std::shared_ptr<core::AppUpdateService>, std::string> make_app_update_service(
    App& app, const std::filesystem::path& cache_root) {
  auto sources = VOXMERIN_TRY(au::update_sources_from_config());
  au::UpdateBackendOptions options;
  options.sources = std::move(sources);
  options.cache_root = cache_root;
  options.current_version = build_version();
  options.network = au::UpdateNetwork::from_environment();
  auto backend = std::make_shared<au::UpdateBackend>(std::move(options), std::make_shared<AppUpdateHost>(app));
  return std::shared_ptr<core::AppUpdateService>(std::make_shared<DesktopUpdateService>(std::move(backend)));
}

// Handlers that log capture the App by reference, so it must outlive the dispatcher's use of them.
// The service is looked up at each call and not captured.
void register_update_commands(core::CommandDispatcher& dispatcher, App& app) {
  using au::UpdateOperation;
  dispatcher.set_handler("desktop_get_update", [](core::CommandCall& call) -> core::CommandReply {
    auto service = update_service_of(call);
    if (!service) return core::CommandReply::refusal(service.error());
    return core::CommandReply::value(au::serialize_app_update_snapshot((*service)->backend()->snapshot()));
  });
  // The argument is decoded before the service is looked up, so a call without a valid `open` is
  // refused before the backend is touched.
  dispatcher.set_handler("desktop_set_update_dialog_open", [](core::CommandCall& call) -> core::CommandReply {
    auto open = call.args.required<bool>("open");
    if (!open) return core::CommandReply::refusal(open.error());
    auto service = update_service_of(call);
    if (!service) return core::CommandReply::refusal(service.error());
    (*service)->backend()->set_update_dialog_open(*open);
    return core::CommandReply::null();
  });
  // The check runs inside the command and its snapshot is the reply, unlike the spawned checks,
  // whose result is dropped.
  dispatcher.set_handler("desktop_check_for_update", [&app](core::CommandCall& call) {
    return run_update_command(call, app.log(), UpdateOperation::Check, "update_check_task_failed",
                              "update_check_command_failed",
                              [](au::UpdateBackend& b) { return b.check(au::UpdateCheckTrigger::Manual); });
  });
  dispatcher.set_handler("desktop_download_update", [&app](core::CommandCall& call) {
    return run_update_command(call, app.log(), UpdateOperation::Download, "update_download_task_failed",
                              "update_download_command_failed", [](au::UpdateBackend& b) { return b.download(); });
  });
  dispatcher.set_handler("desktop_install_update", [&app](core::CommandCall& call) {
    return run_update_command(call, app.log(), UpdateOperation::Install, "update_install_task_failed",
                              "update_install_command_failed", [](au::UpdateBackend& b) { return b.install(); });
  });
  // Has its own error codes and replies with a flag instead of a snapshot, so it does not go
  // through run_update_command. A failed switch returns before the new check is started.
  dispatcher.set_handler("desktop_toggle_preview_updates", [&app](core::CommandCall& call) -> core::CommandReply {
    auto service = update_service_of(call);
    if (!service) return core::CommandReply::refusal(service.error());
    try {
      auto switched = (*service)->backend()->switch_channel();
      if (!switched) {
        return core::CommandReply::error(au::app_error_for_update_command(
            app.log(), UpdateOperation::Check, "update_channel_switch_failed", switched.error()));
      }
      (*service)->spawn_check(au::UpdateCheckTrigger::Manual);
      // The reply is bare JSON text carrying the value from switch_channel. It does not wait for
      // the check spawned just before.
      return core::CommandReply::value(*switched ? "true" : "false");
    } catch (const std::exception& e) {
      return core::CommandReply::error(
          au::app_error_for_update_command(app.log(), UpdateOperation::Check, "update_channel_task_failed",
                                           std::string("update task failed: ") + e.what()));
    }
  });
}

}  // namespace voxmerin::app_core
