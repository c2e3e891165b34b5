#include "voxmerin/platform/injected_input.hpp"

#include <mutex>

namespace voxmerin::platform {
namespace {

struct Registry {
  std::mutex mutex;
  int running = 0;
  MonotonicTime last_end{};
  bool any_ended = false;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

InjectedInputScope::InjectedInputScope() {
  std::lock_guard lock(registry().mutex);
  ++registry().running;
}

InjectedInputScope::~InjectedInputScope() {
  std::lock_guard lock(registry().mutex);
  --registry().running;
  registry().last_end = std::chrono::steady_clock::now();
  registry().any_ended = true;
}

bool is_injected_input(MonotonicTime received_at) {
  std::lock_guard lock(registry().mutex);
  if (registry().running > 0) return true;
  return registry().any_ended && received_at <= registry().last_end + kInjectedInputGrace;
}

std::uint32_t injected_input_marker(MonotonicTime received_at) {
  return is_injected_input(received_at) ? kInjectedInputMarker : 0;
}

}  // namespace voxmerin::platform
