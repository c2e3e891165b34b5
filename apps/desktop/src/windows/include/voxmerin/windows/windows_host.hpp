#pragma once

// What the windows of the program need of the rest of the application
// besides the core services (log, reports, shutdown flag): whether the
// application state exists, the native error dialog, restarts, the state of
// the widget's level stream, and the short-lived timer threads with their
// clock.
//
// The application core implements it over AppState
// (app_core/src/windows_wiring.cpp); tests use testing::FakeWindowsHost.
// Every call may come from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/records/frontend_results.hpp"
#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_log.hpp"
#include "voxmerin/records/app_error.hpp"

namespace voxmerin::windows {

class WindowsHost {
 public:
  virtual ~WindowsHost() = default;

  // ---- the application
  // False until the application state exists; window work and reports then
  // do nothing.
  virtual bool app_state_managed() = 0;
  // The application's version text ("2026.1002.416").
  virtual std::string app_version() = 0;
  // Whether the process runs with administrator rights (asked every time).
  virtual bool elevated() = 0;
  // The native error dialog on its own thread; returns at once.
  virtual void show_native_error_dialog(std::string_view title, const AppError& error) = 0;
  // Ends the desktop work and starts the program again with its main window.
  virtual void restart_application_visible() = 0;

  // ---- the widget's level stream
  // The level stream of the recording while it starts or runs.
  virtual std::optional<std::uint64_t> active_audio_level_stream_id() = 0;
  virtual void store_latest_audio_level(const WidgetAudioLevelSample& sample) = 0;
  virtual bool widget_audio_debug() = 0;
};

// A signal raised once, waited for with a deadline.
class OneShotSignal {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  bool raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
  }
  bool wait_until(MonotonicTime deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return raised_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// The short-lived named threads of the windows (repaint, hide, placement,
// time-outs, clean-up waits): each sleeps or waits and then posts work to
// the main thread; none is joined. Behind an interface so that tests run
// them by hand on a clock they move.
class WindowTimers {
 public:
  virtual ~WindowTimers() = default;
  virtual MonotonicTime now() = 0;
  // Starts `body` on a thread named `name` that nobody joins; the system's
  // error text when the thread cannot be started.
  virtual Result<void, std::string> spawn(std::string name, std::function<void()> body) = 0;
  virtual void sleep_until(MonotonicTime deadline) = 0;
  // True when the signal was raised before the deadline.
  virtual bool wait(OneShotSignal& signal, MonotonicTime deadline) = 0;

  void sleep_for(std::chrono::nanoseconds duration) { sleep_until(now() + duration); }
  // Wakes the sleepers, waits a short while for the started threads and
  // refuses new ones (at exit, while what the threads use still exists).
  virtual void stop() {}
};

// Real threads on the steady clock.
std::shared_ptr<WindowTimers> make_thread_timers();

}  // namespace voxmerin::windows
