// The windows of subsystem "windows" plugged into the application: the host
// they run over beside the core services (the App's state and restarts), the default
// windows factory and the command handlers of the widget and notification
// pages.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app.hpp"
#include "app_state.hpp"
#include "voxmerin/core/command_dispatch.hpp"
#include "native_error_dialog.hpp"
#include "wiring.hpp"
#include "voxmerin/common/version_info.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostics/failure_reporters.hpp"
#include "voxmerin/diagnostics/panic.hpp"
#include "voxmerin/shell/command_args.hpp"
#include "voxmerin/shell/shell.hpp"
#include "voxmerin/windows/desktop_windows.hpp"

namespace voxmerin::app_core {

namespace {

// What the windows subsystem asks of the program. The application state is fetched at each call,
// and its absence reads as no stream, no debugging, or a dropped sample, so the windows can run
// before the state exists. The App is held by reference and must outlive this host.
class AppWindowsHost final : public windows::WindowsHost {
 public:
  explicit AppWindowsHost(App& app) : app_(app) {}

  bool app_state_managed() override { return app_.app_state() != nullptr; }
  std::string app_version() override { return build_version(); }
  // The effective user id decides, so a program started by an ordinary user but running with
  // root's rights counts as elevated.
  bool elevated() override { return ::geteuid() == 0; }
  void show_native_error_dialog(std::string_view title, const AppError& error) override {
    spawn_native_error_dialog(title, error, {});
  }
  // The restart is queued for the main thread instead of being run on the caller's. What the post
  // returns is discarded, so the caller does not learn whether it was queued.
  void restart_application_visible() override {
    (void)app_.core_services()->post_to_main_thread([&app = app_] { app.restart_visible(); });
  }
  // The id of the active recording serves as the stream id, so levels can be matched to the
  // recording they belong to. No state and no active recording both give nullopt.
  std::optional<std::uint64_t> active_audio_level_stream_id() override {
    auto state = app_.app_state();
    return state ? state->dictation().active_recording_id() : std::nullopt;
  }
  void store_latest_audio_level(const WidgetAudioLevelSample& sample) override {
    if (auto state = app_.app_state()) state->widget_level().store(sample);
  }
  bool widget_audio_debug() override {
    auto state = app_.app_state();
    return state && state->widget_audio_debug();
  }

 private:
  App& app_;
};

// Follows the link to the running executable, so the result does not depend on the working
// directory: /opt/app/bin/app gives /opt/app/bin. If the link cannot be read the path is empty,
// and paths built on it become relative.
std::filesystem::path program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// Shared entry of the handlers below. It fails when the AppState is not managed, and also when the
// state's windows are absent or of another class, since the cast gives null in both cases.
Result<std::shared_ptr<windows::DesktopWindowsRuntime>, std::string> windows_of(core::CommandCall& call) {
  auto state = VOXMERIN_TRY(call.state<AppState>("state"));
  auto runtime = std::dynamic_pointer_cast<windows::DesktopWindowsRuntime>(state->windows());
  if (!runtime) return Err(std::string("windows are unavailable"));
  return runtime;
}

// The AppError of a notification command whose work failed.
core::CommandReply notification_command_failure(core::CoreServices& core, std::string_view log_event,
                                                std::string_view code, std::string_view message,
                                                std::string_view text) {
  // The failure is reported first because the id this may yield goes into the error sent to the
  // page, which ties what the user sees to the log. The same event name and text also form the
  // diagnostic.
  std::optional<std::string> event_id = core.report_failure(log_event, text);
  return core::CommandReply::error(app_error_with_diagnostic(unexpected_app_error(code, message, event_id),
                                                             diagnostic_from_message(log_event, text)));
}

// Names one showing of a notification. Both values go into the check for stale calls, so a
// matching id with an outdated generation is not enough.
struct NotificationCall {
  std::string id;
  std::uint64_t generation = 0;
};

// The id is decoded before the generation, so when both are missing the error speaks of the id.
// Either failure becomes a refusal in the handlers.
Result<NotificationCall, std::string> notification_call(core::CommandCall& call) {
  auto id = VOXMERIN_TRY(call.args.required<std::string>("id"));
  auto generation = call.args.required<std::uint64_t>("generation");
  if (!generation) return Err(generation.error());
  return NotificationCall{std::move(id), *generation};
}

// One of the page's life-cycle reports: stale calls answer null and change nothing.
void set_notification_handler(
    core::CommandDispatcher& dispatcher, std::shared_ptr<core::CoreServices> core, std::string_view name,
    std::string_view log_event, std::string_view code, std::string_view message,
    std::function<void(windows::NotificationService&, const NotificationCall&, core::CommandCall&)> apply) {
  // The handler outlives this call, so the text views are copied into strings it owns; keeping the
  // views could leave them pointing at freed text. `core` and `apply` are captured by value for
  // the same reason.
  dispatcher.set_handler(name,
                         [=, log_event = std::string(log_event), code = std::string(code),
                          message = std::string(message)](core::CommandCall& call) -> core::CommandReply {
                           auto decoded = notification_call(call);
                           if (!decoded) return core::CommandReply::refusal(decoded.error());
                           VOXMERIN_COMMAND_TRY(windows, windows_of(call));
                           try {
                             windows::NotificationService& service = windows->notifications();
                             // The calling window is part of the check, besides the id and
                             // generation. A late report from a page is skipped here and still
                             // gets the null reply below, so the page need not treat it as an
                             // error.
                             if (service.notification_call_is_current(decoded->id, decoded->generation, call.window)) {
                               apply(service, *decoded, call);
                             }
                             return core::CommandReply::null();
                           } catch (...) {
                             // Catches exceptions of every type, not just those derived from
                             // std::exception. The payload is read here because current_exception
                             // gives the active exception only while it is being handled.
                             return notification_command_failure(*core, log_event, code, message,
                                                                 panic_payload_text(std::current_exception()));
                           }
                         });
}

}  // namespace

// The shell and the core services must exist before this is called: both are used here without a
// check.
std::shared_ptr<core::DesktopWindows> make_app_windows(App& app, bool hardware_acceleration) {
  windows::DesktopWindowsOptions options;
  options.hardware_acceleration = hardware_acceleration;
  const std::filesystem::path icon = program_folder() / "icons" / "32x32.png";
  // With no icon file beside the program, the tray gets an icon name from the freedesktop naming
  // standard in place of a file path.
  options.tray_icon = std::filesystem::exists(icon) ? icon.string() : "audio-input-microphone";
  // Test seam: windows whose creation fails (see shell_window_shell.hpp).
  if (const char* failures = std::getenv("VOXMERIN_TEST_WINDOW_FAILURES"); failures && *failures) {
    // An unset or empty variable never gets here. Text that cannot be parsed is logged as a
    // warning and ignored, so the windows are then made without forced failures.
    auto parsed = windows::parse_window_failures(failures);
    if (parsed) {
      options.failures = std::move(*parsed);
    } else {
      app.core_services()->log(AppLogLevel::warning, "window_failures_ignored", parsed.error());
    }
  }
  return windows::make_desktop_windows(*app.shell(), app.core_services(), std::make_shared<AppWindowsHost>(app),
                                       std::move(options));
}

// Each handler finds the windows through the call's managed state, so registration needs no
// windows yet. The core services are captured by the life-cycle handlers to report failures.
void register_window_commands(core::CommandDispatcher& dispatcher, App& app) {
  const std::shared_ptr<core::CoreServices> core = app.core_services();
  dispatcher.set_handler("widget_set_error_mode", [](core::CommandCall& call) -> core::CommandReply {
    VOXMERIN_COMMAND_TRY(enabled, call.args.required<bool>("enabled"));
    VOXMERIN_COMMAND_TRY(windows, windows_of(call));
    // The calling window is passed along and the widget may turn the request down; its reason
    // becomes the refusal.
    if (auto set = windows->widget().set_widget_error_mode(call.window, enabled); !set) {
      return core::CommandReply::refusal(set.error());
    }
    return core::CommandReply::null();
  });
  // The dialog call gives nothing back to examine, so the page gets null once the error has been
  // handed over.
  dispatcher.set_handler("widget_present_error", [](core::CommandCall& call) -> core::CommandReply {
    VOXMERIN_COMMAND_TRY(error, call.args.required<AppError>("error"));
    VOXMERIN_COMMAND_TRY(windows, windows_of(call));
    windows->widget().show_widget_error_dialog(call.window, error);
    return core::CommandReply::null();
  });
  dispatcher.set_handler("register_widget_audio_level_channel", [](core::CommandCall& call) -> core::CommandReply {
    // The channel argument is decoded against the shell, so the shell has to be checked first.
    if (!call.shell) return core::CommandReply::refusal("the shell is unavailable");
    auto channel = call.args.channel(*call.shell, "channel");
    if (!channel) return core::CommandReply::refusal(channel.error());
    VOXMERIN_COMMAND_TRY(windows, windows_of(call));
    // Held by a shared pointer so that the sending callback can be copied and the channel lives as
    // long as any copy of it.
    auto held = std::make_shared<Channel>(std::move(*channel));
    // The callback passes on what send returns, so the sender can see how each delivery went. The
    // id goes back to the page, which later presents it as `registrationId` to unregister.
    const std::uint64_t id = windows->widget_audio().add_widget_audio_level_channel(
        call.window, [held](std::string json) { return held->send(std::move(json)); });
    return core::CommandReply::value(*json::to_compact(AudioLevelChannelRegistration{id}));
  });
  dispatcher.set_handler("unregister_widget_audio_level_channel", [](core::CommandCall& call) -> core::CommandReply {
    VOXMERIN_COMMAND_TRY(id, call.args.required<std::uint64_t>("registrationId"));
    VOXMERIN_COMMAND_TRY(windows, windows_of(call));
    // The window goes along with the id, so a registration is identified by both and not by the
    // number alone.
    windows->widget_audio().remove_widget_audio_level_channel(call.window, id);
    return core::CommandReply::null();
  });

  // The page asks for its content by its own window and sends no id or generation; it is therefore
  // not subject to the check for stale calls.
  dispatcher.set_handler("get_notification_snapshot", [](core::CommandCall& call) -> core::CommandReply {
    VOXMERIN_COMMAND_TRY(windows, windows_of(call));
    return core::CommandReply::value(
        serialize_notification_snapshot(windows->notifications().notification_snapshot_for_window(call.window)));
  });
  set_notification_handler(dispatcher, core, "notification_ready", "notification_ready_join_failed",
                           "notification_ready_failed", "Не удалось показать уведомление.",
                           [](windows::NotificationService& s, const NotificationCall& c, core::CommandCall&) {
                             s.ready(c.id, c.generation);
                           });
  // Shares the error code and the message with notification_ready, but has its own log event, so
  // the log tells the two steps apart.
  set_notification_handler(dispatcher, core, "notification_painted", "notification_painted_join_failed",
                           "notification_ready_failed", "Не удалось показать уведомление.",
                           [](windows::NotificationService& s, const NotificationCall& c, core::CommandCall&) {
                             s.painted(c.id, c.generation);
                           });
  // Written out separately because it has a further argument. `hovering` is decoded before the
  // check for stale calls, so a malformed call is refused even when its notification is no longer
  // current.
  dispatcher.set_handler("notification_hover_state", [](core::CommandCall& call) -> core::CommandReply {
    auto decoded = notification_call(call);
    if (!decoded) return core::CommandReply::refusal(decoded.error());
    VOXMERIN_COMMAND_TRY(hovering, call.args.required<bool>("hovering"));
    VOXMERIN_COMMAND_TRY(windows, windows_of(call));
    windows::NotificationService& service = windows->notifications();
    if (service.notification_call_is_current(decoded->id, decoded->generation, call.window)) {
      service.hover(decoded->id, decoded->generation, hovering);
    }
    return core::CommandReply::null();
  });
  // Close and hidden also hand the calling window to the service, unlike ready and painted, which
  // pass just the id and generation.
  set_notification_handler(dispatcher, core, "notification_close", "notification_close_join_failed",
                           "notification_close_failed", "Не удалось закрыть уведомление.",
                           [](windows::NotificationService& s, const NotificationCall& c, core::CommandCall& call) {
                             s.close(c.id, c.generation, call.window);
                           });
  // To the user a failure here reads the same as a failed close; the log event is what differs.
  set_notification_handler(dispatcher, core, "notification_hidden", "notification_hidden_join_failed",
                           "notification_close_failed", "Не удалось закрыть уведомление.",
                           [](windows::NotificationService& s, const NotificationCall& c, core::CommandCall& call) {
                             s.hidden(c.id, c.generation, call.window);
                           });
  // No check for stale calls is made here: id, generation and window go straight to the service.
  // Its failure is returned to the page as an error, where the life-cycle reports would answer
  // null to an outdated call.
  dispatcher.set_handler("notification_activate", [](core::CommandCall& call) -> core::CommandReply {
    auto decoded = notification_call(call);
    if (!decoded) return core::CommandReply::refusal(decoded.error());
    VOXMERIN_COMMAND_TRY(windows, windows_of(call));
    auto done = windows->notifications().activate(decoded->id, decoded->generation, call.window);
    if (!done) return core::CommandReply::error(done.error());
    return core::CommandReply::null();
  });
}

}  // namespace voxmerin::app_core
