/*
 * Connects the desktop commands to one dispatcher by passing it through the registration function
 * of each group, along with the shared host and, for the groups that take it, the store slot.
 */
#include "voxmerin/desktop_commands/desktop_commands.hpp"

#include "voxmerin/desktop_commands/command_target_picker.hpp"
#include "voxmerin/desktop_commands/file_commands.hpp"
#include "voxmerin/desktop_commands/history_commands.hpp"
#include "voxmerin/desktop_commands/home_snapshot.hpp"
#include "voxmerin/desktop_commands/hotkey_capture.hpp"
#include "voxmerin/desktop_commands/microphone_commands.hpp"
#include "voxmerin/desktop_commands/replacement_commands.hpp"
#include "voxmerin/desktop_commands/retry_last_insertion.hpp"
#include "voxmerin/desktop_commands/settings_commands.hpp"
#include "voxmerin/desktop_commands/settings_profiles.hpp"
#include "voxmerin/desktop_commands/system_targets.hpp"
#include "voxmerin/desktop_commands/voice_command_commands.hpp"

namespace voxmerin::desktop_commands {

void register_desktop_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                               std::shared_ptr<const DataStoreSlot> stores) {
  // The slot is passed on, not the store inside it, so the file and history groups can register
  // while it is still empty: their handlers call require when a command arrives and answer with an
  // error if there is no store yet. A new command group has to be added to this list to be
  // registered here.
  register_settings_commands(dispatcher, host, stores);
  register_hotkey_capture_commands(dispatcher, host, stores);
  register_microphone_commands(dispatcher, host);
  register_settings_profile_commands(dispatcher, host, stores);
  register_home_commands(dispatcher, host, stores);
  register_history_commands(dispatcher, host, stores);
  register_replacement_commands(dispatcher, host, stores);
  register_voice_command_commands(dispatcher, host, stores);
  register_file_commands(dispatcher, host, stores);
  register_system_target_commands(dispatcher, host);
  register_command_target_picker(dispatcher, host);
  register_retry_last_insertion(dispatcher, host, stores);
}

}  // namespace voxmerin::desktop_commands
