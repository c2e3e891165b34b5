/*
 * Answers whether a window may use an operation or command: one capability set must both list the
 * window's exact label and grant the name, so sets add rights and none takes them away.
 */
#include <voxmerin/shell/capabilities.hpp>

#include <algorithm>

namespace voxmerin {

namespace {
bool applies(const CapabilitySet& set, std::string_view label) {
  return std::find(set.windows.begin(), set.windows.end(), label) != set.windows.end();
}
}  // namespace

bool Capabilities::allows_operation(std::string_view label, std::string_view operation) const {
  return std::any_of(sets.begin(), sets.end(), [&](const CapabilitySet& set) {
    return applies(set, label) && set.operations.contains(operation);
  });
}

bool Capabilities::allows_command(std::string_view label, std::string_view command) const {
  return std::any_of(sets.begin(), sets.end(), [&](const CapabilitySet& set) {
    // "*" grants all commands, but has no such meaning for operations.
    return applies(set, label) && (set.commands.contains("*") || set.commands.contains(command));
  });
}

}  // namespace voxmerin
