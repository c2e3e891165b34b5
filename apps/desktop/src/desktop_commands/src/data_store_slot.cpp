/*
 * Shares one data store between threads behind a mutex; callers get a shared pointer, or an error
 * text naming the command while the slot is empty.
 */
#include "voxmerin/desktop_commands/data_store_slot.hpp"

#include "voxmerin/shell/ipc.hpp"

namespace voxmerin::desktop_commands {

bool DataStoreSlot::fill(std::shared_ptr<DesktopDataStore> store) {
  std::lock_guard lock(mutex_);
  // The first store stays: a second one or a null one is refused.
  if (store_ || !store) return false;
  store_ = std::move(store);
  return true;
}

std::shared_ptr<DesktopDataStore> DataStoreSlot::get() const {
  std::lock_guard lock(mutex_);
  return store_;
}

Result<std::shared_ptr<DesktopDataStore>, std::string> DataStoreSlot::require(std::string_view command) const {
  auto store = get();
  if (!store) return Err(state_not_managed_text("store", command));
  return store;
}

}  // namespace voxmerin::desktop_commands
