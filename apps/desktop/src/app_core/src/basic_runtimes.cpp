#include "voxmerin/app_core/basic_runtimes.hpp"

#include <gdk/gdk.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "voxmerin/app_core/frontend_events.hpp"
#include "voxmerin/audio_input/microphone_test.hpp"
#include "voxmerin/audio_input/recording.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/common/version_info.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/shell/shell.hpp"
#include "voxmerin/shell/tray.hpp"

namespace voxmerin::app_core {

namespace {

// A named thread that waits until it is woken or stopped.
class WaitingThread {
 public:
  Result<void, std::string> start(std::string name) {
    auto thread = NamedThread::spawn(std::move(name), [this] {
      std::unique_lock lock(mutex_);
      for (;;) {
        changed_.wait(lock, [&] { return stop_ || wakes_ > 0; });
        if (stop_) return;
        wakes_ = 0;
      }
    });
    if (!thread) return Err(std::move(thread).error());
    thread_ = std::move(*thread);
    return Ok{};
  }
  ~WaitingThread() {
    stop();
    if (thread_.joinable()) (void)thread_.join();
  }
  bool wake() {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return false;
      ++wakes_;
    }
    changed_.notify_all();
    return true;
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
  }
  void join(std::string_view component, const ShutdownBudget& budget, ShutdownIssueLog& issues) {
    join_thread_with_deadline(thread_, component, budget, issues);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  int wakes_ = 0;
  NamedThread thread_;
};

class BasicProcessingWorker final : public ProcessingWorker {
 public:
  Result<void, std::string> start() { return thread_.start("voxmerin-processing"); }
  void request_stop() override { thread_.stop(); }
  void join(const ShutdownBudget& budget, ShutdownIssueLog& issues) override {
    thread_.join("processing_worker", budget, issues);
  }

 private:
  WaitingThread thread_;
};

class BasicFileProcessingWorker final : public FileProcessingWorker {
 public:
  Result<void, std::string> start() { return thread_.start("voxmerin-file-processing"); }
  Result<void, std::string> wake() override {
    if (!thread_.wake()) return Err(std::string("file processing worker is shutting down"));
    return Ok{};
  }
  Result<FilesSnapshot, std::string> clear_queue() override { return Err(std::string("file processing is unavailable")); }
  Result<FilesSnapshot, std::string> cancel_task(std::string_view) override {
    return Err(std::string("file processing is unavailable"));
  }
  Result<void, std::string> stop_for_update(std::chrono::milliseconds) override { return Ok{}; }
  Result<void, std::string> recover_interrupted_tasks() override { return Ok{}; }
  void set_shutdown_deadline(const ShutdownBudget&) override { thread_.stop(); }
  void join(const ShutdownBudget& budget, ShutdownIssueLog& issues) override {
    thread_.join("file_processing_worker", budget, issues);
  }

 private:
  WaitingThread thread_;
};

MicrophoneTestFailure microphone_test_failure(const AudioInputError& error) {
  MicrophoneTestFailure failure;
  failure.detail = format_audio_input_error(error);
  switch (error.kind) {
    case AudioInputErrorKind::NoMicrophone:
    case AudioInputErrorKind::MicrophoneNotFound:
      failure.message = "Выбранный микрофон недоступен.";
      failure.recovery = "Выберите его заново в настройках микрофона.";
      break;
    case AudioInputErrorKind::PermissionDenied:
      failure.message = "Доступ к микрофону запрещён.";
      failure.recovery = "Проверьте доступ к микрофону и попробуйте ещё раз.";
      break;
    default:
      failure.unexpected = true;
      failure.message = "Не удалось проверить микрофон.";
      failure.recovery = "Попробуйте ещё раз или перезапустите Voxmerin.";
  }
  return failure;
}

class BasicRecordingRuntime final : public RecordingRuntime {
 public:
  explicit BasicRecordingRuntime(std::function<std::optional<std::string>()> selected_microphone)
      : selected_microphone_(std::move(selected_microphone)) {}

  Result<MicrophoneTestResult, MicrophoneTestFailure> run_microphone_test(
      const std::function<bool(std::string json)>& send_level) override {
    auto host = platform::pulse_audio_host();
    const std::optional<std::string> id = selected_microphone_ ? selected_microphone_() : std::nullopt;
    auto microphone = id ? open_microphone_by_id(*host, *id) : open_default_microphone(*host);
    if (!microphone) return Err(microphone_test_failure(microphone.error()));
    auto [levels_tx, levels_rx] = make_channel<LevelReading>(256);
    auto recording = start_prepared_recording_with_levels(std::move(*microphone), std::move(levels_tx),
                                                          kDefaultLevelCalibration, std::nullopt);
    if (!recording) return Err(microphone_test_failure(recording.error()));
    std::vector<float> peaks;
    const MonotonicTime end = MonotonicTime::clock::now() + std::chrono::seconds(3);
    while (MonotonicTime::clock::now() < end) {
      auto reading = levels_rx.receive_until(end);
      if (!reading) {  // no more readings: the rest of the test passes quietly
        std::this_thread::sleep_until(end);
        break;
      }
      if (!*reading) break;
      peaks.push_back((*reading)->peak);
      (void)send_level(json::format_f32((*reading)->peak));
    }
    auto finished = finish_memory_recording(std::move(*recording));
    auto url = finished ? encode_microphone_test_wav(finished->audio.samples, finished->audio.sample_rate,
                                                     finished->audio.channels)
                        : Result<std::string, std::string>(Err(format_audio_input_error(finished.error())));
    if (!url) return Err(MicrophoneTestFailure{true, url.error(), "Не удалось завершить тестовую запись", std::nullopt});
    return MicrophoneTestResult{3000, microphone_test_signal_level(std::move(peaks)), std::move(*url)};
  }

  void request_start(const RecordingRequest&) override {}
  void request_stop(const RecordingRequest&) override {}
  void request_toggle(const RecordingRequest&) override {}
  void prime_prepared_microphone(std::string_view) override {}
  void start_quick_add_replacement() override {}
  void set_quick_add_hotkey_released() override {}
  void run_repeat_last_dictation() override {}
  void mark_repeat_shutting_down() override {}
  void shutdown_repeat_last_dictation(const ShutdownBudget&, ShutdownIssueLog&) override {}

 private:
  std::function<std::optional<std::string>()> selected_microphone_;
};

class BasicUpdateService final : public AppUpdateService {
 public:
  void spawn_update_task() override {}
  void stop() override {}
  bool installing() const override { return false; }
};

}  // namespace

Result<std::unique_ptr<ProcessingWorker>, std::string> make_basic_processing_worker() {
  auto worker = std::make_unique<BasicProcessingWorker>();
  if (auto started = worker->start(); !started) return Err("failed to start processing worker: " + started.error());
  return std::unique_ptr<ProcessingWorker>(std::move(worker));
}

Result<std::shared_ptr<FileProcessingWorker>, std::string> make_basic_file_processing_worker() {
  auto worker = std::make_shared<BasicFileProcessingWorker>();
  if (auto started = worker->start(); !started) return Err("failed to start file processing worker: " + started.error());
  return std::shared_ptr<FileProcessingWorker>(std::move(worker));
}

std::shared_ptr<RecordingRuntime> make_basic_recording_runtime(
    std::function<std::optional<std::string>()> selected_microphone) {
  return std::make_shared<BasicRecordingRuntime>(std::move(selected_microphone));
}
std::shared_ptr<AppUpdateService> make_basic_update_service() { return std::make_shared<BasicUpdateService>(); }

// ---- windows over the shell -----------------------------------------------------------------

namespace {

constexpr const char* kMain = "main";
constexpr const char* kWidget = "widget";

class ShellWindows final : public DesktopWindows, public std::enable_shared_from_this<ShellWindows> {
 public:
  ShellWindows(Shell& shell, AppLogHandle log, ShellWindowsOptions options)
      : shell_(shell), log_(std::move(log)), options_(std::move(options)) {}

  Result<void, std::string> show_main_window() override {
    if (!shell_.has_window(kMain)) return Err(std::string("main window is unavailable"));
    std::string errors;
    for (auto step : {&Shell::unminimize, &Shell::show, &Shell::focus}) {
      if (auto r = (shell_.*step)(kMain); !r) errors += (errors.empty() ? "" : "; ") + r.error();
    }
    if (!errors.empty()) return Err(errors);
    return Ok{};
  }
  Result<bool, std::string> main_window_visible() override {
    if (!shell_.has_window(kMain)) return Err(std::string("main window is unavailable"));
    return shell_.is_visible(kMain);
  }
  Result<void, std::string> hide_main_window() override { return shell_.hide(kMain); }
  void schedule_main_window_placement(const std::string&, int) override {}

  void run_widget_startup(std::function<void(WidgetStartupOutcome)> continuation) override {
    {
      std::lock_guard lock(mutex_);
      pending_ = std::move(continuation);
    }
    WindowConfig widget;
    widget.label = kWidget;
    widget.title = "Voxmerin";
    widget.url = "/widget";
    widget.width = 332;
    widget.height = 108;
    widget.resizable = false;
    widget.decorations = false;
    widget.transparent = true;
    widget.always_on_top = true;
    widget.skip_taskbar = true;
    widget.visible = false;
    widget.focus = false;
    widget.focusable = false;
    widget.hardware_acceleration = options_.hardware_acceleration;
    auto created = shell_.create_window(widget);
    WidgetStartupOutcome outcome;
    outcome.created = created.ok();
    WidgetAttempt attempt;
    attempt.mode = WidgetMode::Transparent;
    attempt.result = created ? AttemptResult::Succeeded : AttemptResult::Failed;
    attempt.stage = created ? AttemptStage::Ready : AttemptStage::WebviewBuild;
    if (!created) {
      // The shell's own text names the failure; its detail goes along.
      attempt.causes = diagnostic_from_error("widget_create", AnyError(ShellError{std::string(kShellWindowCreateFailed)},
                                                                        AnyError(OpaqueError{created.error()})))
                           .causes;
      outcome.error_text = "failed to create widget window: " + created.error();
    }
    StartupContext context;
    context.attempts.push_back(std::move(attempt));
    context.outcome = created ? StartupOutcome::Succeeded : StartupOutcome::Fatal;
    if (auto build = parse_version_components(build_version())) context.build = *build;
    outcome.diagnostic = new_diagnostic("widget_create", {});
    outcome.diagnostic.startup = std::move(context);
    std::function<void(WidgetStartupOutcome)> run;
    {
      std::lock_guard lock(mutex_);
      run = std::move(pending_);
      pending_ = nullptr;
    }
    if (run) run(std::move(outcome));
  }
  void release_widget_startup_on_exit() override {
    std::lock_guard lock(mutex_);
    pending_ = nullptr;
  }
  Result<void, std::string> present_widget_status(const WidgetSnapshot& snapshot) override {
    if (!shell_.has_window(kWidget)) return Err(std::string("widget window is unavailable"));
    shell_.emit(events::widget_state, serialize_widget_snapshot(snapshot));
    if (snapshot.status == WidgetStatus::Hidden) return shell_.hide(kWidget);
    if (auto monitor = shell_.primary_monitor()) {
      const WindowGeometry& area = monitor->work_area;
      (void)shell_.set_position(kWidget, area.x + (area.width - 332) / 2, area.y + area.height - 108 - 48);
    }
    return shell_.show(kWidget);
  }

  std::optional<std::string> show_notification(const NotificationItem& item) override {
    auto ts = app_log_time_ms_now(log_);
    if (!ts) return std::string("no clock");
    std::string message = item.message;
    if (item.error) message += "; code=" + item.error->code;
    (void)write_app_log_record(log_, *ts, AppLogLevel::info, "desktop_notice_shown", message);
    return std::nullopt;
  }
  bool notification_resize_matches(std::string_view, std::string_view, std::uint64_t) override { return false; }
  void request_notification_resize(std::string_view, std::uint64_t, double) override {}

  Result<void, std::string> build_tray(std::function<void(const std::string& item)> on_item) override {
    TrayOptions tray;
    tray.id = "voxmerin";
    tray.icon_path = options_.tray_icon;
    tray.title = title_text(false);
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
    auto self = weak_from_this();
    tray.on_activate = [self] {
      if (auto windows = self.lock()) (void)windows->show_main_window();
    };
    tray_ = Tray::create(shell_, std::move(tray));
    if (!tray_) return Err(std::string("failed to create the tray icon"));
    return Ok{};
  }
  Result<void, std::string> set_tray_item_enabled(const std::string& item, bool enabled) override {
    if (!tray_) return Err(std::string("tray icon is unavailable"));
    tray_->set_item_enabled(item, enabled);
    return Ok{};
  }
  void show_startup_ready_signal() override {
    if (!tray_) return;
    tray_->set_title(title_text(true));
    auto self = weak_from_this();
    // The normal title comes back after 6 s, through the main loop.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 6000,
        +[](gpointer data) -> gboolean {
          auto* weak = static_cast<std::weak_ptr<ShellWindows>*>(data);
          if (auto windows = weak->lock(); windows && windows->tray_) windows->tray_->set_title(windows->title_text(false));
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<ShellWindows>(self), +[](gpointer data) { delete static_cast<std::weak_ptr<ShellWindows>*>(data); });
  }

  void play_information_sound() override {
    shell_.post([] {
      if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
    });
  }

 private:
  std::string title_text(bool started) const {
    std::string text = started ? "Voxmerin запущен" : "Voxmerin";
    if (options_.elevated) text += " (с правами администратора)";
    return text;
  }

  Shell& shell_;
  AppLogHandle log_;
  ShellWindowsOptions options_;
  std::mutex mutex_;
  std::function<void(WidgetStartupOutcome)> pending_;
  std::unique_ptr<Tray> tray_;
};

}  // namespace

std::shared_ptr<DesktopWindows> make_shell_windows(Shell& shell, AppLogHandle log, ShellWindowsOptions options) {
  return std::make_shared<ShellWindows>(shell, std::move(log), std::move(options));
}

}  // namespace voxmerin::app_core
