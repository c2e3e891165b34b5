#pragma once

// An X server of a test's own, for tests that stop it on purpose (the shared
// harness server must keep running for the other tests).
//
//   PrivateXvfb x;
//   ASSERT_TRUE(x.start()) << x.error();
//   ... XOpenDisplay(x.display().c_str()) ...
//   x.kill();

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "voxmerin/common/child_process.hpp"

namespace voxmerin::testing {

class PrivateXvfb {
 public:
  bool start() {
    SpawnOptions options;
    options.program = "Xvfb";
    options.args = {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "+extension",
                    "XInputExtension"};
    options.stdout_mode = StdioMode::pipe;
    options.stderr_mode = StdioMode::null;
    auto child = ChildProcess::spawn(options);
    if (!child) {
      error_ = child.error();
      return false;
    }
    child_.emplace(std::move(*child));
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{child_->stdout_pipe().get(), POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char c = 0;
      if (read(fd.fd, &c, 1) != 1) break;
      if (c == '\n') {
        display_ = ":" + number;
        return true;
      }
      number += c;
    }
    error_ = "Xvfb did not report its display";
    return false;
  }

  void kill() {
    if (child_) (void)child_->kill_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }

  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<ChildProcess> child_;
  std::string display_;
  std::string error_;
};

}  // namespace voxmerin::testing
