#pragma once

// The Commands section: desktop_get_commands, desktop_save_commands and
// desktop_reset_commands (the voice-command list with its switch and the AI
// settings, answered as CommandsResult under the store's edit lock and the
// import-generation check), desktop_test_command (one voice command run for
// real with a key output of its own) and desktop_test_ai (one test request
// to the AI provider; every provider problem is a "failed" result).

#include <cstdint>
#include <memory>
#include <string>

#include "voxmerin/desktop_commands/desktop_commands.hpp"
#include "voxmerin/records/commands.hpp"

namespace voxmerin::desktop_commands {

void register_voice_command_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                                     std::shared_ptr<const DataStoreSlot> stores);

}  // namespace voxmerin::desktop_commands
