#pragma once

// The handlers of the main window's commands (settings, hotkey capture,
// microphones, settings profiles, the overview, history and statistics),
// registered on the command dispatcher in groups, one registration function
// per group (settings_commands.hpp, hotkey_capture.hpp, ...).
//
//   register_desktop_commands(dispatcher, host, stores);   // the program's host, or a double in tests
//
// A handler reads its parameters (arguments, managed states and the data
// store of `stores`) in the order of the command table, answering the first
// that cannot be read with its refusal; its work answers the result record or
// an AppError (built by the builders of command_failures.hpp).

#include <memory>

#include "voxmerin/core/command_dispatch.hpp"
#include "voxmerin/desktop_commands/command_host.hpp"
#include "voxmerin/desktop_commands/command_state.hpp"
#include "voxmerin/desktop_commands/data_store_slot.hpp"
#include "voxmerin/desktop_data/store.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin::desktop_commands {

// What the works of these commands run against.
struct CommandContext {
  CommandHost& host;
  CommandState& state;
  DesktopDataStore& store;
};

// The compact JSON of a result record, or the writer's failure text.
template <class T>
core::CommandReply reply_with(const T& record) {
  auto text = json::to_compact(record);
  if (!text) return core::CommandReply::refusal(text.error().message);
  return core::CommandReply::value(std::move(*text));
}
template <class T>
core::CommandReply reply_with(const Result<T, AppError>& result) {
  if (!result) return core::CommandReply::error(result.error());
  return reply_with(*result);
}

// Every group of this module; the store is read from `stores` at each call.
void register_desktop_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                               std::shared_ptr<const DataStoreSlot> stores);

}  // namespace voxmerin::desktop_commands
