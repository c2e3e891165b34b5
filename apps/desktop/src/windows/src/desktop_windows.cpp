/*
 * Joins the main window, the widget, the notifications and the tray icon into the one
 * DesktopWindowsRuntime object that make_desktop_windows hands out. ShellDesktopWindows makes
 * display_ from the shell, the core services and the host, and its parts are built on it. Window
 * calls are passed on to the part concerned, with arguments and results converted where the two
 * sides differ; the tray, its startup title and the sound are handled here. The tray calls work
 * once build_tray has succeeded. detach_from_shell detaches the window shell and then stops the
 * timers.
 */
#include "voxmerin/windows/desktop_windows.hpp"

#include <gdk/gdk.h>

#include "voxmerin/shell/shell.hpp"
#include "voxmerin/shell/tray.hpp"
#include "voxmerin/windows/shell_window_shell.hpp"

namespace voxmerin::windows {

// The two flags combine freely: started and elevated together give "Voxmerin запущен (с правами
// администратора)", neither gives plain "Voxmerin".
std::string tray_title_text(bool started, bool elevated) {
  std::string text = started ? "Voxmerin запущен" : "Voxmerin";
  if (elevated) text += " (с правами администратора)";
  return text;
}

NotificationRequest notification_request_of(const core::Notice& item) {
  NotificationRequest request;
  request.message = item.message;
  request.error = item.error;
  request.action = item.action;
  // Without display_seconds the duration is left as the request was constructed. A given value is
  // not final either: the notification service clamps it to 5 to 30 s, so a notice asking for 2 s
  // stays for 5 s.
  if (item.display_seconds) request.duration = std::chrono::seconds(*item.display_seconds);
  request.persistent = item.persistent;
  request.severity = item.severity;
  return request;
}

namespace {

// Reduces the integer event kind to what MainWindow's placement logic can use. A kind outside the
// three named ones becomes other, which neither starts nor restarts a placement.
PlacementEvent placement_event_of(int kind) {
  switch (static_cast<WindowEventKind>(kind)) {
    case WindowEventKind::moved: return PlacementEvent::moved;
    case WindowEventKind::resized: return PlacementEvent::resized;
    case WindowEventKind::focused: return PlacementEvent::focused;
    default: return PlacementEvent::other;
  }
}

// Has to be owned by a shared_ptr, as make_desktop_windows arranges: show_startup_ready_signal
// calls weak_from_this, and without an owner that pointer would be empty and the title would never
// be set back.
class ShellDesktopWindows final : public DesktopWindowsRuntime,
                                  public std::enable_shared_from_this<ShellDesktopWindows> {
 public:
  ShellDesktopWindows(Shell& shell, std::shared_ptr<core::CoreServices> core, std::shared_ptr<WindowsHost> host,
                      DesktopWindowsOptions options)
      : shell_(shell),
        options_(std::move(options)),
        display_(make_shell_window_shell(shell, options_.hardware_acceleration, options_.failures), std::move(core),
                 std::move(host), make_thread_timers()),
        labels_(std::make_shared<WidgetLabels>()),
        main_(std::make_shared<MainWindow>(display_)),
        audio_(std::make_shared<WidgetAudioFeed>(display_, labels_)),
        widget_windows_(std::make_shared<WidgetWindows>(
            display_,
            [audio = std::weak_ptr<WidgetAudioFeed>(audio_)] {
              // The feed is held weakly, so this callback does not keep it alive; once the feed is
              // gone the call does nothing.
              if (auto feed = audio.lock()) feed->clear_widget_audio_stream();
            },
            labels_)),
        widget_(std::make_shared<WidgetRuntime>(display_, labels_)),
        notifications_(std::make_shared<NotificationService>(display_, main_)) {}

  MainWindow& main_window() override { return *main_; }
  WidgetRuntime& widget() override { return *widget_; }
  WidgetAudioFeed& widget_audio() override { return *audio_; }
  NotificationService& notifications() override { return *notifications_; }
  std::shared_ptr<NotificationService> shared_notifications() override { return notifications_; }

  Result<void, core::WindowError> show_main_window() override { return main_->show_main_window(); }
  Result<bool, core::WindowError> main_window_visible() override { return main_->main_window_visible(); }
  Result<void, core::WindowError> hide_main_window() override { return main_->hide_main_window(); }
  void schedule_main_window_placement(const std::string& label, int window_event_kind) override {
    main_->schedule_main_window_placement(label, placement_event_of(window_event_kind));
  }

  // The widget is captured as a shared_ptr, so it still exists when the startup reports back,
  // however late. The first frame is prepared before the continuation runs, and only after a
  // successful start. The diagnostic is passed on in both cases, the local details only on
  // failure.
  void run_widget_startup(std::function<void(core::WidgetStartupOutcome)> continuation) override {
    widget_windows_->run_widget_startup(
        [continuation = std::move(continuation), widget = widget_](bool failed, WidgetReport report) {
          if (!failed) widget->prepare_first_frame();
          core::WidgetStartupOutcome outcome;
          outcome.created = !failed;
          outcome.diagnostic = std::move(report.diagnostic);
          if (failed) outcome.error_text = std::move(report.local_details);
          continuation(std::move(outcome));
        });
  }
  void release_widget_startup_on_exit() override { widget_windows_->release_widget_startup_on_exit(); }
  void detach_from_shell() override {
    display_.shell().detach();
    display_.timers().stop();
  }
  Result<void, core::WindowError> present_widget_status(const WidgetSnapshot& snapshot) override {
    return widget_->present_widget_status(snapshot);
  }

  // The notice's id is dropped and no outcome callback is given, so a caller cannot learn from
  // here whether the notice was shown, dismissed or failed.
  void show_notification(const core::Notice& item) override {
    (void)notifications_->show_notification(notification_request_of(item));
  }
  void preload_notification_window() override { notifications_->preload_window(); }
  // The label comes first here but last in notification_call_is_current. Both it and the id are
  // string views, so swapping them would still compile and simply make the check fail.
  bool notification_resize_matches(std::string_view window_label, std::string_view id,
                                   std::uint64_t generation) override {
    return notifications_->notification_call_is_current(id, generation, window_label);
  }
  void request_notification_resize(std::string_view id, std::uint64_t generation, double height) override {
    notifications_->resize(id, generation, height);
  }

  // "stop-recording" starts disabled and the other named items enabled; set_tray_item_enabled
  // changes that later by the same ids. Those ids are also what on_item receives, so renaming one
  // here means renaming it in the handler too.
  Result<void, core::WindowError> build_tray(std::function<void(const std::string& item)> on_item) override {
    TrayOptions tray;
    tray.id = "voxmerin";
    tray.icon_path = options_.tray_icon;
    tray.title = tray_title_text(false, display_.host().elevated());
    tray.items = {{"show-main-window", "Показать", true},
                  {"", "", true},
                  {"start-recording", "Начать запись", true},
                  {"stop-recording", "Остановить запись", false},
                  {"", "", true},
                  {"restart", "Перезапустить", true},
                  {"restart-as-admin", "Перезапустить от имени администратора", true},
                  {"", "", true},
                  {"exit", "Выход", true}};
    tray.on_item = std::move(on_item);
    // A click on the icon runs "Показать": the main window, its failure reported alike.
    tray.activate_item = "show-main-window";
    tray_ = Tray::create(shell_, std::move(tray));
    // Tray::create signals failure with a null pointer, which also leaves tray_ null, so later
    // tray calls report the missing tray.
    if (!tray_) return Err(core::WindowError::of(core::WindowErrorKind::tray_not_created));
    return Ok{};
  }
  Result<void, core::WindowError> set_tray_item_enabled(const std::string& item, bool enabled) override {
    if (!tray_) return Err(core::WindowError::of(core::WindowErrorKind::tray_missing));
    tray_->set_item_enabled(item, enabled);
    return Ok{};
  }
  // "Voxmerin запущен" for 6 s, then the normal title again.
  void show_startup_ready_signal() override {
    if (!tray_) {
      (void)display_.core().report_failure("startup_ready_signal_failed", "tray icon is unavailable");
      return;
    }
    const std::string title = tray_title_text(true, display_.host().elevated());
    tray_->set_title(title);
    display_.core().log(AppLogLevel::info, "startup_ready_signal_shown", "tooltip=" + title + "; duration_ms=6000");
    // The thread gets a weak pointer, so a pending title change does not hold the whole object
    // alive.
    std::weak_ptr<ShellDesktopWindows> weak = weak_from_this();
    auto spawned = display_.timers().spawn("voxmerin-startup-ready-signal", [weak] {
      auto self = weak.lock();
      if (!self) return;
      WindowTimers& timers = self->display_.timers();
      // The strong reference is given up before the 6 s sleep; otherwise an exit in that time
      // would have to wait for this thread to release the object.
      self.reset();
      timers.sleep_for(std::chrono::seconds(6));
      // Locks again after the sleep, since the object may have been destroyed meanwhile. The title
      // is worked out afresh rather than restored from a saved copy.
      if (auto again = weak.lock(); again && again->tray_) {
        again->tray_->set_title(tray_title_text(false, again->display_.host().elevated()));
      }
    });
    // A failed spawn is only logged: the started title is already set and there is no thread to
    // set it back.
    if (!spawned) display_.core().log(AppLogLevel::warning, "startup_ready_signal_failed", spawned.error());
  }

  void play_information_sound() override {
    // GDK is not thread-safe, so the beep is posted to the shell instead of being made on the
    // caller's thread. Without a default display there is no sound and no error.
    shell_.post([] {
      if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
    });
  }

 private:
  Shell& shell_;
  // Members are initialised in the order of declaration, whatever the constructor's list says.
  // options_ must precede display_, which reads its settings, and labels_, main_ and audio_ must
  // precede the parts built from them.
  DesktopWindowsOptions options_;
  WindowDisplay display_;
  std::shared_ptr<WidgetLabels> labels_;
  std::shared_ptr<MainWindow> main_;
  std::shared_ptr<WidgetAudioFeed> audio_;
  std::shared_ptr<WidgetWindows> widget_windows_;
  std::shared_ptr<WidgetRuntime> widget_;
  std::shared_ptr<NotificationService> notifications_;
  // Null until build_tray has succeeded, so each use checks it first.
  std::unique_ptr<Tray> tray_;
};

}  // namespace

std::shared_ptr<DesktopWindowsRuntime> make_desktop_windows(Shell& shell, std::shared_ptr<core::CoreServices> core,
                                                            std::shared_ptr<WindowsHost> host,
                                                            DesktopWindowsOptions options) {
  return std::make_shared<ShellDesktopWindows>(shell, std::move(core), std::move(host), std::move(options));
}

}  // namespace voxmerin::windows
