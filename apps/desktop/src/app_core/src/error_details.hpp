#pragma once

// The error details queue: full details of an AppError that a small window
// (widget, notification) asks the main window to show. Requests wait in the
// queue until the main window's front end has shown and acknowledged them;
// one that the main window cannot show in time is taken out and shown in the
// native error dialog instead, so that no requested details are lost.
//
// The main window's page polls get_pending_error_details (on start, on the
// event "desktop-error-details-requested" and every 3 s) and confirms each
// successful fetch with retain_error_details. A request is checked 10 s after
// it was made and every 10 s after that: while the last retain is younger
// than 10 whole seconds it stays; otherwise it is removed and shown natively.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "voxmerin/core/seam_errors.hpp"
#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/records/app_error.hpp"
#include "voxmerin/records/frontend_results.hpp"

namespace voxmerin::app_core {

// The requests as get_pending_error_details answers them (ErrorDetailsEntry):
// [{"id":1,"error":{...},"details":{"httpStatus":404}}, ...]
std::string serialize_error_details_entries(const std::vector<ErrorDetailsEntry>& entries);

inline constexpr std::chrono::seconds kErrorDetailsCheckInterval{10};
inline constexpr const char* kErrorDetailsDialogTitle = "Подробности";

// What the queue needs of the windows and the dialog.
struct ErrorDetailsWindows {
  // Shows and focuses the main window; an error when it is missing or fails.
  std::function<Result<void, core::WindowError>()> show_main_window;
  // Whether the main window exists and is visible (an error counts as no).
  std::function<bool()> main_window_visible;
  // Sends "desktop-error-details-requested" to the main window only.
  std::function<void()> emit_requested;
  // Shows the native error dialog titled "Подробности" on a thread of its own.
  std::function<void(const AppError&, const ErrorDetails&)> show_native_dialog;
};

class ErrorDetailsQueue {
 public:
  // `clock` must outlive the queue. Checks run only once start_watcher() ran.
  explicit ErrorDetailsQueue(ErrorDetailsWindows windows, const Clock* clock = &system_clock());
  ~ErrorDetailsQueue();
  ErrorDetailsQueue(const ErrorDetailsQueue&) = delete;
  ErrorDetailsQueue& operator=(const ErrorDetailsQueue&) = delete;

  // Starts the thread "voxmerin-error-details" that runs the checks when due.
  Result<void, std::string> start_watcher();
  // Ends and joins the watcher thread (pending requests are lost at exit).
  void stop_watcher();

  // ---- the four commands
  void request(AppError error, ErrorDetails details);
  std::vector<ErrorDetailsEntry> pending() const;
  void acknowledge(const std::vector<std::uint64_t>& ids);
  void retain();

  // Runs every check that is due at the clock's current time (the watcher
  // thread calls it; tests call it after moving a fake clock).
  void run_due_checks();
  // The time of the next check, none when nothing is queued.
  std::optional<MonotonicTime> next_check() const;

 private:
  struct Entry {
    ErrorDetailsEntry entry;
    MonotonicTime next_check;
  };
  void fallback(const ErrorDetailsEntry& entry);

  ErrorDetailsWindows windows_;
  const Clock* clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  std::optional<MonotonicTime> retained_at_;
  std::uint64_t last_id_ = 0;
  bool stopping_ = false;
  NamedThread watcher_;
};

}  // namespace voxmerin::app_core
