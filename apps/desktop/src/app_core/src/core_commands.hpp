#pragma once

// The handlers of the commands that belong to the application core: the
// error details queue, the widget snapshot, the trigger-editor focus flag,
// the notification resize, the monitoring identity, the legacy folder prompt
// and the data store's own reads (overview, file list, initialisation), the
// store read from `stores` at each call.

#include <memory>

#include "voxmerin/core/command_dispatch.hpp"
#include "voxmerin/core/core_services.hpp"
#include "voxmerin/desktop_commands/data_store_slot.hpp"

namespace voxmerin::app_core {

void register_core_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<core::CoreServices> core,
                            std::shared_ptr<const desktop_commands::DataStoreSlot> stores);

}  // namespace voxmerin::app_core
