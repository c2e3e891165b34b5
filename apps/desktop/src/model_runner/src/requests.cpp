/*
 * Gives callers a handle to the runner worker: it starts the worker thread, sends commands to it
 * over a channel and blocks for the replies. A request brings its own one-slot reply channel, so
 * answers cannot reach the wrong caller. Shutdown runs in a fixed order: record the deadline and
 * raise the flag, send the shutdown command, collect the report, join the thread and last drop the
 * channels. The flag is shared with the worker, so new requests are refused here and queued ones
 * over there.
 */
#include <unistd.h>

#include <cerrno>

#include "voxmerin/common/io_error.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/model_runner/safe_model_copy.hpp"
#include "worker_internal.hpp"

namespace voxmerin::model_runner {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The handle's private parts, for the operations below.
struct WorkerAccess {
  static std::shared_ptr<ModelRunnerWorker> make() {
    return std::shared_ptr<ModelRunnerWorker>(new ModelRunnerWorker());
  }
  // Returns a copy of the sender made under the lock, so sending happens without holding it. Empty
  // once release has run.
  static std::optional<Sender<ModelRunnerCommand>> commands(ModelRunnerWorker& w) {
    std::lock_guard lock(w.commands_mutex_);
    return w.commands_;
  }
  static WorkerShared& shared(ModelRunnerWorker& w) { return *w.shared_; }

  // Sends `command`; false when the worker no longer takes commands.
  static bool send(ModelRunnerWorker& w, ModelRunnerCommand command) {
    auto sender = commands(w);
    return sender && sender->send(std::move(command)).ok();
  }

  // Builds both channels and the state, starts the thread and fills in the handle last. The caller
  // keeps the command sender and the failure receiver; the thread owns the opposite ends.
  static Result<std::shared_ptr<ModelRunnerWorker>, std::string> start(std::shared_ptr<core::CoreServices> core,
                                                                       std::shared_ptr<ModelRunnerHost> host,
                                                                       RuntimeLayout layout,
                                                                       ModelRunnerOptions options) {
    auto [command_sender, command_receiver] = make_channel<ModelRunnerCommand>();
    auto [failure_sender, failure_receiver] = make_channel<core::ModelRunnerFailure>();
    auto shared = std::make_shared<WorkerShared>();
    auto state = std::make_shared<WorkerState>(WorkerState{nullptr,
                                                           std::move(failure_sender),
                                                           std::move(layout),
                                                           {},
                                                           core,
                                                           std::move(host),
                                                           shared,
                                                           false,
                                                           std::move(options)});
    auto receiver = std::make_shared<Receiver<ModelRunnerCommand>>(std::move(command_receiver));
    auto thread = NamedThread::spawn("voxmerin-model-runner", [state, receiver]() mutable {
      // The state and the receiver go when the thread ends: the queued
      // requests' reply channels and the failure channel close then.
      auto own_state = std::move(state);
      auto own_receiver = std::move(receiver);
      run_model_runner_worker(*own_state, *own_receiver);
    });
    if (!thread) return Err("failed to start model runner worker: " + thread.error());

    // The handle is made once the thread runs, so a failed start leaves no handle whose destructor
    // would try to shut a worker down.
    std::shared_ptr<ModelRunnerWorker> worker = make();
    worker->commands_.emplace(std::move(command_sender));
    worker->shared_ = std::move(shared);
    worker->core_ = std::move(core);
    worker->failure_receiver_.emplace(std::move(failure_receiver));
    worker->thread_.emplace(std::move(*thread));
    return worker;
  }

  // May be called again. The first call takes the thread and sends the shutdown command; later
  // ones find no thread and can only bring the deadline forward. With 5 s recorded, a budget of 2
  // s replaces it and one of 8 s is ignored.
  static ModelRunnerShutdownWaiter request_shutdown(ModelRunnerWorker& w, const ShutdownBudget& budget) {
    WorkerShared& shared = *w.shared_;
    {
      std::lock_guard state_lock(shared.shutdown_state_mutex);
      {
        // Taken inside the state lock; code that needs both mutexes has to keep this order or risk
        // a deadlock.
        std::lock_guard plan_lock(shared.shutdown_deadlines->mutex);
        auto& recorded = shared.shutdown_deadlines->budget;
        if (!recorded || budget.hard_deadline < recorded->hard_deadline) recorded = budget;
      }
      // Set after the budget is recorded, so a thread that sees the flag also finds the deadline.
      shared.shutdown_started = true;
      shared.shutting_down.store(true);
    }
    ModelRunnerShutdownWaiter waiter{std::nullopt, {}, budget, std::nullopt};
    {
      std::lock_guard lock(w.thread_mutex_);
      waiter.thread = std::move(w.thread_);
      // Moving out of an optional leaves it engaged; without the reset a second call would take an
      // empty thread for a live one.
      w.thread_.reset();
    }
    if (waiter.thread) {
      // Sent with the flag already up: requests the worker picks up from now on are refused at
      // once and do not hold up this command.
      auto [reply, receiver] = make_channel<RunnerStopReport>(1);
      if (send(w, ModelRunnerCommand{ModelRunnerCommand::Shutdown{std::move(reply)}})) {
        waiter.reply.emplace(std::move(receiver));
      } else {
        // The thread is still in the waiter and will be joined; the missing report becomes an
        // issue of its own.
        ShutdownIssueLog issues(budget);
        issues.record("model_runner_worker", ShutdownComponentOutcome::error,
                      "worker command channel closed before shutdown");
        waiter.issues = issues.issues();
      }
    }
    return waiter;
  }

  // Drops the handle's ends of the channels. Later requests find no sender and fail as
  // unavailable, so this has to come after the shutdown command was sent.
  static void release(ModelRunnerWorker& w) {
    {
      std::lock_guard lock(w.commands_mutex_);
      w.commands_.reset();
    }
    std::lock_guard lock(w.failure_mutex_);
    w.failure_receiver_.reset();
  }

  // Gives the receiver out once. A second call, or one after release, gets receiver_taken; the
  // reset is what marks it as gone.
  static Result<Receiver<core::ModelRunnerFailure>, core::ModelRunnerControlError> take_failures(ModelRunnerWorker& w) {
    std::lock_guard lock(w.failure_mutex_);
    if (!w.failure_receiver_)
      return Err(core::ModelRunnerControlError{core::ModelRunnerControlErrorKind::receiver_taken});
    Receiver<core::ModelRunnerFailure> receiver = std::move(*w.failure_receiver_);
    w.failure_receiver_.reset();
    return receiver;
  }

  static core::CoreServices& core(ModelRunnerWorker& w) { return *w.core_; }
};

namespace {

// Sends a request and waits for its answer without a limit (the worker
// bounds every request).
template <class T, class Command>
Result<T, std::string> request(ModelRunnerWorker& worker, Command command, Receiver<Result<T, std::string>>& reply) {
  // An early refusal, not a guarantee: if the flag goes up after this test, the worker refuses the
  // request itself.
  if (WorkerAccess::shared(worker).shutting_down.load()) return Err(std::string("model runner is shutting down"));
  if (!WorkerAccess::send(worker, ModelRunnerCommand{std::move(command)})) {
    return Err(std::string("model runner worker is unavailable"));
  }
  auto answer = reply.receive();
  // The worker dropped the reply channel unanswered, for instance because its thread ended with
  // this request still queued.
  if (!answer) return Err(std::string("model runner worker stopped before responding"));
  return std::move(answer).value();
}

}  // namespace

// Allows five times the audio's length, held between 30 and 570 s, plus 30 s, so the result lies
// between 60 and 600 s. One second of audio gives 60 s, 160,001 samples count as 11 s and give 85
// s, and from 114 s of audio on it is 600 s.
std::chrono::seconds request_time_limit(std::uint64_t samples) {
  // Rounds up by testing the remainder, which cannot overflow the way adding 15,999 before the
  // division could.
  const std::uint64_t seconds_of_audio = samples / 16'000 + (samples % 16'000 != 0);
  const std::uint64_t scaled = std::min<std::uint64_t>(std::max<std::uint64_t>(5 * seconds_of_audio, 30), 570);
  return std::chrono::seconds(scaled + 30);
}

fs::path installed_model_dir(const RuntimeLayout& layout) { return layout.desktop_dir / "models" / "gigaam"; }

// Finds the program's folder through the /proc link to the running executable, which depends
// neither on the working directory nor on how the program was called.
Result<RuntimeLayout, std::string> resolve_runtime_layout(std::string_view app_version) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err("failed to resolve desktop executable: " + IoError::from_errno(ec.value()).display());
  // The root path is its own parent, so that case needs the second test.
  if (!exe.has_parent_path() || exe.parent_path() == exe) {
    return Err("desktop executable has no parent: " + exe.string());
  }
  // Keeps an unset variable apart from an empty one. The views point into the environment itself
  // and are used straight away.
  auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
  auto safe = safe_model_root(env("XDG_CACHE_HOME"), env("HOME"));
  VOXMERIN_TRY(safe);
  return RuntimeLayout{exe.parent_path(), std::move(*safe), std::string(app_version)};
}

Result<std::shared_ptr<ModelRunnerWorker>, std::string> start_model_runner_worker(
    std::shared_ptr<core::CoreServices> core, std::shared_ptr<ModelRunnerHost> host, std::string_view app_version) {
  // A layout that cannot be resolved returns here, before there is a thread or channel to undo.
  auto layout = resolve_runtime_layout(app_version);
  VOXMERIN_TRY(layout);
  return start_model_runner_worker(std::move(core), std::move(host), std::move(*layout));
}

Result<std::shared_ptr<ModelRunnerWorker>, std::string> start_model_runner_worker(
    std::shared_ptr<core::CoreServices> core, std::shared_ptr<ModelRunnerHost> host, RuntimeLayout layout,
    ModelRunnerOptions options) {
  return WorkerAccess::start(std::move(core), std::move(host), std::move(layout), std::move(options));
}

// Blocks until the worker answers. The samples stay in the file: the command carries just its path
// and the sample count.
Result<std::vector<SampleRange>, std::string> model_runner_detect_speech(ModelRunnerWorker& worker,
                                                                         const fs::path& pcm_path,
                                                                         std::uint64_t total_samples,
                                                                         CancelToken cancel, RequestPriority priority) {
  // Tested before the path, so during shutdown the caller hears of the shutdown and not of a bad
  // path.
  if (WorkerAccess::shared(worker).shutting_down.load()) return Err(std::string("model runner is shutting down"));
  std::string path = pcm_path.string();
  if (!is_valid_utf8(path)) return Err(std::string("VAD PCM path is not valid UTF-8"));
  auto [reply, receiver] = make_channel<Result<std::vector<SampleRange>, std::string>>(1);
  return request<std::vector<SampleRange>>(
      worker,
      ModelRunnerCommand::DetectSpeech{std::move(path), total_samples, std::move(cancel), priority, std::move(reply)},
      receiver);
}

// Blocks the calling thread until the worker answers. The samples move into the command, so the
// caller's buffer is given up even if the request is refused.
Result<std::string, std::string> model_runner_transcribe(ModelRunnerWorker& worker, std::vector<float> samples,
                                                         CancelToken cancel, RequestPriority priority) {
  auto [reply, receiver] = make_channel<Result<std::string, std::string>>(1);
  return request<std::string>(
      worker, ModelRunnerCommand::Transcribe{std::move(samples), std::move(cancel), priority, std::move(reply)},
      receiver);
}

// Counts what is queued on the command channel, stop commands included; 0 once the channel has
// been released.
std::size_t model_runner_waiting_requests(ModelRunnerWorker& worker) {
  auto sender = WorkerAccess::commands(worker);
  return sender ? sender->queued() : 0;
}

// Returns Ok without sending anything when a shutdown is under way, as that stops the runner too.
// The deadline bounds this wait alone: after a timeout the command remains queued and the worker
// still carries it out.
Result<void, core::ModelRunnerControlError> stop_model_runner_for_update(ModelRunnerWorker& worker,
                                                                         MonotonicTime deadline) {
  if (WorkerAccess::shared(worker).shutting_down.load()) return Ok{};
  auto [reply, receiver] = make_channel<StopForUpdateAck>(1);
  if (!WorkerAccess::send(worker, ModelRunnerCommand{ModelRunnerCommand::StopForUpdate{std::move(reply)}})) {
    return Err(core::ModelRunnerControlError{core::ModelRunnerControlErrorKind::unavailable});
  }
  auto ack = receiver.receive_until(deadline);
  // A closed channel and a missed deadline both count as not_stopped; unavailable above means the
  // command was never sent.
  if (!ack || !*ack) return Err(core::ModelRunnerControlError{core::ModelRunnerControlErrorKind::not_stopped});
  return Ok{};
}

ModelRunnerShutdownWaiter request_model_runner_worker_shutdown(ModelRunnerWorker& worker,
                                                               const ShutdownBudget& budget) {
  return WorkerAccess::request_shutdown(worker, budget);
}

// Second half of the shutdown, using up the waiter from the request. A waiter from a repeated
// request has neither reply nor thread and passes straight through.
void await_model_runner_worker_cleanup(ModelRunnerShutdownWaiter waiter, ShutdownIssueLog& issues) {
  issues.append(std::move(waiter.issues));
  if (waiter.reply) {
    auto report = waiter.reply->receive_until(waiter.budget.hard_deadline);
    if (!report) {
      issues.record("model_runner_worker", ShutdownComponentOutcome::error, "worker stopped before reporting cleanup");
    } else if (!*report) {
      issues.record("model_runner_worker", ShutdownComponentOutcome::timeout,
                    "worker did not acknowledge cleanup before the shutdown deadline");
    } else {
      issues.append(std::move((*report)->issues));
    }
  }
  // Joined after the reply, because the worker sends its report before its thread ends.
  if (waiter.thread) join_thread_with_deadline(*waiter.thread, "model_runner_worker", waiter.budget, issues);
}

// Does the whole shutdown in one call with 250 ms from now as its end. If an earlier deadline is
// already recorded, the worker keeps to that one.
void shutdown_model_runner_worker_now(ModelRunnerWorker& worker) {
  const auto t = std::chrono::steady_clock::now();
  const ShutdownBudget budget{t, t, t + 250ms};
  ShutdownIssueLog issues(budget);
  await_model_runner_worker_cleanup(request_model_runner_worker_shutdown(worker, budget), issues);
  core::log_shutdown_component_issues(issues.issues(), WorkerAccess::core(worker));
  WorkerAccess::release(worker);
}

Result<Receiver<core::ModelRunnerFailure>, core::ModelRunnerControlError> take_model_runner_failure_receiver(
    ModelRunnerWorker& worker) {
  return WorkerAccess::take_failures(worker);
}

ModelRunnerWorker::~ModelRunnerWorker() {
  // A handle that start never filled in has no shared state and nothing to stop. After an explicit
  // shutdown this runs again, finds no thread and sends no command.
  if (shared_) shutdown_model_runner_worker_now(*this);
}

}  // namespace voxmerin::model_runner
