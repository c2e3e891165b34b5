#pragma once

// An X server of a test's own, for tests that stop it on purpose (the shared
// harness server must keep running for the other tests).
//
//   PrivateXvfb x;
//   ASSERT_TRUE(x.start()) << x.error();
//   ... XOpenDisplay(x.display().c_str()) ...
//   ASSERT_TRUE(x.kill()) << x.error();   // the clients lose their server
//
// A lost server must stay lost: a client that reconnects to the same display
// must not find another X server there. So the server runs on a display
// number picked at random far above the ones other servers are handed
// (`-displayfd` takes the lowest free number, `xvfb-run -a` counts up from
// 99), and once it is gone this object holds the number's socket name until
// it is destroyed: no X server can start on a number whose name is taken.
// The server is ended with SIGTERM, so it removes its socket and lock files.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/unique_fd.hpp"

namespace voxmerin::testing {

class PrivateXvfb {
 public:
  PrivateXvfb() = default;
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;
  ~PrivateXvfb() { stop(); }

  bool start() {
    std::random_device seed;
    std::uniform_int_distribution<int> pick(20'000, 59'000);
    // A number another private server holds fails at once; try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (start_on(pick(seed))) return true;
    }
    return false;
  }

  // Ends the server; its clients lose the connection. True when the display
  // number is held from then on (it fails only if another server took the
  // number in between, which the test must not take for a lost server).
  bool kill() {
    stop();
    held_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A leading NUL puts the name in the abstract namespace, where X servers
    // listen besides the file; the length is part of the name.
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (!held_ || ::bind(held_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      error_ = "display " + display_ + " could not be held after its server ended: " + std::strerror(errno);
      held_.reset();
      return false;
    }
    return true;
  }

  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  bool start_on(int number) {
    SpawnOptions options;
    options.program = "Xvfb";
    options.args = {":" + std::to_string(number),
                    "-displayfd",
                    "1",
                    "-screen",
                    "0",
                    "640x480x24",
                    "-nolisten",
                    "tcp",
                    "+extension",
                    "XInputExtension"};
    options.stdout_mode = StdioMode::pipe;
    options.stderr_mode = StdioMode::null;
    auto child = ChildProcess::spawn(options);
    if (!child) {
      error_ = child.error();
      return false;
    }
    child_.emplace(std::move(*child));
    number_ = number;
    display_ = ":" + std::to_string(number);
    // The server writes its number once it listens, and ends at once when
    // the number is taken.
    std::string written;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{child_->stdout_pipe().get(), POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char c = 0;
      if (read(fd.fd, &c, 1) != 1) break;
      if (c == '\n') break;
      written += c;
    }
    if (written == std::to_string(number)) return true;
    error_ = "Xvfb did not start on display " + display_;
    stop();
    return false;
  }

  void stop() {
    if (!child_) return;
    if (!child_->reaped()) {
      (void)child_->terminate();
      auto ended = child_->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      if (!ended.ok() || !*ended) {
        (void)child_->kill_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        // Killed outright, the server left its files behind.
        const std::string n = std::to_string(number_);
        ::unlink(("/tmp/.X11-unix/X" + n).c_str());
        ::unlink(("/tmp/.X" + n + "-lock").c_str());
      }
    }
    child_.reset();
  }

  std::optional<ChildProcess> child_;
  int number_ = 0;
  std::string display_;
  std::string error_;
  UniqueFd held_;
};

}  // namespace voxmerin::testing
