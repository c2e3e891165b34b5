#pragma once

// Managed state: one shared object per type, registered once and looked up
// by type from any thread for the life of the shell.

#include <voxmerin/common/result.hpp>
#include <voxmerin/shell/ipc.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace voxmerin {

class StateRegistry {
 public:
  // Registers `value` as the state of type T; false (and nothing changes)
  // when a T is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }

  template <class T, class... Args>
  bool manage_new(Args&&... args) {
    return manage<T>(std::make_shared<T>(std::forward<Args>(args)...));
  }

  // The registered T, or null when none is.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The registered T for a command's parameter `field`, or the refusal text
  // the pages recognise as a missing state.
  template <class T>
  Result<std::shared_ptr<T>, std::string> require(std::string_view field, std::string_view command) const {
    auto value = get<T>();
    if (!value) return Err(state_not_managed_text(field, command));
    return value;
  }

  template <class T>
  bool has() const {
    return get<T>() != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace voxmerin
