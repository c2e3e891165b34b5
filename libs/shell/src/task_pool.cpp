#include <voxmerin/shell/task_pool.hpp>

#include <pthread.h>

#include <exception>

namespace voxmerin {

void set_current_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

TaskPool::TaskPool(size_t threads, std::string name, FailureCallback on_failure)
    : name_(std::move(name)), on_failure_(std::move(on_failure)) {
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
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
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
  threads_.clear();
}

void TaskPool::worker() {
  set_current_thread_name(name_);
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
