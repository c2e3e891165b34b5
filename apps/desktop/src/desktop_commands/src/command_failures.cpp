/*
 * Builds the errors that desktop commands answer with. The four builders pass the operation,
 * failure, code and message on to a core function, together with the core state, and then add
 * recovery advice if the caller gave some. Two of them start from plain failure text, the other
 * two from an AnyError with its text and a source location. The last function stands apart and
 * folds a failed restore into a CommandFailure.
 */
#include "voxmerin/desktop_commands/command_failures.hpp"

#include "voxmerin/diagnostics/app_error.hpp"

namespace voxmerin::desktop_commands {

namespace {

// An empty recovery leaves the error as it came, so callers pass std::nullopt when there is
// nothing for the user to try.
AppError with_recovery(AppError error, Recovery recovery) {
  return recovery ? app_error_with_recovery(std::move(error), *recovery) : error;
}

}  // namespace

AppError expected_command_error(CommandState& state, std::string_view operation, std::string_view failure,
                                std::string_view code, std::string_view message, Recovery recovery) {
  return with_recovery(core::expected_app_error_with_log(state.core(), operation, failure, code, message), recovery);
}

AppError expected_command_error_from_error(CommandState& state, std::string_view operation, const AnyError& error,
                                           std::string_view error_text, std::string_view code, std::string_view message,
                                           Recovery recovery, std::source_location where) {
  return with_recovery(
      core::expected_app_error_logged_owned(state.core(), operation, error, error_text, code, message, where),
      recovery);
}

AppError unexpected_command_error(CommandState& state, std::string_view operation, std::string_view failure,
                                  std::string_view code, std::string_view message, Recovery recovery) {
  return with_recovery(core::unexpected_app_error_from_message(state.core(), operation, failure, code, message),
                       recovery);
}

AppError unexpected_command_error_from_error(CommandState& state, std::string_view operation, const AnyError& error,
                                             std::string_view error_text, std::string_view code,
                                             std::string_view message, Recovery recovery, std::source_location where) {
  return with_recovery(
      core::unexpected_app_error_reported_owned(state.core(), operation, error, error_text, code, message, where),
      recovery);
}

// The first cause stays in front: "save failed" with context "restore" and restore failure "disk
// full" becomes "save failed; restore: disk full". The result is marked unexpected even if the
// first failure was not.
CommandFailure join_restore_failure(CommandFailure failure, std::string_view context,
                                    std::string_view restore_failure) {
  failure.message.append("; ").append(context).append(": ").append(restore_failure);
  failure.unexpected = true;
  return failure;
}

}  // namespace voxmerin::desktop_commands
