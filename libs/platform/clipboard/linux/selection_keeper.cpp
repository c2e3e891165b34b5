// The process-wide keeper of our clipboard content.
//
// On X11 the clipboard content lives in its owner: when the connection of a
// clipboard worker closes while it owns CLIPBOARD, what the user pasted or
// had restored would vanish. Before that, the worker hands its targets to the
// keeper, which has its own thread, connection and window for the rest of the
// process, takes the selection over (unless another application owns it by
// then) and serves it until someone else takes it.

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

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
    jobs_.push_back(job);
    std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return job->done; });
  }

 private:
  struct Job {
    std::vector<ServedTarget> targets;
    Window from = 0;
    bool done = false;
  };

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
        // Only while the handing window still owns the clipboard: a newer
        // owner (the user copied something) is never pushed aside.
        if (selection->current_owner() == job->from && selection->take_ownership()) {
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

void keep_clipboard_content(X11Selection& selection) {
  SelectionKeeper::instance().adopt(selection.served(), selection.window());
  // Answer what was asked of us before the keeper took over.
  selection.pump_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
}

}  // namespace voxmerin::platform
