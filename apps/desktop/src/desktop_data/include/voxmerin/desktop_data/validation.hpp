#pragma once

// Whether settings, replacement rules and voice commands may be stored, and
// the text form of a voice command's arguments (one argument a line).
// Every failure is an IoError of kind other carrying the check's message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voxmerin/common/result.hpp"
#include "voxmerin/common/io_error.hpp"
#include "voxmerin/records/commands.hpp"
#include "voxmerin/records/desktop_settings.hpp"
#include "voxmerin/records/replacements.hpp"
#include "voxmerin/records/settings_profile.hpp"

namespace voxmerin {

// Why settings may not be stored: two of the hotkeys clash (the same
// binding, or one the modifier-only prefix of another), or another check
// failed; the message is the check's own.
struct SettingsRejection {
  enum class Reason { invalid, hotkey_conflict };
  Reason reason = Reason::invalid;
  std::string message;
};
Result<void, SettingsRejection> check_desktop_settings(const DesktopSettings& settings);
// check_desktop_settings with the rejection's message as an IoError.
Result<void, IoError> validate_desktop_settings(const DesktopSettings& settings);
Result<void, IoError> validate_replacement_rules(const std::vector<ReplacementRule>& rules);
Result<void, IoError> validate_voice_commands(const CommandsSnapshot& commands);
// Settings, then commands, then rules; the first failure.
Result<void, IoError> validate_desktop_configuration(const DesktopConfiguration& configuration);

// Every regexp rule with a non-empty trigger that the regexp engine refuses,
// as (rule id, problem), in list order.
std::vector<std::pair<std::string, RegexpRuleProblem>> check_replacement_patterns(
    const std::vector<ReplacementRule>& rules);

// The save check of the replacements page: none, or one fixed message.
Result<void, std::string> validate_replacement_rules_for_save(const ReplacementsSnapshot& snapshot);

// "command[<position>]: <message>"
IoError voice_command_id_error(std::uint64_t position, std::string_view message);

// What keeps one command from running now.
enum class VoiceCommandTargetProblem : std::uint8_t {
  invalid_command,  // the command's ID (checked as a one-item list)
  empty_target,
  working_directory_missing,  // a shell command's working folder is not an existing folder
  unsupported_key,
  unsupported_program_type,         // an existing file of a kind that cannot run
  working_directory_not_supported,  // a working folder on another kind than shell
  program_missing,                  // no existing file of a kind that can run
  directory_missing,
};
struct VoiceCommandTargetError {
  VoiceCommandTargetProblem problem = VoiceCommandTargetProblem::invalid_command;
  IoError error;  // its text
};

// Whether one command can run now (its file or folder must exist).
Result<void, VoiceCommandTargetError> validate_voice_command_target(const VoiceCommand& command);

// How a program target runs on Linux. By name: a ".desktop" entry (launched
// as its Exec line says, the argument lines unused) and a ".sh" script (run by
// /bin/sh); otherwise a regular file the user may execute: a script when it
// starts with "#!", a program otherwise. Extensions are compared ignoring
// ASCII case. Nothing: the file is none of these (or does not exist).
enum class ProgramTargetKind : std::uint8_t { DesktopEntry, ShellScript, Script, Executable };
std::optional<ProgramTargetKind> program_target_kind(const std::filesystem::path& target);

std::vector<std::string> split_command_arguments(std::string_view text);
std::string join_argument_lines(const std::vector<std::string>& lines);

// An IoError of kind other.
inline IoError other_io_error(std::string message) {
  return IoError{IoErrorKind::Other, std::move(message), std::nullopt};
}

}  // namespace voxmerin
