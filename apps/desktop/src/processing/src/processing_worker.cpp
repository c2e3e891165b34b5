/*
 * Runs recognition jobs one at a time on a dedicated thread fed by a channel.
 * start_processing_worker builds the channel and a shutdown token, gives the sending side to the
 * worker object and the receiving side to the thread, and the loop there runs, settles, logs and
 * reports a job before taking the next. Stopping uses both shared parts: the token marks the
 * shutdown, and an empty message wakes a thread that waits on an empty queue. The token is read
 * again after a job, because a stop during the job changes how it is recorded and whether it is
 * reported.
 */
#include "voxmerin/processing/processing_worker.hpp"

#include <limits>
#include <mutex>
#include <variant>

#include "voxmerin/common/channel.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/processing/recognition_job.hpp"

namespace voxmerin::processing {

// The default value leaves the switch by break instead of a default label, so the compiler can
// still warn when a new enumerator is not handled. The other two name functions follow the same
// pattern.
std::string_view insertion_outcome_name(InsertionOutcome value) {
  switch (value) {
    case InsertionOutcome::succeeded: return "succeeded";
    case InsertionOutcome::failed: return "failed";
    case InsertionOutcome::not_attempted: break;
  }
  return "not_attempted";
}

std::string_view recognition_route_name(RecognitionRoute value) {
  switch (value) {
    case RecognitionRoute::voice_command: return "voice_command";
    case RecognitionRoute::ai_command: return "ai_command";
    case RecognitionRoute::dictation: break;
  }
  return "dictation";
}

std::string_view realtime_recognition_outcome_name(RealtimeRecognitionOutcome value) {
  switch (value) {
    case RealtimeRecognitionOutcome::no_audio: return "no_audio";
    case RealtimeRecognitionOutcome::empty: return "empty";
    case RealtimeRecognitionOutcome::cancelled: return "cancelled";
    case RealtimeRecognitionOutcome::blocked: return "blocked";
    case RealtimeRecognitionOutcome::error: return "error";
    case RealtimeRecognitionOutcome::success: break;
  }
  return "success";
}

std::uint64_t job_sample_count(const RecordedAudio& audio) {
  if (const auto* memory = std::get_if<InMemoryAudio>(&audio)) return memory->samples.size();
  return std::get<SpilledAudio>(audio).sample_count;
}

// 480'000 samples give 30'000 ms; 24'001 give 1'500, as the division drops the remainder. Above
// kMax / 1000 the product is pinned to kMax, since a wrapped one would turn a huge count into a
// short duration.
std::uint64_t captured_audio_duration_ms(std::uint64_t samples) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t product = samples > kMax / 1000 ? kMax : samples * 1000;
  return product / 16000;
}

std::optional<ProcessingFailureNotice> processing_failure_notice(const JobFailure& failure) {
  if (failure.kind != JobFailure::Kind::failed) return std::nullopt;
  return ProcessingFailureNotice{"recording_process_failed", "Не удалось распознать или вставить текст."};
}

void settle_recognition_outcome(RealtimeRecognitionSummary& summary, const Result<void, JobFailure>& result,
                                bool shutdown) {
  // Cancellation is tested first and overrides whatever the job wrote, even a finished job's
  // outcome, and drops its error code.
  if (shutdown || (!result && result.error().kind == JobFailure::Kind::cancelled)) {
    summary.outcome = RealtimeRecognitionOutcome::cancelled;
    summary.error_code.reset();
    return;
  }
  if (result) {
    // An outcome the job chose itself, such as empty or no_audio, is kept; success only fills the
    // gap.
    if (!summary.outcome) summary.outcome = RealtimeRecognitionOutcome::success;
    return;
  }
  // A failed job that already set an outcome, such as blocked, keeps it along with its own error
  // code or lack of one. The generic code is added only when neither was set.
  if (!summary.outcome) {
    summary.outcome = RealtimeRecognitionOutcome::error;
    if (!summary.error_code) summary.error_code = "processing_failed";
  }
}

namespace {

constexpr std::string_view kComponent = "processing_worker";

struct JobMessage {
  std::uint64_t job_id = 0;
  core::RecognitionJob job;
};
// A job, or the stop signal (empty).
using WorkerMessage = std::optional<JobMessage>;

// Expects a settled summary; settle_recognition_outcome leaves an outcome on every path, so the
// fallback to success is not reached from the loop. Optional values that are not set are left out
// of the record instead of being written as null.
void log_completion(core::CoreServices& core, const RealtimeRecognitionSummary& s) {
  const RealtimeRecognitionOutcome outcome = s.outcome.value_or(RealtimeRecognitionOutcome::success);
  LogFields fields{{"operation", json::Value("realtime_recognition")},
                   {"job_id", json::Value(s.job_id)},
                   {"outcome", json::Value(realtime_recognition_outcome_name(outcome))},
                   {"recording_duration_ms", json::Value(s.recording_duration_ms)},
                   {"captured_audio_duration_ms", json::Value(s.captured_audio_duration_ms)},
                   {"insertion_outcome", json::Value(insertion_outcome_name(s.insertion_outcome))}};
  if (s.recognition_duration_ms) fields["recognition_duration_ms"] = json::Value(*s.recognition_duration_ms);
  if (s.route) fields["route"] = json::Value(recognition_route_name(*s.route));
  if (s.error_code) fields["error_code"] = json::Value(*s.error_code);
  // no_audio and empty count as normal endings and are logged as info, like success.
  const AppLogLevel level =
      outcome == RealtimeRecognitionOutcome::cancelled || outcome == RealtimeRecognitionOutcome::blocked
          ? AppLogLevel::warning
      : outcome == RealtimeRecognitionOutcome::error ? AppLogLevel::error
                                                     : AppLogLevel::info;
  core.log(level, "realtime_recognition_completed", "realtime recognition completed", std::move(fields));
}

// The same detail, with the job id in front, goes into the failure report and the notice's
// diagnostic, and the report's event id ties the two together. Cancelled and already reported
// failures return before anything is written.
void notify_failure(core::CoreServices& core, std::uint64_t job_id, const JobFailure& failure) {
  const auto notice = processing_failure_notice(failure);
  if (!notice) return;
  constexpr std::string_view kOperation = "recording_process_failed";
  const std::string detail = "job_id=" + std::to_string(job_id) + "; " + failure.text;
  auto event_id = core.report_failure(kOperation, detail);
  AppError error = app_error_with_recovery(
      app_error_with_diagnostic(unexpected_app_error(notice->code, notice->message, std::move(event_id)),
                                diagnostic_from_message(kOperation, detail)),
      "Повторите запись.");
  core.notify_error(error);
}

void run_worker_loop(ProcessingContext context, Receiver<WorkerMessage> receiver, CancelToken shutdown,
                     RecognitionJobRunner runner) {
  core::CoreServices& core = *context.core;
  for (;;) {
    // Checked before each receive, so jobs queued ahead of the stop message are not started once
    // the flag is set.
    if (shutdown.is_requested()) break;
    auto message = receiver.receive();
    // Two ways to end: no message means the channel is closed, an empty one is the stop signal.
    if (!message || !*message) break;
    JobMessage job = std::move(**message);
    RealtimeRecognitionSummary summary;
    summary.job_id = job.job_id;
    summary.recording_duration_ms = job.job.recording_duration_ms;
    // The audio must be measured here, because the job is moved into the runner below.
    summary.captured_audio_duration_ms = captured_audio_duration_ms(job_sample_count(job.job.audio));
    core.log(AppLogLevel::info, "realtime_recognition_started", "realtime recognition started",
             LogFields{{"operation", json::Value("realtime_recognition")},
                       {"outcome", json::Value("started")},
                       {"job_id", json::Value(job.job_id)}});
    auto result = runner(context, std::move(job.job), summary.captured_audio_duration_ms, shutdown, summary);
    settle_recognition_outcome(summary, result, shutdown.is_requested());
    log_completion(core, summary);
    // Leaving here skips both the notice and record_job_finished, but the completion record has
    // already been written.
    if (shutdown.is_requested()) break;
    if (!result) notify_failure(core, summary.job_id, result.error());
    // Reached after failures as well as successes; otherwise a failed job would stay in the
    // recording runtime's pending count.
    context.host->record_job_finished(summary.job_id);
  }
  // Messages still queued behind the stop are dropped with the receiver.
}

class DictationProcessingWorker final : public core::ProcessingWorker {
 public:
  DictationProcessingWorker(Sender<WorkerMessage> sender, CancelToken shutdown)
      : sender_(std::move(sender)), shutdown_(std::move(shutdown)) {}

  // Covers an owner that did not stop the worker itself, with 250 ms for the thread to finish. The
  // issues collected here go no further than this local log.
  ~DictationProcessingWorker() override {
    request_stop();
    const auto now = std::chrono::steady_clock::now();
    const core::ShutdownBudget budget{now, now + std::chrono::milliseconds(250), now + std::chrono::milliseconds(250)};
    core::ShutdownIssueLog issues(budget);
    join(budget, issues);
  }

  void set_thread(NamedThread thread) {
    std::lock_guard lock(thread_mutex_);
    thread_ = std::move(thread);
  }

  // Returns once the job is queued, without waiting for it to run. The flag refuses new jobs as
  // soon as a stop is requested; a failed send means the thread's receiver is gone, which is
  // reported as unavailable.
  Result<void, core::ProcessingWorkerError> enqueue_recognition_job(std::uint64_t job_id,
                                                                    core::RecognitionJob job) override {
    using core::ProcessingWorkerErrorKind;
    if (shutdown_.is_requested()) return Err(core::ProcessingWorkerError{ProcessingWorkerErrorKind::shutting_down});
    if (!sender_.send(WorkerMessage(JobMessage{job_id, std::move(job)}))) {
      return Err(core::ProcessingWorkerError{ProcessingWorkerErrorKind::unavailable});
    }
    return Ok{};
  }

  // The flag goes first, so a thread woken by the empty message, or just finishing a job, already
  // sees the shutdown. The message alone would wait behind the queued jobs, and the flag alone
  // would not wake a blocked receive.
  void request_stop() override {
    shutdown_.request();
    (void)sender_.send(WorkerMessage());
  }

  void join(const core::ShutdownBudget& budget, core::ShutdownIssueLog& issues) override {
    std::optional<NamedThread> thread;
    {
      // Only the handover happens under the mutex; the wait runs outside it. When no joinable
      // thread is held, an empty optional is passed on.
      std::lock_guard lock(thread_mutex_);
      if (thread_.joinable()) thread.emplace(std::move(thread_));
    }
    core::join_thread_with_deadline(thread, kComponent, budget, issues);
  }

 private:
  Sender<WorkerMessage> sender_;
  CancelToken shutdown_;
  std::mutex thread_mutex_;
  NamedThread thread_;
};

}  // namespace

Result<std::unique_ptr<core::ProcessingWorker>, std::string> start_processing_worker(ProcessingContext context,
                                                                                     RecognitionJobRunner runner) {
  if (!runner) runner = run_recognition_job;
  auto [sender, receiver] = make_channel<WorkerMessage>();
  // The worker and the thread each get a copy of this token, and stopping relies on the copies
  // sharing one flag.
  CancelToken shutdown;
  auto worker = std::make_unique<DictationProcessingWorker>(std::move(sender), shutdown);
  struct ThreadState {
    ProcessingContext context;
    Receiver<WorkerMessage> receiver;
    CancelToken shutdown{};
    RecognitionJobRunner runner;
  };
  // Holding the state through a shared pointer keeps the thread's closure copyable even though the
  // state itself is meant to be moved.
  auto state = std::make_shared<std::optional<ThreadState>>(
      ThreadState{std::move(context), std::move(receiver), shutdown, std::move(runner)});
  auto thread = NamedThread::spawn("voxmerin-processing", [state] {
    // The thread takes the state out and empties the shared slot, so the context and the receiver
    // end with the loop and not with the closure. Later sends then fail instead of filling a queue
    // nobody reads.
    ThreadState owned = std::move(**state);
    state->reset();
    run_worker_loop(std::move(owned.context), std::move(owned.receiver), std::move(owned.shutdown),
                    std::move(owned.runner));
  });
  // Returning here destroys the worker, whose destructor then runs without a thread to wait for.
  if (!thread) return Err("failed to start processing worker: " + thread.error());
  // The thread may already be running by now; that is fine, since its loop uses its own state and
  // not the worker object.
  worker->set_thread(std::move(*thread));
  return std::unique_ptr<core::ProcessingWorker>(std::move(worker));
}

}  // namespace voxmerin::processing
