/*
 * Runs the worker loop that owns at most one model runner child, held in the state's runner slot.
 * It starts the child from the installed models and, if that child does not become ready, from a
 * synced copy of them. The loop gathers waiting commands and handles one at a time, control
 * commands before live requests and those before the rest. When no command arrives within the idle
 * interval it looks at the child, and reports and possibly restarts one that has ended. Shutdown
 * flags are checked between the slow steps, so that no fallback is begun during a shutdown.
 */
#include <limits>

#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/model_runner/safe_model_copy.hpp"
#include "worker_internal.hpp"

namespace voxmerin::model_runner {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

MonotonicTime now() { return std::chrono::steady_clock::now(); }

std::string millis_since(MonotonicTime start) { return std::to_string(whole_millis(now() - start)); }

bool is_control(const ModelRunnerCommand& command) {
  return std::holds_alternative<ModelRunnerCommand::StopForUpdate>(command.value) ||
         std::holds_alternative<ModelRunnerCommand::Shutdown>(command.value);
}

bool is_live_request(const ModelRunnerCommand& command) {
  if (auto* t = std::get_if<ModelRunnerCommand::Transcribe>(&command.value)) return t->priority == kLivePriority;
  if (auto* d = std::get_if<ModelRunnerCommand::DetectSpeech>(&command.value)) return d->priority == kLivePriority;
  return false;
}

// Moves over what is waiting now, in order of arrival, without blocking. A closed channel just
// ends the drain; the main loop notices it once the pending queue is empty.
void drain_model_runner_commands(std::deque<ModelRunnerCommand>& pending, Receiver<ModelRunnerCommand>& commands) {
  for (;;) {
    auto got = commands.try_receive();
    if (!got || !*got) return;
    pending.push_back(std::move(**got));
  }
}

// A start from `folder`: the child spawned and its Ready awaited.
struct ReadyFailure {
  // `reaped` tells the caller whether the failed child is surely gone, which the fallback requires
  // before it starts a second one.
  std::string message;
  bool reaped = false;
};
using SpawnFailure = std::variant<std::string, ReadyFailure>;

// A plain string means that the child could not be spawned; a ReadyFailure means that it ran but
// did not become ready.
std::string spawn_failure_text(const SpawnFailure& failure) {
  if (auto* text = std::get_if<std::string>(&failure)) return *text;
  return std::get<ReadyFailure>(failure).message;
}

Result<void, ReadyFailure> wait_for_model_runner_ready(WorkerState& state, std::unique_ptr<ModelRunnerProcess> child,
                                                       MonotonicTime started_at) {
  state.runner.reset();  // every caller comes here with the slot empty
  // The child goes into the slot before the wait, because the wait and the stop below both work on
  // the state and not on a child passed to them.
  state.runner = std::move(child);
  auto response = wait_for_model_runner_response(state, state.options.ready_timeout, {});
  if (response && std::holds_alternative<RunnerResponse::Ready>(response->value)) {
    state.core->log(AppLogLevel::info, "model_runner_ready", "startup_ms=" + millis_since(started_at));
    return Ok{};
  }
  // Two failures meet here: a response of the wrong kind, and no response at all, for instance
  // after the ready timeout. Both add the startup time and stop the child without a graceful
  // phase.
  std::string message = response
                            ? "model runner sent unexpected startup response: " + runner_response_debug_text(*response)
                            : response.error();
  message += "; startup_ms=" + millis_since(started_at);
  const RunnerStopReport report = stop_model_runner_child(state, false);
  return Err(ReadyFailure{std::move(message), report.reaped});
}

Result<void, SpawnFailure> spawn_model_runner_from(WorkerState& state, const fs::path& folder) {
  // Only the fallback folder has this check here; the caller tests the shutdown flag itself before
  // the primary start.
  if (folder == state.layout.public_model_dir && state.shared->shutdown_begun()) {
    return Err(SpawnFailure(std::string("model runner shutdown started before Public fallback spawn")));
  }
  // Taken before the spawn, so startup_ms covers both the process start and the wait for Ready.
  const MonotonicTime started_at = now();
  auto child = ModelRunnerProcess::spawn(state.layout.desktop_dir, folder, started_at, state.shared->shutdown_deadlines,
                                         state.core);
  if (!child) return Err(SpawnFailure(std::move(child).error()));
  auto ready = wait_for_model_runner_ready(state, std::move(*child), started_at);
  if (!ready) return Err(SpawnFailure(std::move(ready).error()));
  return Ok{};
}

// During a shutdown a failed start is expected, so nothing is reported or sent.
void report_model_runner_start_failure(WorkerState& state, std::string_view event, std::string_view message) {
  if (state.shared->shutting_down.load()) return;
  std::optional<std::string> event_id = state.core->report_failure(event, message);
  (void)state.failures.send(
      core::ModelRunnerFailure{std::move(event_id), diagnostic_from_message(event, message), std::string(event)});
}

// Reports the exit first, then clears the slot through the stop, and only then starts a new child.
// While `restart_attempted` is set, a further exit is reported and cleaned up but not followed by
// a restart, so a child that keeps crashing does not cause an endless loop.
void report_model_runner_exit_and_restart(WorkerState& state, std::string_view event, const std::string& message,
                                          Diagnostic diagnostic) {
  if (state.shared->shutting_down.load()) return;
  std::optional<std::string> event_id = state.host->report_diagnostic(event, message, diagnostic);
  (void)state.failures.send(core::ModelRunnerFailure{std::move(event_id), std::move(diagnostic), std::string(event)});
  (void)stop_model_runner_child(state, false);
  if (state.restart_attempted) return;  // the next request starts one
  // Set before the start, so that a restart that fails counts as the attempt too.
  state.restart_attempted = true;
  if (auto started = start_model_runner_with_fallback(state); !started) {
    report_model_runner_start_failure(state, "model_runner_restart_failed", started.error().message);
  }
}

// Looks at an idle child: one that ended is reported and restarted.
void poll_model_runner_exit(WorkerState& state) {
  if (!state.runner) return;
  ChildProcess& child = state.runner->child();
  // A child that was already reaped has no status left to ask for, so it is turned into an error
  // and takes the same path as a failed inspection.
  auto status =
      child.reaped()
          ? Result<std::optional<ExitStatus>, std::string>(Err(std::string("model runner child is already cleaned")))
          : child.try_wait();
  // An empty status means that the child is still running.
  if (status && !*status) return;
  if (!status) {
    const std::string message = "failed to inspect model runner status: " + status.error();
    report_model_runner_exit_and_restart(
        state, "model_runner_status_failed", message,
        diagnostic_from_error("model_runner_status_failed", OpaqueError{status.error()}));
    return;
  }
  const std::string message = "model runner exited unexpectedly: " + exit_status_text(**status);
  Diagnostic diagnostic = diagnostic_from_message("model_runner_exited", "");
  diagnostic.causes = {Cause::process_exit((*status)->code)};
  report_model_runner_exit_and_restart(state, "model_runner_exited", message, std::move(diagnostic));
}

}  // namespace

// The queue must not be empty, since 0 is also the answer when nothing has precedence. With an
// ordinary Transcribe, a live DetectSpeech and a Shutdown waiting, the result is 2; without the
// Shutdown it is 1, and with the Transcribe alone 0. Within each class the oldest command wins.
std::size_t pick_model_runner_command(const std::deque<ModelRunnerCommand>& pending) {
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (is_control(pending[i])) return i;
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (is_live_request(pending[i])) return i;
  }
  return 0;
}

// The fallback is tried only when the primary child ran but did not become ready; a child that
// could not be spawned at all is a plain failure. Errors after that point keep the primary message
// in front and have the kind after_fallback.
Result<void, StartFailure> start_model_runner_with_fallback(WorkerState& state) {
  auto fail = [](std::string message, StartFailureKind kind) { return Err(StartFailure{std::move(message), kind}); };
  if (state.shared->shutting_down.load()) return fail("model runner is shutting down", StartFailureKind::plain);

  auto primary = spawn_model_runner_from(state, installed_model_dir(state.layout));
  if (primary) return Ok{};
  const SpawnFailure& failure = primary.error();
  const ReadyFailure* ready = std::get_if<ReadyFailure>(&failure);
  if (ready == nullptr) return fail(std::get<std::string>(failure), StartFailureKind::plain);
  const std::string& p = ready->message;
  // The old child might still be running, and a second one beside it would break the rule of one
  // child at a time.
  if (!ready->reaped) {
    return fail(p + "; Public fallback aborted because the primary model runner was not reaped",
                StartFailureKind::after_fallback);
  }
  if (state.shared->shutting_down.load()) {
    return fail(p + "; Public fallback interrupted by shutdown before model sync", StartFailureKind::after_fallback);
  }
  if (state.shared->shutdown_begun()) {
    return fail(
        p + "; failed to sync models to Public fallback: model runner shutdown started before Public model sync",
        StartFailureKind::after_fallback);
  }
  auto synced =
      sync_safe_model_copy(installed_model_dir(state.layout), state.layout.public_model_dir, state.layout.app_version);
  if (!synced) {
    return fail(p + "; failed to sync models to Public fallback: " + synced.error(), StartFailureKind::after_fallback);
  }
  state.core->log(AppLogLevel::info, "model_runner_safe_models_synced",
                  std::string("asr_refreshed=") + (synced->asr_refreshed ? "true" : "false") +
                      "; vad_refreshed=" + (synced->vad_refreshed ? "true" : "false"));
  // The sync may copy large files, so a shutdown can have begun meanwhile and is checked again
  // before the spawn.
  if (state.shared->shutting_down.load()) {
    return fail(p + "; Public fallback interrupted by shutdown after model sync", StartFailureKind::after_fallback);
  }
  auto fallback = spawn_model_runner_from(state, state.layout.public_model_dir);
  if (fallback) return Ok{};
  return fail(p + "; Public fallback startup failed: " + spawn_failure_text(fallback.error()),
              StartFailureKind::after_fallback);
}

// Empties the slot in every case and can be called without a child; the report then has no issues
// and counts as reaped.
RunnerStopReport stop_model_runner_child(WorkerState& state, bool graceful) {
  ShutdownBudget budget;
  if (auto plan = state.shared->shutdown_deadlines->get()) {
    budget = *plan;
  } else {
    // Without a recorded plan the child has 1.5 s to end by itself, and 0.5 s more remain for the
    // kill and the reaping.
    const auto t = now();
    budget = ShutdownBudget{t, t + 1500ms, t + 2s};
  }
  std::unique_ptr<ModelRunnerProcess> runner = std::move(state.runner);
  const MonotonicTime stop_began = now();
  RunnerStopReport report{{}, stop_began, true};
  if (runner) {
    report = runner->stop(graceful, budget);
    runner.reset();
  }
  if (!graceful) {
    core::log_shutdown_component_issues(report.issues, *state.core);
  } else {
    // In a graceful stop during shutdown the issues are left to the caller, which gets them in the
    // report; logging them here as well would show them twice.
    if (!state.shared->shutting_down.load()) core::log_shutdown_component_issues(report.issues, *state.core);
    state.core->log(AppLogLevel::info, "model_runner_stopped", "shutdown_ms=" + millis_since(stop_began));
  }
  return report;
}

// A failed first start does not end the worker: it is reported, and the loop goes on taking
// commands.
void run_model_runner_worker(WorkerState& state, Receiver<ModelRunnerCommand>& commands) {
  if (auto started = start_model_runner_with_fallback(state); !started) {
    report_model_runner_start_failure(state, "model_runner_start_failed", started.error().message);
  }
  for (;;) {
    if (state.pending.empty()) {
      // Two levels of result: the outer error means that the channel is closed, an empty inner
      // value that the idle interval passed without a command.
      auto got = commands.receive_for(state.options.idle_poll);
      if (!got) break;  // every sender is gone
      if (!*got) {
        poll_model_runner_exit(state);
        continue;
      }
      state.pending.push_back(std::move(**got));
    }
    // Draining before the choice lets a Shutdown that arrived behind a row of requests be handled
    // next.
    drain_model_runner_commands(state.pending, commands);
    const std::size_t index = pick_model_runner_command(state.pending);
    ModelRunnerCommand command = std::move(state.pending[index]);
    state.pending.erase(state.pending.begin() + static_cast<std::ptrdiff_t>(index));
    // False ends the worker at once, without the stop below, which serves the case where every
    // sender is gone.
    if (!handle_model_runner_command(state, std::move(command))) return;
  }
  const RunnerStopReport report = stop_model_runner_child(state, true);
  // Outside the exit shutdown the stop has logged them already.
  if (state.shared->shutting_down.load()) core::log_shutdown_component_issues(report.issues, *state.core);
}

}  // namespace voxmerin::model_runner
