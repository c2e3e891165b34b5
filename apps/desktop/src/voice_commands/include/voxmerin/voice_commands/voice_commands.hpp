#pragma once

// Voice commands: run the commands whose trigger the user dictated.
//
//   auto failure = run_matched_voice_commands(*key_output, matched);   // all at once
//   if (failure) { log and show *failure }
//
// On Linux a command runs as follows (arguments are always separate argv
// entries, never pasted into a command line):
//   program    by its kind (desktop_data's program_target_kind): a ".desktop"
//              entry is launched through GIO as its Exec line says; a ".sh"
//              script runs by /bin/sh; an executable file is started itself.
//              Scripts are waited for up to 5 s; programs and entries not.
//   shell      the user's own command line, run by /bin/sh -c.
//   directory  opened by xdg-open.
//   keys       sent through the key output.
// What is started and not waited for is never stopped, and never left
// behind as a zombie.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/key_output/key_output.hpp"
#include "voxmerin/text_insertion/trigger_matching.hpp"

namespace voxmerin::voice_commands {

// Runs every command on a thread of its own, all at once, and waits for all.
// Nothing when all succeeded; otherwise "Не удалось выполнить N голосовую
// команду|голосовые команды. " followed by the first failure's description.
std::optional<std::string> run_matched_voice_commands(KeyOutputHandle& key_output,
                                                      const std::vector<VoiceCommand>& commands);

// Why one command did not run; the user's text depends on the kind.
enum class CommandRunFailureKind : std::uint8_t {
  working_directory_missing,  // a shell command's working folder is not an existing folder
  directory_missing,          // a folder target is not an existing folder
  program_missing,            // a program target is not an existing file of a kind that runs
  unsupported_program_type,   // a program target of a kind that cannot run
  failed,                     // anything else: the text says what
};
struct CommandRunFailure {
  CommandRunFailureKind kind = CommandRunFailureKind::failed;
  std::string text;  // English, for the log and the user's text
  bool operator==(const CommandRunFailure&) const = default;
};

// Validates and runs one command.
Result<void, CommandRunFailure> run_configured_command(KeyOutputHandle& key_output, const VoiceCommand& command);

// The Russian text shown for a failure of run_configured_command.
std::string describe_command_target_problem(const VoiceCommand& command, const CommandRunFailure& failure);

// Waits up to 5 s: success when the process exits with 0 or still runs then
// (it is let go and runs on); "<label> failed with exit code: N" otherwise.
Result<void, std::string> wait_for_command_process(ChildProcess& process, std::string_view label);

inline constexpr std::string_view kShellCommandLabel = "configured PowerShell command";
inline constexpr std::string_view kScriptLabel = "configured script";

}  // namespace voxmerin::voice_commands
