#pragma once

// The caret-context tests' GTK window (tests/x11/text_window.cpp), started
// with accessibility on, and the wait until the accessibility bus shows it.

#include <chrono>
#include <optional>
#include <thread>

#include "voxmerin/testing/line_child.hpp"
#include "voxmerin/text_insertion/text_context.hpp"

namespace voxmerin::text_context::text_window {

inline bool start_text_window(voxmerin::testing::LineChild& window) {
  SpawnOptions options;
  options.program = VOXMERIN_TEXT_CONTEXT_WINDOW;
  options.env_overrides = {{"NO_AT_BRIDGE", std::nullopt}};
  return window.start(options);
}

// Reads until `provider` gives `expected`: the window's application joins
// the accessibility bus shortly after it starts. False after `limit`.
inline bool wait_until_read(TextContextProvider& provider, const TextContext& expected,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (provider.read_text_context().context != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace voxmerin::text_context::text_window
