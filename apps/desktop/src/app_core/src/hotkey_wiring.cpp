// The global hotkeys of the App: the hotkey runtime over the App's core
// services and its host adapter, and the session events they follow.

#include "app_impl.hpp"
#include "session_events.hpp"
#include "voxmerin/desktop_commands/hotkey_capture.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostics/failure_reporters.hpp"
#include "voxmerin/hotkey_listener/hotkey_text.hpp"
#include "voxmerin/hotkey_listener/x11_hook_backend.hpp"

namespace voxmerin::app_core {

namespace {

// What the hotkey runtime asks of the rest of the program. The program's
// state is handed in when the runtime starts (it exists by then).
class AppHotkeyHost final : public HotkeyRuntimeHost {
 public:
  AppHotkeyHost(App& app, std::weak_ptr<AppState> state, std::shared_ptr<SessionEvents> session)
      : app_(app), state_(std::move(state)), session_(std::move(session)) {}

  HotkeySettings hotkey_settings() override {
    HotkeySettings out;
    if (auto store = app_.data_store()) {
      const DesktopSettings s = desktop_data_store_settings(*store);
      out.hotkey = s.hotkey;
      out.quick_add_replacement_hotkey = s.quickAddReplacementHotkey;
      out.repeat_last_dictation_hotkey = s.repeatLastDictationHotkey;
      out.hotkey_mode = s.hotkeyMode;
    }
    return out;
  }
  Result<HotkeyBinding, HotkeyListenerError> parse_hotkey(std::string_view text) override {
    return voxmerin::parse_hotkey(text);
  }
  void set_hotkey_runtime_error(std::optional<std::string> text) override {
    if (auto state = state_.lock()) state->set_hotkey_runtime_error(std::move(text));
  }
  void request_recording_start(const core::RecordingRequest& request) override {
    if (app_.recording()) app_.recording()->request_start(request);
  }
  void request_recording_stop(const core::RecordingRequest& request) override {
    if (app_.recording()) app_.recording()->request_stop(request);
  }
  void request_recording_toggle(const core::RecordingRequest& request) override {
    if (app_.recording()) app_.recording()->request_toggle(request);
  }
  bool quick_add_managed() override { return app_.recording() != nullptr; }
  void start_quick_add_replacement() override {
    if (app_.recording()) app_.recording()->start_quick_add_replacement();
  }
  void set_quick_add_hotkey_released() override {
    if (app_.recording()) app_.recording()->set_quick_add_hotkey_released();
  }
  // The recording runtime owns the repeat; without it the repeat hotkey does nothing.
  void start_repeat_last_dictation() override {
    if (app_.recording()) app_.recording()->start_repeat_last_dictation();
  }
  void set_repeat_hotkey_released() override {
    if (app_.recording()) app_.recording()->set_repeat_hotkey_released();
  }
  void invalidate_prepared_microphone_logged(core::PreparedMicrophoneInvalidation reason) override {
    if (auto state = state_.lock()) state->invalidate_prepared_microphone_logged(reason);
  }
  void prime_prepared_microphone(std::string_view reason) override {
    if (app_.recording()) app_.recording()->prime_prepared_microphone(reason);
  }
  bool update_installing() override { return app_.update_installing(); }
  Result<std::unique_ptr<platform::SessionMonitor>, std::string> start_session_monitor(
      platform::SessionEventHandler handler) override {
    return session_->subscribe(std::move(handler));
  }
  std::unique_ptr<HotkeyBackend> make_hotkey_backend() override { return make_x11_hook_backend(); }

 private:
  App& app_;
  std::weak_ptr<AppState> state_;
  std::shared_ptr<SessionEvents> session_;
};

}  // namespace

void App::start_hotkey_runtime() {
  // The session's lock state serves the key output; without a session
  // service it stays unlocked and the hotkeys report their monitor failure.
  auto session = std::make_shared<SessionEvents>();
  (void)session->start(nullptr);
  (void)registry().manage(session);
  auto runtime = make_hotkey_runtime(core_services(), std::make_shared<AppHotkeyHost>(*this, app_state(), session));
  {
    std::lock_guard lock(impl_->cells_mutex);  // command handlers read it from their threads
    impl_->hotkeys = runtime;
  }
  voxmerin::start_hotkey_runtime(runtime);
}

std::optional<std::string> App::take_hotkey_listener() {
  if (!impl_->hotkeys) return std::nullopt;
  auto taken = take_active_hotkey_listener(impl_->hotkeys);
  if (!taken) return taken.error().display();
  return std::nullopt;
}

HotkeyRuntimePtr App::hotkeys() {
  std::lock_guard lock(impl_->cells_mutex);
  return impl_->hotkeys;
}

// A capture waiting on the settings page ends before a restart and when the
// main window is hidden; only a failure to stop it is reported.
void App::cancel_hotkey_capture() {
  auto capture = shell_ ? shell_->state().get<desktop_commands::HotkeyCaptureState>() : nullptr;
  if (!capture) return;
  if (auto cancelled = capture->cancel(); !cancelled) {
    (void)report_operation_message(log_, "hotkey_capture_cancel_failed", cancelled.error());
  }
}

}  // namespace voxmerin::app_core
