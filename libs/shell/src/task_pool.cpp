#include <voxmerin/shell/task_pool.hpp>

#include <exception>

namespace voxmerin {

TaskPool::TaskPool(size_t threads, std::string name, FailureCallback on_failure)
    : name_(std::move(name)), on_failure_(std::move(on_failure)) {
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) {
    auto thread = NamedThread::spawn(name_, [this] { worker(); });
    if (thread) threads_.push_back(std::move(thread.value()));
  }
}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void TaskPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A task of this pool that asked for the shutdown cannot wait for its own
  // thread: join() lets that one go (logged) and waits for the others.
  for (auto& t : threads_) (void)t.join();
  threads_.clear();
}

void TaskPool::worker() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      if (on_failure_) on_failure_(std::string("task panicked: ") + e.what());
    } catch (...) {
      if (on_failure_) on_failure_("task panicked");
    }
  }
}

}  // namespace voxmerin
