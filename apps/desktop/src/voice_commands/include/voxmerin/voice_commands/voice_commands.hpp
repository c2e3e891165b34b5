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

// Validates and runs one command. The error is English, for the log and
// describe_command_target_problem.
Result<void, std::string> run_configured_command(KeyOutputHandle& key_output, const VoiceCommand& command);

// The Russian text shown for an error of run_configured_command.
std::string describe_command_target_problem(const VoiceCommand& command, std::string_view error);

// Waits up to 5 s: success when the process exits with 0 or still runs then
// (it is let go and runs on); "<label> failed with exit code: N" otherwise.
Result<void, std::string> wait_for_command_process(ChildProcess& process, std::string_view label);

inline constexpr std::string_view kShellCommandLabel = "configured PowerShell command";
inline constexpr std::string_view kScriptLabel = "configured script";

}  // namespace voxmerin::voice_commands
