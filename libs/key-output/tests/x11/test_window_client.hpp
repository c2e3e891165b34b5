#pragma once

// The GTK test window (test_window.cpp) as a child process, for the X11
// tests and the key-output benchmark: one command line out, one answer line
// back. Needs VOXMERIN_TEST_WINDOW, the path of the window program.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "hex.hpp"
#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/unique_fd.hpp"

namespace voxmerin::testing {

class TestWindow {
 public:
  bool start() {
    SpawnOptions options;
    options.program = VOXMERIN_TEST_WINDOW;
    options.stdin_mode = StdioMode::pipe;
    options.stdout_mode = StdioMode::pipe;
    options.env_overrides = {{"GTK_IM_MODULE", "gtk-im-context-simple"}, {"NO_AT_BRIDGE", "1"}};
    auto child = ChildProcess::spawn(options);
    if (!child) return false;
    child_.emplace(std::move(child).value());
    return read_line(std::chrono::seconds(10)) == "ready";
  }

  ~TestWindow() {
    if (child_) {
      (void)write_all(child_->stdin_pipe().get(), "quit\n");
      child_->stdin_pipe().reset();
      (void)child_->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
  }

  std::string command(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(10)) {
    if (!write_all(child_->stdin_pipe().get(), line + "\n")) return "";
    return read_line(limit);
  }

  std::string text() { return from_hex(command("text").substr(5)); }

  // The view's text as soon as it holds `characters` characters, or what it
  // holds after `limit`.
  std::string wait_for_characters(std::size_t characters, std::chrono::milliseconds limit) {
    const auto answer = command("wait " + std::to_string(characters) + " " + std::to_string(limit.count()),
                                std::chrono::duration_cast<std::chrono::seconds>(limit) + std::chrono::seconds(10));
    return from_hex(answer.substr(answer.size() < 5 ? answer.size() : 5));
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

 private:
  std::string read_line(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd fd{child_->stdout_pipe().get(), POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::optional<ChildProcess> child_;
  std::string buffer_;
};

}  // namespace voxmerin::testing
