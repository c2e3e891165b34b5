#pragma once

// How a command's work turns a failure into the AppError the page shows.
// Each builder writes the failure to the application log in the same step
// (the operation name as the event, the failure text as the message) and
// attaches a Diagnostic for the operation; the unexpected ones also send an
// error report whose event id becomes the error's eventId (null when none
// was sent). The failure text goes to the log and the report, never into
// the user message. The builders never fail.
//
//   return CommandReply::error(unexpected_command_error_from_error(
//       *state, "history_clear_failed", AnyError(error), error.display(), "history_clear_failed",
//       "Не удалось очистить историю.", "Попробуйте ещё раз."));

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "voxmerin/desktop_commands/command_state.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/panic.hpp"
#include "voxmerin/records/app_error.hpp"

namespace voxmerin::desktop_commands {

using Recovery = std::optional<std::string_view>;

AppError expected_command_error(CommandState& state, std::string_view operation, std::string_view failure,
                                std::string_view code, std::string_view message, Recovery recovery);
AppError expected_command_error_from_error(CommandState& state, std::string_view operation, const AnyError& error,
                                           std::string_view error_text, std::string_view code, std::string_view message,
                                           Recovery recovery,
                                           std::source_location where = std::source_location::current());
AppError unexpected_command_error(CommandState& state, std::string_view operation, std::string_view failure,
                                  std::string_view code, std::string_view message, Recovery recovery);
AppError unexpected_command_error_from_error(CommandState& state, std::string_view operation, const AnyError& error,
                                             std::string_view error_text, std::string_view code,
                                             std::string_view message, Recovery recovery,
                                             std::source_location where = std::source_location::current());

// A failure that may still be rolled back (settings save and profile
// import): its machine text and whether it is answered as unexpected.
struct CommandFailure {
  std::string message;
  bool unexpected = false;
  bool operator==(const CommandFailure&) const = default;
};

// `failure` with "; <context>: <restore failure>" appended, marked unexpected.
CommandFailure join_restore_failure(CommandFailure failure, std::string_view context, std::string_view restore_failure);

// Runs one blocking step of an asynchronous command (a dialog, a file write,
// a capture, a test recording). A step that panics ends without a result:
// its panic text comes back as the error, which the command answers as its
// "_task_failed" failure.
template <class F>
auto run_blocking_step(F&& step) -> Result<std::invoke_result_t<F>, std::string> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(step)();
      return Ok{};
    } else {
      return std::forward<F>(step)();
    }
  } catch (...) {
    return Err("task panicked: " + panic_payload_text(std::current_exception()));
  }
}

}  // namespace voxmerin::desktop_commands
