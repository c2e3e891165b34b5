/*
 * Keeps requested error details in a list guarded by mutex_ until they are acknowledged or handed
 * to the native dialog. request() adds an entry and tries to show the main window; acknowledge()
 * drops entries by id; run_due_checks() takes out those whose time has come without a recent
 * retain(). The watcher thread sleeps until the earliest next_check and then runs the checks. The
 * window callbacks are called with mutex_ released, so they may call back into the queue.
 */
#include "error_details.hpp"

#include <algorithm>

namespace voxmerin::app_core {

std::string serialize_error_details_entries(const std::vector<ErrorDetailsEntry>& entries) {
  return *json::to_compact(entries);
}

ErrorDetailsQueue::ErrorDetailsQueue(ErrorDetailsWindows windows, const Clock* clock)
    : windows_(std::move(windows)), clock_(clock ? clock : &system_clock()) {}

ErrorDetailsQueue::~ErrorDetailsQueue() { stop_watcher(); }

Result<void, std::string> ErrorDetailsQueue::start_watcher() {
  // The earliest time is worked out afresh after each wake, so a spurious wake, a new entry or an
  // acknowledged one needs no handling of its own.
  auto thread = NamedThread::spawn("voxmerin-error-details", [this] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      std::optional<MonotonicTime> next;
      for (const Entry& e : entries_) {
        if (!next || e.next_check < *next) next = e.next_check;
      }
      if (!next) {
        changed_.wait(lock);
        continue;
      }
      if (clock_->now_monotonic() < *next) {
        changed_.wait_until(lock, *next);
        continue;
      }
      // run_due_checks() locks mutex_ itself and the mutex is not recursive, so holding it here
      // would deadlock.
      lock.unlock();
      run_due_checks();
      lock.lock();
    }
  });
  if (!thread) return Err(std::move(thread).error());
  watcher_ = std::move(*thread);
  return Ok{};
}

void ErrorDetailsQueue::stop_watcher() {
  {
    // Set under the mutex so that the watcher cannot miss the notification between testing
    // stopping_ and starting to wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (watcher_.joinable()) (void)watcher_.join();
}

void ErrorDetailsQueue::request(AppError error, ErrorDetails details) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // Queued before the window is shown, so that a page which fetches as soon as it appears
    // already finds the entry.
    id = ++last_id_;
    entries_.push_back(Entry{ErrorDetailsEntry{id, std::move(error), std::move(details)},
                             clock_->now_monotonic() + kErrorDetailsCheckInterval});
  }
  changed_.notify_all();
  const bool shown = windows_.show_main_window && windows_.show_main_window();
  if (shown) {
    if (windows_.emit_requested) windows_.emit_requested();
    return;
  }
  std::optional<ErrorDetailsEntry> removed;
  {
    std::lock_guard lock(mutex_);
    // The lock was released meanwhile, so the entry is looked up again by id: if it was
    // acknowledged or taken by the watcher, nothing is shown here a second time.
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.entry.id == id; });
    if (it != entries_.end()) {
      removed = std::move(it->entry);
      entries_.erase(it);
    }
  }
  if (removed) fallback(*removed);
}

std::vector<ErrorDetailsEntry> ErrorDetailsQueue::pending() const {
  std::lock_guard lock(mutex_);
  std::vector<ErrorDetailsEntry> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.entry);
  return out;
}

void ErrorDetailsQueue::acknowledge(const std::vector<std::uint64_t>& ids) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return std::find(ids.begin(), ids.end(), e.entry.id) != ids.end(); });
}

void ErrorDetailsQueue::retain() {
  if (!windows_.main_window_visible || !windows_.main_window_visible()) return;
  std::lock_guard lock(mutex_);
  retained_at_ = clock_->now_monotonic();
}

void ErrorDetailsQueue::run_due_checks() {
  const MonotonicTime now = clock_->now_monotonic();
  std::vector<ErrorDetailsEntry> due;
  {
    std::lock_guard lock(mutex_);
    // The cast cuts to whole seconds: a retain 9.9 s old counts as 9 and is fresh, one 10.0 s old
    // is not.
    const bool fresh = retained_at_ && std::chrono::duration_cast<std::chrono::seconds>(now - *retained_at_) <
                                           kErrorDetailsCheckInterval;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->next_check > now) {
        ++it;
      } else if (fresh) {
        // Counted from now, not from the missed time: a check due at 10 s but run at 12 s comes
        // next at 22 s.
        it->next_check = now + kErrorDetailsCheckInterval;
        ++it;
      } else {
        due.push_back(std::move(it->entry));
        it = entries_.erase(it);
      }
    }
  }
  for (const ErrorDetailsEntry& entry : due) fallback(entry);
}

std::optional<MonotonicTime> ErrorDetailsQueue::next_check() const {
  std::lock_guard lock(mutex_);
  std::optional<MonotonicTime> next;
  for (const Entry& e : entries_) {
    if (!next || e.next_check < *next) next = e.next_check;
  }
  return next;
}

void ErrorDetailsQueue::fallback(const ErrorDetailsEntry& entry) {
  // A running main window refetches and no longer sees the entry.
  if (windows_.emit_requested) windows_.emit_requested();
  if (windows_.show_native_dialog) windows_.show_native_dialog(entry.error, entry.details);
}

}  // namespace voxmerin::app_core
