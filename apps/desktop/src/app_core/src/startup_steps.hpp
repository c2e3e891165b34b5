#pragma once

// The start-up as lists of named steps. Every step writes its records
// through one helper (run_startup_step): the begin record before its work,
// then the ok record, or the failed record with the failure's text; a step
// without records (StepRecord::none) only runs. What a step returns says how
// the start-up goes on: with the next step, or it ends with a set-up error
// or with an exit code.
//
//   const StartupStep steps[] = {
//       {"model_runner_start", StepRecord::step, [&] { return start_model_runner(); }},
//       {"handoff_abort_check", StepRecord::none, [&] { return check_handoff_abort(); }},
//   };
//   StepOutcome end = run_startup_steps(diagnostics, steps);

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app.hpp"
#include "voxmerin/diagnostics/startup_diagnostics.hpp"

namespace voxmerin::app_core {

// Which records a step writes: "startup_step_*", "startup_phase_*" or none.
enum class StepRecord { step, phase, none };

struct StepOutcome {
  // The failed record's text; none: the ok record.
  std::optional<std::string> failure;
  bool fatal = false;    // the failed record's flag (for a phase: the echo to standard error)
  bool recorded = true;  // false: the step writes no closing record at all
  // Runs after the closing record.
  std::function<void()> then;
  // The start-up ends: with a set-up error, or (before the event loop) with an exit code.
  std::optional<StepError> error;
  std::optional<int> exit_code;

  bool ends() const { return error || exit_code; }

  static StepOutcome ok(std::function<void()> then = {});
  // Failed, and the start-up goes on.
  static StepOutcome soft_failure(std::string text, std::function<void()> then = {});
  // Failed (fatal), and the start-up ends with `error`.
  static StepOutcome fatal_failure(std::string text, StepError error);
  // Ends the start-up with `error` without a closing record.
  static StepOutcome unrecorded_failure(StepError error);
  // Ends the run with `code` without a closing record.
  static StepOutcome exit(int code);
  // Goes on; the closing record is written later (close_startup_step).
  static StepOutcome open();
};

struct StartupStep {
  std::string_view name;
  StepRecord record;
  std::function<StepOutcome()> run;
};

// The begin record, the step's work, its closing record, then its `then`.
StepOutcome run_startup_step(StartupDiagnostics& d, const StartupStep& step);
// The steps in order; the outcome of the first that ends the start-up, or ok.
StepOutcome run_startup_steps(StartupDiagnostics& d, std::span<const StartupStep> steps);

// The two halves of a step whose work finishes later (the widget window is
// created at the loop's turn and answers in a continuation).
void begin_startup_step(StartupDiagnostics& d, StepRecord record, std::string_view name);
void close_startup_step(StartupDiagnostics& d, StepRecord record, std::string_view name, const StepOutcome& outcome);

}  // namespace voxmerin::app_core
