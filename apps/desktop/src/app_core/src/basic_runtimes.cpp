#include "voxmerin/app_core/basic_runtimes.hpp"

#include <gdk/gdk.h>

#include <condition_variable>
#include <mutex>

#include "voxmerin/app_core/frontend_events.hpp"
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

class BasicRecordingRuntime final : public RecordingRuntime {
 public:
  void request_start(const RecordingRequest&) override {}
  void request_stop(const RecordingRequest&) override {}
  void request_toggle(const RecordingRequest&) override {}
  void prime_prepared_microphone(std::string_view) override {}
  void start_quick_add_replacement() override {}
  void set_quick_add_hotkey_released() override {}
  void run_repeat_last_dictation() override {}
  void mark_repeat_shutting_down() override {}
  void shutdown_repeat_last_dictation(const ShutdownBudget&, ShutdownIssueLog&) override {}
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

std::shared_ptr<RecordingRuntime> make_basic_recording_runtime() { return std::make_shared<BasicRecordingRuntime>(); }
std::shared_ptr<AppUpdateService> make_basic_update_service() { return std::make_shared<BasicUpdateService>(); }

}  // namespace voxmerin::app_core
