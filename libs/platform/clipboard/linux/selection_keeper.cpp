// The process-wide keeper of our clipboard content.
//
// On X11 the clipboard content lives in its owner: when the connection of a
// clipboard worker closes while it owns CLIPBOARD, what the user pasted or
// had restored would vanish. Before that, the worker hands its targets to the
// keeper, which has its own thread, connection and window for the rest of the
// process, takes the selection over (unless another application owns it by
// then) and serves it until someone else takes it. At exit it offers what it
// serves to the clipboard manager.

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "voxmerin/common/named_thread.hpp"
#include "x11_selection.hpp"

namespace voxmerin::platform {
namespace {

class SelectionKeeper {
 public:
  static SelectionKeeper& instance() {
    // Never destroyed: its thread serves until the process ends.
    static SelectionKeeper* keeper = new SelectionKeeper();
    return *keeper;
  }

  void adopt(std::vector<ServedTarget> targets, Window from) {
    auto job = std::make_shared<Job>();
    job->targets = std::move(targets);
    job->from = from;
    std::unique_lock lock(mutex_);
    if (!start_locked()) return;
    post_locked(job);
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return job->done; });
  }

  // Never started: it holds nothing.
  ClipboardHandOver hand_over(MonotonicTime deadline) {
    auto job = std::make_shared<Job>();
    job->hand_over_by = deadline;
    std::unique_lock lock(mutex_);
    if (!started_ || failed_) return ClipboardHandOver::not_owned;
    post_locked(job);
    // The keeper gives up at the deadline itself; the margin covers its reply.
    if (!changed_.wait_until(lock, deadline + std::chrono::milliseconds(200), [&] { return job->done; })) {
      return ClipboardHandOver::timed_out;
    }
    return job->handed;
  }

 private:
  // Adopts `targets` from `from`, or, with `hand_over_by`, hands what the
  // keeper serves to the clipboard manager.
  struct Job {
    std::vector<ServedTarget> targets;
    Window from = 0;
    std::optional<MonotonicTime> hand_over_by;
    ClipboardHandOver handed = ClipboardHandOver::not_owned;
    bool done = false;
  };

  void post_locked(const std::shared_ptr<Job>& job) {
    jobs_.push_back(job);
    std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }

  bool start_locked() {
    if (failed_) return false;
    if (started_) return true;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      failed_ = true;
      return false;
    }
    auto thread = NamedThread::spawn("voxmerin-clipboard-keeper", [this] { run(); });
    if (!thread) {
      failed_ = true;
      return false;
    }
    thread_ = std::move(*thread);
    started_ = true;
    return true;
  }

  void finish_all_locked() {
    for (auto& job : jobs_) job->done = true;
    jobs_.clear();
    changed_.notify_all();
  }

  void run() {
    std::string error;
    std::unique_ptr<X11Selection> selection = X11Selection::open(error);
    if (!selection) {
      std::lock_guard lock(mutex_);
      failed_ = true;
      finish_all_locked();
      return;
    }
    for (;;) {
      const bool woken =
          selection->pump_until(std::chrono::steady_clock::now() + std::chrono::hours(1), wake_fd_) == PumpEnd::woken;
      if (selection->broken()) {
        std::lock_guard lock(mutex_);
        failed_ = true;
        finish_all_locked();
        return;
      }
      if (!woken) continue;
      std::uint64_t count = 0;
      (void)::read(wake_fd_, &count, sizeof count);
      std::deque<std::shared_ptr<Job>> jobs;
      {
        std::lock_guard lock(mutex_);
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) {
        if (job->hand_over_by) {
          job->handed = selection->save_to_clipboard_manager(*job->hand_over_by);
        } else if (selection->current_owner() == job->from && selection->take_ownership()) {
          // Only while the handing window still owns the clipboard: a newer
          // owner (the user copied something) is never pushed aside.
          for (auto& target : job->targets) selection->serve(target.target, target.data);
        }
        std::lock_guard lock(mutex_);
        job->done = true;
        changed_.notify_all();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Job>> jobs_;
  int wake_fd_ = -1;
  NamedThread thread_;  // serves for the rest of the process, like the keeper itself
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace

ClipboardHandOver hand_clipboard_to_manager(MonotonicTime deadline) {
  return SelectionKeeper::instance().hand_over(deadline);
}

std::string_view clipboard_hand_over_name(ClipboardHandOver outcome) {
  switch (outcome) {
    case ClipboardHandOver::not_owned: return "not_owned";
    case ClipboardHandOver::no_manager: return "no_manager";
    case ClipboardHandOver::saved: return "saved";
    case ClipboardHandOver::refused: return "refused";
    case ClipboardHandOver::timed_out: return "timed_out";
  }
  return "not_owned";
}

void keep_clipboard_content(X11Selection& selection) {
  SelectionKeeper::instance().adopt(selection.served(), selection.window());
  // Answer what was asked of us before the keeper took over.
  selection.pump_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
}

}  // namespace voxmerin::platform
