#pragma once

// The model runner worker's own state and steps, run on its thread only.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "runner_process.hpp"
#include "voxmerin/model_runner/model_runner_worker.hpp"

namespace voxmerin::model_runner {

// Shared by the handle and the worker thread.
struct WorkerShared {
  std::atomic<bool> shutting_down{false};
  // Locked before shutdown_deadlines' own lock, never the other way round.
  std::mutex shutdown_state_mutex;
  bool shutdown_started = false;
  std::shared_ptr<SharedShutdownPlan> shutdown_deadlines = std::make_shared<SharedShutdownPlan>();

  // Both flags under the state lock: the safe-copy fallback is refused from now on.
  bool shutdown_begun() {
    std::lock_guard lock(shutdown_state_mutex);
    return shutdown_started || shutting_down.load();
  }
};

struct StopForUpdateAck {};

// One command for the worker, each with a reply channel of capacity 1 that
// the requester made for it alone.
struct ModelRunnerCommand {
  struct Transcribe {
    std::vector<float> samples;
    CancelToken cancel{};
    RequestPriority priority = kLivePriority;
    Sender<Result<std::string, std::string>> reply;
  };
  struct DetectSpeech {
    std::string pcm_path;
    std::uint64_t total_samples = 0;
    CancelToken cancel{};
    RequestPriority priority = kLivePriority;
    Sender<Result<std::vector<SampleRange>, std::string>> reply;
  };
  struct StopForUpdate {
    Sender<StopForUpdateAck> reply;
  };
  struct Shutdown {
    Sender<RunnerStopReport> reply;
  };
  std::variant<Transcribe, DetectSpeech, StopForUpdate, Shutdown> value;
};

struct WorkerState {
  std::unique_ptr<ModelRunnerProcess> runner;
  Sender<core::ModelRunnerFailure> failures;
  RuntimeLayout layout;
  std::deque<ModelRunnerCommand> pending;
  std::shared_ptr<core::CoreServices> core;
  std::shared_ptr<ModelRunnerHost> host;
  std::shared_ptr<WorkerShared> shared;
  bool restart_attempted = false;
  ModelRunnerOptions options;
};

// The index of the command to serve next: the first stop or shutdown, else
// the first live request, else the oldest. `pending` is not empty.
std::size_t pick_model_runner_command(const std::deque<ModelRunnerCommand>& pending);

void run_model_runner_worker(WorkerState& state, Receiver<ModelRunnerCommand>& commands);

enum class StartFailureKind { plain, after_fallback };
struct StartFailure {
  std::string message;
  StartFailureKind kind = StartFailureKind::plain;
};
Result<void, StartFailure> start_model_runner_with_fallback(WorkerState& state);
RunnerStopReport stop_model_runner_child(WorkerState& state, bool graceful);

// False after Shutdown (the worker then ends).
bool handle_model_runner_command(WorkerState& state, ModelRunnerCommand command);
Result<RunnerResponse, std::string> wait_for_model_runner_response(WorkerState& state, std::chrono::nanoseconds limit,
                                                                   const CancelToken& cancel);

}  // namespace voxmerin::model_runner
