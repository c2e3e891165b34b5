#pragma once

// The settings page's microphone block: desktop_get_microphones lists the
// capture devices; desktop_test_microphone records a 3 s test with the chosen
// microphone, streaming every level reading over the page's channel, and
// answers its level and recording (the recording runtime's microphone test).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "voxmerin/desktop_commands/desktop_commands.hpp"

namespace voxmerin::desktop_commands {

inline constexpr std::string_view kUnknownMicrophoneLabel = "Unknown microphone";

// The devices in the capture's order, or microphone_list_unavailable.
Result<std::vector<MicrophoneEntry>, AppError> list_microphones(CommandHost& host, CommandState& state);

// The whole test: refused while the widget shows a dictation, then the
// recording runtime's test with `send_level` for its readings.
Result<MicrophoneTestResult, AppError> test_microphone(CommandHost& host, CommandState& state,
                                                       const std::function<bool(std::string json)>& send_level);

void register_microphone_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host);

}  // namespace voxmerin::desktop_commands
