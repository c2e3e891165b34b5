#pragma once

// The history section and the overview's reset: desktop_get_history,
// desktop_set_history_enabled, desktop_delete_history_item,
// desktop_clear_history (each answering the fresh HistoryResult under the
// store's edit lock) and desktop_reset_statistics (answering today's
// statistics and announcing "desktop-home-changed").

#include <memory>

#include "voxmerin/desktop_commands/desktop_commands.hpp"

namespace voxmerin::desktop_commands {

void register_history_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                               std::shared_ptr<const DataStoreSlot> stores);

}  // namespace voxmerin::desktop_commands
