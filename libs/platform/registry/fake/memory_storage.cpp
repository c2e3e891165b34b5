/*
 * Keeps registry hives in an array indexed by hive; load hands out a copy, and update commits an
 * edited copy.
 */
#include "voxmerin/platform/registry.hpp"

namespace voxmerin::platform {

std::uint32_t MemoryRegistryStorage::load(RegistryHive hive, RegistryHiveState& out) {
  out = hives_[static_cast<int>(hive)];
  return kErrorSuccess;
}

std::uint32_t MemoryRegistryStorage::update(RegistryHive hive,
                                            const std::function<std::uint32_t(RegistryHiveState&)>& change) {
  // Working on a copy means a change that fails halfway leaves the hive as it was.
  RegistryHiveState state = hives_[static_cast<int>(hive)];
  const std::uint32_t code = change(state);
  if (code == kErrorSuccess) hives_[static_cast<int>(hive)] = std::move(state);
  return code;
}

}  // namespace voxmerin::platform
