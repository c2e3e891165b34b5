#pragma once

// A fixed set of named worker threads for blocking work. Tasks run in the
// order they were queued, on whichever worker is free; a task that throws is
// caught at the worker and reported through the pool's failure callback.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <voxmerin/common/named_thread.hpp>

#include <thread>
#include <vector>

namespace voxmerin {

class TaskPool {
 public:
  using FailureCallback = std::function<void(const std::string& what)>;

  TaskPool(size_t threads, std::string name, FailureCallback on_failure = {});
  ~TaskPool();  // finishes the queued tasks, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task; false once the pool is shutting down.
  bool spawn(std::function<void()> task);
  void shutdown();

 private:
  void worker();

  std::string name_;
  FailureCallback on_failure_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<NamedThread> threads_;
};

}  // namespace voxmerin
