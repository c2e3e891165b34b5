// The main window's commands over the program: the CommandHost of
// desktop_commands (the shell's autostart manager and dialogs, the hotkey
// runtime, the recording runtime, the PulseAudio devices, the launcher, the
// restarts and the retry's key output) and its CommandState over AppState.

#include <utility>

#include "session_events.hpp"
#include "voxmerin/audio_input/capture.hpp"
#include "voxmerin/audio_input/microphone_test.hpp"
#include "voxmerin/common/version_info.hpp"
#include "voxmerin/desktop_commands/desktop_commands.hpp"
#include "voxmerin/hotkey_listener/x11_hook_backend.hpp"
#include "voxmerin/hotkey_runtime/hotkey_runtime.hpp"
#include "voxmerin/key_output/key_output.hpp"
#include "voxmerin/legacy_desktop_migration/conversion.hpp"
#include "voxmerin/platform/audio.hpp"
#include "voxmerin/platform/autostart.hpp"
#include "voxmerin/platform/launcher.hpp"
#include "voxmerin/recording/quick_add_replacement.hpp"
#include "voxmerin/shell/shell.hpp"
#include "voxmerin/text_delivery/text_delivery.hpp"
#include "wiring.hpp"

namespace voxmerin::app_core {

using namespace desktop_commands;

namespace {

// Both autostart methods answer with this one text when the app holds no autostart manager. It is
// a view of a literal, so each use builds the std::string that the error result owns.
constexpr std::string_view kAutostartUnavailable = "autostart manager is unavailable";

// The running program: the shell's autostart manager and dialogs, the hotkey
// runtime (absent until the program is ready: the runtime then starts from
// the stored settings), the recording runtime and the PulseAudio devices.
class AppCommandHost final : public CommandHost {
 public:
  // The App is held by reference and must outlive this host, which passes into shared ownership
  // when the commands are registered. The slot is shared, so it stays valid as long as the host
  // does.
  AppCommandHost(App& app, std::shared_ptr<const DataStoreSlot> stores) : app_(app), stores_(std::move(stores)) {}

  Result<bool, std::string> autostart_enabled() override {
    // The manager is asked for again at each call and never cached, so one that appears or goes
    // away between two commands is noticed. The pointer is borrowed and must not be kept.
    platform::Autostart* autostart = app_.autostart();
    if (!autostart) return Err(std::string(kAutostartUnavailable));
    return autostart->is_enabled();
  }
  Result<void, std::string> set_autostart_enabled(bool enabled) override {
    platform::Autostart* autostart = app_.autostart();
    if (!autostart) return Err(std::string(kAutostartUnavailable));
    return enabled ? autostart->enable() : autostart->disable();
  }

  // A missing runtime counts as success here and in the next two methods, so a command that
  // changes hotkeys does not fail before the runtime is up. Callers therefore cannot read Ok as
  // proof that a listener is active.
  Result<void, HotkeyRuntimeError> reset_hotkey_listener(std::string_view hotkey,
                                                         const std::optional<HotkeyBinding>& quick_add,
                                                         const std::optional<HotkeyBinding>& repeat) override {
    auto runtime = app_.hotkeys();
    if (!runtime) return Ok{};
    // The voxmerin:: qualification is required: inside the class the plain name finds this member
    // first and hides the free function that does the work. The same holds for the other hotkey
    // methods below.
    return voxmerin::reset_hotkey_listener(runtime, hotkey, quick_add, repeat);
  }
  Result<void, HotkeyRuntimeError> restore_saved_hotkey_listener(std::string_view hotkey) override {
    auto runtime = app_.hotkeys();
    if (!runtime) return Ok{};
    return voxmerin::restore_saved_hotkey_listener(runtime, hotkey);
  }
  Result<void, HotkeyRuntimeError> take_active_hotkey_listener() override {
    auto runtime = app_.hotkeys();
    if (!runtime) return Ok{};
    return voxmerin::take_active_hotkey_listener(runtime);
  }
  std::optional<HotkeyListenerError> hotkey_listener_error() override {
    auto runtime = app_.hotkeys();
    // No runtime gives the same answer as a runtime without an error, so nullopt alone does not
    // show that hotkeys work.
    if (!runtime) return std::nullopt;
    return voxmerin::hotkey_listener_error(runtime);
  }
  std::shared_ptr<HotkeyListener> spawn_hotkey_listener() override {
    auto [listener, events] = new_hotkey_listener(make_x11_hook_backend());
    // The capture reads no events; their receiver lives as long as the listener.
    auto receiver = std::make_shared<Receiver<HotkeyListenerEvent>>(std::move(events));
    // Ownership moves from the unique handle into a shared one whose deleter also holds the
    // receiver. On the last release the listener is deleted first, while the captured receiver is
    // still alive; a plain shared_ptr would let the receiver die at the end of this method.
    return std::shared_ptr<HotkeyListener>(listener.release(), [receiver](HotkeyListener* l) { delete l; });
  }

  void prime_prepared_microphone(std::string_view reason) override {
    // Without a recording runtime the request is dropped silently, since the method has no way to
    // return an error.
    if (app_.recording()) app_.recording()->prime_prepared_microphone(reason);
  }
  Result<MicrophoneTestResult, core::MicrophoneTestFailure> run_microphone_test(
      const std::function<bool(std::string json)>& send_level) override {
    if (!app_.recording()) {
      // The leading true is the flag that the last return of this method sets for
      // unexpected_failure, so a missing runtime is classed as an unexpected failure and not as a
      // finding about the microphone.
      return Err(core::MicrophoneTestFailure{true, "recording runtime is not running", "Не удалось проверить микрофон.",
                                             "Попробуйте ещё раз или перезапустите Voxmerin."});
    }
    // The level callback borrows send_level by reference, so it must not be called once this
    // method has returned. Each peak is sent as bare JSON number text, and a failed send is
    // ignored, so it does not end the test from here.
    auto outcome = app_.recording()->run_microphone_test(
        [&send_level](float peak) { (void)send_level(json::format_f32(peak)); },
        [](const InMemoryAudio& audio) {
          return encode_microphone_test_wav(audio.samples, audio.sample_rate, audio.channels);
        });
    // Only passed yields a result with an audio URL. Each other kind becomes a failure that keeps
    // the runtime's own texts, and its flag is true for unexpected_failure alone.
    if (outcome.kind == core::MicrophoneTestOutcome::Kind::passed) {
      return MicrophoneTestResult{outcome.duration_ms, outcome.signal_level, std::move(outcome.audio_url)};
    }
    return Err(core::MicrophoneTestFailure{outcome.kind == core::MicrophoneTestOutcome::Kind::unexpected_failure,
                                           std::move(outcome.detail), std::move(outcome.message),
                                           std::move(outcome.recovery)});
  }

  AudioInputResult<std::vector<InputDeviceDescriptor>> list_input_devices() override {
    return voxmerin::list_input_devices(*platform::pulse_audio_host());
  }
  Dialogs& dialogs() override { return app_.shell()->dialogs(); }
  // Profiles of the earlier product go through the same converter as its
  // installation's settings.
  LegacySettingsConverter legacy_settings_converter() override { return voxmerin::legacy_settings_converter(); }
  std::string version() override { return build_version(); }
  std::filesystem::path data_folder() override {
    // The local shared pointer keeps the store alive while its path is read. A store file
    // /a/b/c.json gives /a/b; an empty slot gives an empty path, which callers have to handle.
    auto store = stores_->get();
    return store ? store->path().parent_path() : std::filesystem::path();
  }
  // Each call builds a separate key output for the command test, unlike deliver_retry_text, which
  // uses the program's own. If no SessionEvents is registered, the platform is built with a null
  // lock state.
  std::shared_ptr<KeyOutputHandle> new_command_test_key_output() override {
    auto session = app_.registry().get<SessionEvents>();
    return new_x11_key_output(default_key_output_platform(session ? session->lock_state() : nullptr));
  }

  platform::Launcher& launcher() override { return *launcher_; }
  std::filesystem::path local_app_folder() override { return voxmerin::local_data_folder(); }
  void restart_program(bool as_admin) override {
    if (as_admin) {
      app_.restart_as_administrator();
    } else {
      app_.restart_visible();
    }
  }

  // Having no shell or no main window is reported as success, because there is nothing to
  // minimize; only the shell's own failure reaches the caller.
  Result<void, std::string> minimize_main_window() override {
    Shell* shell = app_.shell();
    if (!shell || !shell->has_window("main")) return Ok{};
    return shell->minimize("main");
  }
  Result<void, text_delivery::DeliveryFailure> deliver_retry_text(std::string_view text,
                                                                  const DesktopSettings& settings) override {
    // The program's key output, so the retry's keys never interleave with a
    // dictation's; what comes of its paste is reported as the retry's.
    return text_delivery::deliver_text_insertion(
        *app_.core_services(), *program_key_output(app_), text,
        text_delivery::text_delivery_options_from_settings(settings), {}, nullptr,
        app_clipboard_outcome_reporter(app_, ClipboardReporter::retry_key_output));
  }

 private:
  App& app_;
  std::shared_ptr<const DataStoreSlot> stores_;
  // Created together with the host and owned by it, so the reference that launcher() returns is
  // valid only while the host lives.
  std::unique_ptr<platform::Launcher> launcher_ = platform::make_linux_launcher();
};

// What the commands read and ask of AppState.
class AppCommandState final : public CommandState {
 public:
  // Unlike the host above, this object shares ownership of what it serves, so the reference from
  // core() stays valid for as long as this object exists.
  AppCommandState(std::shared_ptr<AppState> state, std::shared_ptr<core::CoreServices> core)
      : state_(std::move(state)), core_(std::move(core)) {}

  core::CoreServices& core() override { return *core_; }
  WidgetStatus widget_status() override { return state_->read_widget_snapshot().status; }
  std::optional<core::MicrophoneStartFailure> last_start_failure() override {
    return state_->dictation().last_start_failure();
  }
  std::optional<std::string> hotkey_runtime_error() override { return state_->read_hotkey_runtime_error(); }
  void request_ui_sync() override { state_->dictation().request_ui_sync(); }
  bool reconfigure_prepared_microphone(std::optional<std::string> microphone_id, bool keep_mic_hot) override {
    // False covers two cases: there is no prepared microphone, or reconfigure itself returned
    // false.
    if (!state_->prepared_microphone()) return false;
    return state_->prepared_microphone()->reconfigure(std::move(microphone_id), keep_mic_hot);
  }
  Result<void, core::FileWorkerError> notify_file_processing_worker() override {
    return state_->workers().notify_file_processing_worker();
  }
  Result<FilesSnapshot, core::FileWorkerError> clear_file_tasks_through_worker(
      const std::function<Result<FilesSnapshot, IoError>()>& direct) override {
    // The direct operation is only passed on to the workers; this class never calls it. The same
    // goes for the cancel method below.
    return state_->workers().clear_file_tasks_through_worker(direct);
  }
  Result<std::optional<FilesSnapshot>, core::FileWorkerError> cancel_file_task_through_worker(
      std::string_view task_id, const std::function<Result<std::optional<FilesSnapshot>, IoError>()>& direct) override {
    return state_->workers().cancel_file_task_through_worker(task_id, direct);
  }

 private:
  std::shared_ptr<AppState> state_;
  std::shared_ptr<core::CoreServices> core_;
};

}  // namespace

// Call this after register_core_commands on the same dispatcher: that function sets a null
// fallback for get_quick_add_replacement_request, and the later registration is the one that
// counts.
void register_program_commands(App& app, core::CommandDispatcher& dispatcher,
                               std::shared_ptr<const DataStoreSlot> stores) {
  // The host takes a copy of the slot pointer, because the next statement moves stores away.
  // Building the host after that move would leave it with a null slot.
  auto host = std::make_shared<AppCommandHost>(app, stores);
  register_desktop_commands(dispatcher, std::move(host), std::move(stores));
  recording::register_quick_add_commands(dispatcher);
}

bool manage_command_state(App& app, const std::shared_ptr<AppState>& state) {
  // The state is registered under two types: as AppState for handlers that ask for it directly,
  // and as CommandState for the desktop commands. The explicit template argument matters, since
  // deduction would register the adapter under its concrete type. If the first registration fails
  // the second is not tried; if the second fails, the first is not undone here.
  return app.registry().manage(state) &&
         app.registry().manage<CommandState>(std::make_shared<AppCommandState>(state, app.core_services()));
}

}  // namespace voxmerin::app_core
