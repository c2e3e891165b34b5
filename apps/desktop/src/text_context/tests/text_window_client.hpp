#pragma once

// The caret-context tests' GTK window (tests/x11/text_window.cpp), started
// with accessibility on, the wait until the accessibility bus shows it, and
// the providers that read it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "voxmerin/testing/line_child.hpp"
#include "voxmerin/text_context/helper_text_context_provider.hpp"
#include "voxmerin/text_insertion/text_context.hpp"

namespace voxmerin::text_context::text_window {

// The helper program of the build.
inline TextContextHelperCommand helper_command() { return TextContextHelperCommand{VOXMERIN_TEXT_CONTEXT_HELPER}; }

// Tests of what is read give the helper more than the program's 300 ms: on
// a loaded machine starting a process can take that long by itself. The
// time limit has tests of its own (a hung window, late helpers).
constexpr std::chrono::milliseconds kRelaxedTimeout{5000};

inline std::unique_ptr<HelperTextContextProvider> relaxed_provider(TextContextHelperCommand command) {
  return std::make_unique<HelperTextContextProvider>(std::move(command), kRelaxedTimeout);
}

// The same behind the lock the formatter takes.
inline std::shared_ptr<SharedTextContextProvider> relaxed_shared_provider(TextContextHelperCommand command) {
  auto shared = std::make_shared<SharedTextContextProvider>();
  shared->provider = relaxed_provider(std::move(command));
  return shared;
}

// `env`: more of the window's environment (another accessibility bus).
inline bool start_text_window(voxmerin::testing::LineChild& window,
                              std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  SpawnOptions options;
  options.program = VOXMERIN_TEXT_CONTEXT_WINDOW;
  options.env_overrides = {{"NO_AT_BRIDGE", std::nullopt}};
  options.env_overrides.insert(options.env_overrides.end(), env.begin(), env.end());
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
