#pragma once

// The model runner worker: one thread, "voxmerin-model-runner", owns the
// recognition child (voxmerin-model-runner serve) and serves every speech
// detection and transcription request of the program on it, one at a time.
//
//   auto worker = start_model_runner_worker(core, host, "1.4.0");   // starts the child at once
//   auto text = model_runner_transcribe(**worker, std::move(samples), cancel, kLivePriority);
//   auto ranges = model_runner_detect_speech(**worker, pcm_path, total, cancel, kBackgroundPriority);
//   ...
//   auto waiter = request_model_runner_worker_shutdown(**worker, core::ShutdownBudget::starting_now());
//   ... stop the other components ...
//   ShutdownIssueLog issues(budget);
//   await_model_runner_worker_cleanup(std::move(waiter), issues);
//
// Requests block the calling thread until the worker answers. The worker
// serves the stop before an update and the shutdown first, then live
// (dictation) requests, then the oldest background (file) request; a request
// in flight is never interrupted by a newer one. Each request is bounded by
// min(max(5 × ⌈samples / 16,000⌉, 30), 570) + 30 seconds and retried once
// after a failure of the runner (not after the runner's own Error answer).
// Cancellation is cooperative: the flag is read before each attempt and in
// every 100 ms of the wait; a cancelled request stops the child, so that its
// late answer cannot reach the next request.
//
// The child is watched while the worker is idle (every 250 ms): an
// unexpected exit is reported on the failure channel and the child is
// restarted once; the next restart waits for a request that ends with a live
// child. When the child cannot start from the installed model folder, the
// models are copied to the per-user safe folder and the child is started
// from there (safe_model_copy.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/core/core_services.hpp"
#include "voxmerin/common/cancel_token.hpp"
#include "voxmerin/common/channel.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/diagnostic_model/diagnostic.hpp"
#include "voxmerin/core/model_runner_failure.hpp"
#include "voxmerin/core/seam_errors.hpp"
#include "voxmerin/core/shutdown.hpp"
#include "voxmerin/model_runner_protocol/protocol.hpp"

namespace voxmerin::model_runner {

// Lower values are served first.
using RequestPriority = std::uint8_t;
inline constexpr RequestPriority kLivePriority = 0;        // dictation
inline constexpr RequestPriority kBackgroundPriority = 1;  // file transcription

// Where the runner and its models are.
struct RuntimeLayout {
  std::filesystem::path desktop_dir;       // the folder of the running program
  std::filesystem::path public_model_dir;  // the per-user safe model copy
  std::string app_version;                 // recorded in the copy's manifest
};

// The folder of /proc/self/exe, and the safe folder from XDG_CACHE_HOME or
// HOME. Errors: "failed to resolve desktop executable: …", "desktop
// executable has no parent: …", and the safe folder's.
Result<RuntimeLayout, std::string> resolve_runtime_layout(std::string_view app_version);

// desktop_dir/models/gigaam: the folder the runner is started with first.
std::filesystem::path installed_model_dir(const RuntimeLayout& layout);

// What the worker needs of the application besides the core services.
class ModelRunnerHost {
 public:
  virtual ~ModelRunnerHost() = default;
  // Sends `diagnostic` as an error report and writes one "error" record
  // `event` with `message` naming the report; the report's event id, none
  // when reporting is off.
  virtual std::optional<std::string> report_diagnostic(std::string_view event, std::string_view message,
                                                       const Diagnostic& diagnostic) = 0;
};

// The time limit of a request for `samples` samples: 60 s up to 6 s of audio,
// 5 s more per started second, 600 s at most.
std::chrono::seconds request_time_limit(std::uint64_t samples);

// Timings, as the program uses them; tests shorten them.
struct ModelRunnerOptions {
  std::chrono::milliseconds idle_poll{250};  // how often an idle worker looks at the child
  std::chrono::milliseconds ready_timeout{30'000};
  std::function<std::chrono::seconds(std::uint64_t samples)> time_limit = request_time_limit;
};

// What one stop of the child met, and whether its end was observed (or
// there was no child).
struct RunnerStopReport {
  std::vector<core::ShutdownComponentIssue> issues;
  MonotonicTime started_at;
  bool reaped = true;
};

struct WorkerShared;
struct ModelRunnerCommand;

// The handle requesters share. Releasing the last one shuts the worker down
// at once (no graceful phase) unless the exit shutdown already did.
class ModelRunnerWorker {
 public:
  ModelRunnerWorker(const ModelRunnerWorker&) = delete;
  ModelRunnerWorker& operator=(const ModelRunnerWorker&) = delete;
  ~ModelRunnerWorker();

 private:
  ModelRunnerWorker() = default;
  friend struct WorkerAccess;

  std::mutex commands_mutex_;
  std::optional<Sender<ModelRunnerCommand>> commands_;
  std::shared_ptr<WorkerShared> shared_;
  std::shared_ptr<core::CoreServices> core_;
  std::mutex failure_mutex_;
  std::optional<Receiver<core::ModelRunnerFailure>> failure_receiver_;
  std::mutex thread_mutex_;
  std::optional<NamedThread> thread_;
};

Result<std::shared_ptr<ModelRunnerWorker>, std::string> start_model_runner_worker(
    std::shared_ptr<core::CoreServices> core, std::shared_ptr<ModelRunnerHost> host, std::string_view app_version);
// The same with a layout and timings of the caller's (tests, benchmarks).
Result<std::shared_ptr<ModelRunnerWorker>, std::string> start_model_runner_worker(
    std::shared_ptr<core::CoreServices> core, std::shared_ptr<ModelRunnerHost> host, RuntimeLayout layout,
    ModelRunnerOptions options = {});

// ---- requests (any thread) -------------------------------------------------
//
// Errors the requester may get besides the runner's own texts:
// "model runner is shutting down", "model runner worker is unavailable",
// "model runner worker stopped before responding", "model runner request
// cancelled", "model runner request interrupted by shutdown", and for a
// detection "VAD PCM path is not valid UTF-8".

// The speech ranges of a raw f32 16 kHz PCM file, in the runner's order.
Result<std::vector<SampleRange>, std::string> model_runner_detect_speech(ModelRunnerWorker& worker,
                                                                         const std::filesystem::path& pcm_path,
                                                                         std::uint64_t total_samples,
                                                                         CancelToken cancel, RequestPriority priority);

// The text of 16 kHz mono samples, exactly as the runner returned it.
Result<std::string, std::string> model_runner_transcribe(ModelRunnerWorker& worker, std::vector<float> samples,
                                                         CancelToken cancel, RequestPriority priority);

// How many requests wait for the worker to take them up (it takes them up
// whenever it is not serving one).
std::size_t model_runner_waiting_requests(ModelRunnerWorker& worker);

// Stops the child before an update installation (the worker stays ready;
// the next request starts a new child). `not_stopped` when the worker does
// not confirm by `deadline`, `unavailable` when it takes no commands.
Result<void, core::ModelRunnerControlError> stop_model_runner_for_update(ModelRunnerWorker& worker,
                                                                         MonotonicTime deadline);

// The exit shutdown, in two halves so that the other components stop in
// between. The first marks the worker shutting down (requests are refused
// from now on), records the budget and sends the shutdown command.
struct ModelRunnerShutdownWaiter {
  std::optional<Receiver<RunnerStopReport>> reply;
  std::vector<core::ShutdownComponentIssue> issues;
  core::ShutdownBudget budget;
  std::optional<NamedThread> thread;
};
ModelRunnerShutdownWaiter request_model_runner_worker_shutdown(ModelRunnerWorker& worker,
                                                               const core::ShutdownBudget& budget);
// Waits for the stop by the hard deadline, joins the worker thread and
// appends what did not stop cleanly to `issues`.
void await_model_runner_worker_cleanup(ModelRunnerShutdownWaiter waiter, core::ShutdownIssueLog& issues);

// Shutdown without a graceful phase ({now, now, now + 250 ms}); its issues
// go to the log. What releasing the handle does.
void shutdown_model_runner_worker_now(ModelRunnerWorker& worker);

// The failure channel, once: `receiver_taken` afterwards. It closes when the
// worker thread ends.
Result<Receiver<core::ModelRunnerFailure>, core::ModelRunnerControlError> take_model_runner_failure_receiver(
    ModelRunnerWorker& worker);

}  // namespace voxmerin::model_runner
