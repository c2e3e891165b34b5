#pragma once

// The GTK test window (test_window.cpp) as a child process, for the X11
// tests and the key-output benchmark: one command line out, one answer line
// back. Needs VOXMERIN_TEST_WINDOW, the path of the window program.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "hex.hpp"
#include "voxmerin/testing/line_child.hpp"

namespace voxmerin::testing {

class TestWindow : public LineChild {
 public:
  // `accessible`: its text view can be read through AT-SPI (the caret
  // context of smart insertion); otherwise it shows none.
  bool start(bool accessible = false) {
    SpawnOptions options;
    options.program = VOXMERIN_TEST_WINDOW;
    options.env_overrides = {{"GTK_IM_MODULE", "gtk-im-context-simple"}};
    if (!accessible) options.env_overrides.emplace_back("NO_AT_BRIDGE", "1");
    return LineChild::start(options);
  }

  std::string text() { return from_hex(command("text").substr(5)); }

  // The view's text as soon as it holds `characters` characters, or what it
  // holds after `limit`.
  std::string wait_for_characters(std::size_t characters, std::chrono::milliseconds limit) {
    const auto answer = command("wait " + std::to_string(characters) + " " + std::to_string(limit.count()),
                                limit + std::chrono::seconds(10));
    return from_hex(answer.substr(answer.size() < 5 ? answer.size() : 5));
  }

  // When the view's text last changed (Unix ms, taken in the window); 0
  // before any change.
  std::uint64_t changed_ms() {
    const std::string answer = command("changed");
    return answer.rfind("changed ", 0) == 0 ? std::stoull(answer.substr(8)) : 0;
  }

  std::optional<std::string> clipboard(const std::string& target) {
    std::string answer = command("read " + target);
    if (answer.rfind("data ", 0) != 0) return std::nullopt;
    return from_hex(answer.substr(5));
  }

  // Polls the window (bounded) until `check` holds.
  template <class Check>
  bool eventually(Check check, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return check();
  }
};

}  // namespace voxmerin::testing
