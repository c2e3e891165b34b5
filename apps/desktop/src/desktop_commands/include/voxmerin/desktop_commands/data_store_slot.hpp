#pragma once

// The data store the command handlers run against: handed to them when they
// are registered (before the store exists) and filled once, by the start-up
// step that opens the store. A handler asked before then answers what a
// missing managed state answers, the refusal for its field "store":
//
//   auto stores = std::make_shared<DataStoreSlot>();
//   register_desktop_commands(dispatcher, host, stores);
//   ...
//   stores->fill(loaded.store);                                   // the start-up, once
//
//   VOXMERIN_COMMAND_TRY(store, stores->require(call.command));   // in a handler

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"
#include "voxmerin/desktop_data/store.hpp"

namespace voxmerin::desktop_commands {

class DataStoreSlot {
 public:
  // False (and nothing changes) when the slot is filled already or `store`
  // is null.
  bool fill(std::shared_ptr<DesktopDataStore> store);
  // The store; null before the slot is filled.
  std::shared_ptr<DesktopDataStore> get() const;
  // The store, or the refusal of `command` for its field "store".
  Result<std::shared_ptr<DesktopDataStore>, std::string> require(std::string_view command) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<DesktopDataStore> store_;
};

}  // namespace voxmerin::desktop_commands
