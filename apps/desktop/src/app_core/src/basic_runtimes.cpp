/*
 * Supplies basic workers and runtimes behind the program's interfaces, created through the factory
 * functions at the end. The processing worker passes queued jobs to a caller's sink on its own
 * thread, while the file worker keeps a thread that only waits and refuses queue changes. The
 * recording runtime performs a real three-second microphone test, but its other operations do
 * nothing or report that they are unavailable. Both workers are used in the same order: start,
 * then work or wakes, then a stop request, then a join within the shutdown budget.
 */
#include "voxmerin/app_core/basic_runtimes.hpp"

#include <gdk/gdk.h>

#include <condition_variable>
#include <deque>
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
  // The thread's function captures this, so the object must stay at its address while the thread
  // runs. If spawning fails, thread_ stays unjoinable and the destructor skips the join.
  Result<void, std::string> start(std::string name) {
    auto thread = NamedThread::spawn(std::move(name), [this] {
      std::unique_lock lock(mutex_);
      for (;;) {
        // The predicate is checked before sleeping, so a wake sent before the thread reaches this
        // line is not lost. Several wakes may collapse into one: three calls leave wakes_ at 3,
        // and a single pass sets it back to 0.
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
    // Stop comes before the join, since the loop ends on nothing else and the join would otherwise
    // wait forever.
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
      // Set under the mutex so that the change cannot fall between the waiter's check and its
      // sleep, where the notification would be missed.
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

// Takes recognition jobs into its queue and hands each to `sink` on its
// own thread, in order; the recognition itself is not part of this worker.
class BasicProcessingWorker final : public ProcessingWorker {
 public:
  explicit BasicProcessingWorker(RecognitionJobSink sink) : sink_(std::move(sink)) {}
  // Waits without a deadline for a job already in the sink. After a bounded join that finished in
  // time, there is no thread left to wait for here.
  ~BasicProcessingWorker() override {
    request_stop();
    if (thread_.joinable()) (void)thread_.join();
  }
  Result<void, std::string> start() {
    auto thread = NamedThread::spawn("voxmerin-processing", [this] { run(); });
    if (!thread) return Err(std::move(thread).error());
    thread_ = std::move(*thread);
    return Ok{};
  }
  Result<void, std::string> enqueue_recognition_job(std::uint64_t job_id, RecognitionJob job) override {
    {
      std::lock_guard lock(mutex_);
      // Checked under the same lock that request_stop takes, so no job enters the queue once the
      // stop is set. Success means the job was queued, not that the sink has received it.
      if (stop_) return Err(std::string("processing worker is shutting down"));
      queue_.emplace_back(job_id, std::move(job));
    }
    changed_.notify_all();
    return Ok{};
  }
  void request_stop() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
  }
  void join(const ShutdownBudget& budget, ShutdownIssueLog& issues) override {
    join_thread_with_deadline(thread_, "processing_worker", budget, issues);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // The stop wins over waiting jobs. If three are queued when it is set, none of them is
      // handed out and they are destroyed with the queue; a job already in the sink is finished
      // first.
      if (stop_) return;
      // Moves the pair into locals before the pop, which destroys the queue's element.
      auto [job_id, job] = std::move(queue_.front());
      queue_.pop_front();
      // The sink runs unlocked, so other threads can enqueue or request a stop during a long job,
      // and the sink itself may enqueue without deadlocking. An empty sink simply discards the
      // job.
      lock.unlock();
      if (sink_) sink_(job_id, std::move(job));
      lock.lock();
    }
  }

  RecognitionJobSink sink_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::deque<std::pair<std::uint64_t, RecognitionJob>> queue_;
  NamedThread thread_;
};

// Accepts wakes but holds no tasks, which is why stopping for an update and recovering interrupted
// tasks succeed at once.
class BasicFileProcessingWorker final : public FileProcessingWorker {
 public:
  Result<void, std::string> start() { return thread_.start("voxmerin-file-processing"); }
  Result<void, std::string> wake() override {
    if (!thread_.wake()) return Err(std::string("file processing worker is shutting down"));
    return Ok{};
  }
  Result<FilesSnapshot, std::string> clear_queue() override { return Err(std::string("file processing is unavailable")); }
  Result<std::optional<FilesSnapshot>, std::string> cancel_task(std::string_view) override {
    return Err(std::string("file processing is unavailable"));
  }
  Result<void, std::string> stop_for_update(std::chrono::milliseconds) override { return Ok{}; }
  Result<void, std::string> recover_interrupted_tasks() override { return Ok{}; }
  // Only signals the thread and ignores the budget; the time limit applies in join, which is
  // called afterwards.
  void set_shutdown_deadline(const ShutdownBudget&) override { thread_.stop(); }
  void join(const ShutdownBudget& budget, ShutdownIssueLog& issues) override {
    thread_.join("file_processing_worker", budget, issues);
  }

 private:
  WaitingThread thread_;
};

MicrophoneTestOutcome microphone_test_failure(const AudioInputError& error) {
  MicrophoneTestOutcome failure;
  // Starts as an expected failure, which the missing-microphone and denied-access cases keep. The
  // default branch changes it to unexpected, so an error kind without its own case lands there.
  failure.kind = MicrophoneTestOutcome::Kind::expected_failure;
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
      failure.kind = MicrophoneTestOutcome::Kind::unexpected_failure;
      failure.message = "Не удалось проверить микрофон.";
      failure.recovery = "Попробуйте ещё раз или перезапустите Voxmerin.";
  }
  return failure;
}

class BasicRecordingRuntime final : public RecordingRuntime {
 public:
  explicit BasicRecordingRuntime(std::function<std::optional<std::string>()> selected_microphone)
      : selected_microphone_(std::move(selected_microphone)) {}

  // Blocks the calling thread for about three seconds once recording starts, and calls on_level on
  // that same thread. Failures to open or start go through microphone_test_failure; those in
  // finishing or encoding are reported as unexpected.
  MicrophoneTestOutcome run_microphone_test(
      std::function<void(float)> on_level,
      std::function<Result<std::string, std::string>(const InMemoryAudio&)> encode_wav) override {
    auto host = platform::pulse_audio_host();
    // Both an empty callback and a callback that returns no id lead to the default microphone.
    const std::optional<std::string> id = selected_microphone_ ? selected_microphone_() : std::nullopt;
    auto microphone = id ? open_microphone_by_id(*host, *id) : open_default_microphone(*host);
    if (!microphone) return microphone_test_failure(microphone.error());
    auto [levels_tx, levels_rx] = make_channel<LevelReading>(256);
    auto recording = start_prepared_recording_with_levels(std::move(*microphone), std::move(levels_tx),
                                                          kDefaultLevelCalibration, std::nullopt);
    if (!recording) return microphone_test_failure(recording.error());
    std::vector<float> peaks;
    // A fixed end point, not a wait per reading, keeps the length the same however many readings
    // arrive.
    const MonotonicTime end = MonotonicTime::clock::now() + std::chrono::seconds(3);
    while (MonotonicTime::clock::now() < end) {
      auto reading = levels_rx.receive_until(end);
      if (!reading) {  // no more readings: the rest of the test passes quietly
        // The recording continues during this sleep, so losing the level readings early does not
        // shorten the captured audio.
        std::this_thread::sleep_until(end);
        break;
      }
      if (!*reading) break;
      peaks.push_back((*reading)->peak);
      if (on_level) on_level((*reading)->peak);
    }
    auto finished = finish_memory_recording(std::move(*recording));
    // Picks the first failure in order: the recording's own error, then a missing encoder. The
    // audio is read only after finishing has succeeded.
    auto url = !finished  ? Result<std::string, std::string>(Err(format_audio_input_error(finished.error())))
               : encode_wav ? encode_wav(finished->audio)
                            : Result<std::string, std::string>(Err(std::string("no WAV encoder for the microphone test")));
    MicrophoneTestOutcome outcome;
    if (!url) {
      outcome.kind = MicrophoneTestOutcome::Kind::unexpected_failure;
      outcome.message = "Не удалось завершить тестовую запись";
      outcome.detail = url.error();
      return outcome;
    }
    outcome.audio_url = std::move(*url);
    // The nominal test length, matching the three-second end point above, not a measurement of the
    // captured audio.
    outcome.duration_ms = 3000;
    outcome.signal_level = microphone_test_signal_level(std::move(peaks));
    return outcome;
  }

  void request_start(const RecordingRequest&) override {}
  void request_stop(const RecordingRequest&) override {}
  void request_toggle(const RecordingRequest&) override {}
  void prime_prepared_microphone(std::string_view) override {}
  // Null tells callers that there is no prepared microphone, in line with the empty prime and the
  // false from reconfigure.
  std::shared_ptr<PreparedMicrophoneSlot> prepared_microphone() override { return nullptr; }
  bool reconfigure_prepared_microphone(const std::optional<std::string>&, bool) override { return false; }
  void set_recording_update_gate(bool) override {}
  Result<FileTranscriptionTempDir, std::string> create_file_transcription_temp_dir() override {
    return Err(std::string("the recording runtime is not available"));
  }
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

Result<std::unique_ptr<ProcessingWorker>, std::string> make_basic_processing_worker(RecognitionJobSink sink) {
  // The worker is on the heap before its thread starts, because the thread keeps a pointer to it.
  // Handing over the owning pointer later does not move the object.
  auto worker = std::make_unique<BasicProcessingWorker>(std::move(sink));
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

}  // namespace voxmerin::app_core
