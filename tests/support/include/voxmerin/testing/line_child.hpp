#pragma once

// A child process spoken to one line at a time: commands on its standard
// input, one answer line each on its standard output. The X11 tests drive
// their GTK test windows (gtk_test_window.hpp) this way.
//
//   LineChild window;
//   ASSERT_TRUE(window.start(options));         // waits for its "ready" line
//   EXPECT_EQ(window.command("focus"), "ok");
//   window.stop();                              // "quit", then a kill if need be

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "voxmerin/common/child_process.hpp"

namespace voxmerin::testing {

class LineChild {
 public:
  LineChild() = default;
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;
  ~LineChild() { stop(); }

  // Starts the child with piped standard input and output and waits for its
  // first line, which must be `ready_line`.
  bool start(SpawnOptions options, const std::string& ready_line = "ready",
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    options.stdin_mode = StdioMode::pipe;
    options.stdout_mode = StdioMode::pipe;
    auto child = ChildProcess::spawn(options);
    if (!child) return false;
    child_.emplace(std::move(child).value());
    buffer_.clear();
    return read_line(limit) == ready_line;
  }

  bool running() const { return child_.has_value(); }

  bool send(const std::string& line) { return child_ && write_all(child_->stdin_pipe().get(), line + "\n").ok(); }

  // Sends one line and gives the answer line; "" when none came in time.
  std::string command(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return send(line) ? read_line(limit) : "";
  }

  // The next line without its LF; "" at the end of the output or the limit.
  std::string read_line(std::chrono::milliseconds limit) {
    if (!child_) return "";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd fd{child_->stdout_pipe().get(), POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Asks the child to quit and closes its input; one that has not ended
  // within `limit` is killed.
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (!child_) return;
    (void)send("quit");
    child_->stdin_pipe().reset();
    auto ended = child_->wait_until(std::chrono::steady_clock::now() + limit);
    if (!ended || !*ended) (void)child_->kill_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    child_.reset();
  }

 private:
  std::optional<ChildProcess> child_;
  std::string buffer_;
};

}  // namespace voxmerin::testing
