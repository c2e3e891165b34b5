#pragma once

// voxmerin-model-runner as a real child process with piped standard streams,
// for the runner tests and benchmarks. Its stderr is collected by a thread, so
// a chatty child never blocks on it.

#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/unique_fd.hpp"

namespace voxmerin::testing {

inline std::string runner_program() { return std::string(VOXMERIN_BINARY_DIR) + "/bin/voxmerin-model-runner"; }
inline std::string tone_model_dir() { return std::string(VOXMERIN_BINARY_DIR) + "/test-models/tone"; }

class RunnerChild {
 public:
  explicit RunnerChild(std::vector<std::string> args) : child_(start(std::move(args))) {
    stderr_reader_ = std::thread(
        [this, fd = std::move(child_.stderr_pipe())] { stderr_text_ = read_to_end(fd.get()).value_or(std::string()); });
  }
  ~RunnerChild() {
    if (!child_.reaped()) (void)child_.kill();
    (void)child_.wait();
    if (stderr_reader_.joinable()) stderr_reader_.join();
  }
  RunnerChild(const RunnerChild&) = delete;
  RunnerChild& operator=(const RunnerChild&) = delete;

  int stdout_fd() { return child_.stdout_pipe().get(); }
  pid_t pid() const { return child_.pid(); }

  // Writes all bytes to the child's stdin; false when the pipe broke.
  bool send(std::string_view bytes) { return write_all(child_.stdin_pipe().get(), bytes).ok(); }
  bool send(const std::vector<std::uint8_t>& bytes) {
    return send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void close_stdin() { child_.stdin_pipe().reset(); }
  void close_stdout() { child_.stdout_pipe().reset(); }

  // Everything left on stdout until the child closes it.
  std::string read_rest_of_stdout() { return read_to_end(stdout_fd()).value_or(std::string()); }

  // Waits for the exit: the exit code, or 128 + the signal number.
  int wait() {
    auto status = child_.wait();
    if (!status.ok()) return -1;
    return status->code ? *status->code : 128 + status->signal.value_or(0);
  }

  // The child's whole stderr, once it has ended.
  const std::string& stderr_text() {
    if (stderr_reader_.joinable()) stderr_reader_.join();
    return stderr_text_;
  }

 private:
  static ChildProcess start(std::vector<std::string> args) {
    ignore_sigpipe();
    SpawnOptions options;
    options.program = runner_program();
    options.args = std::move(args);
    options.stdin_mode = options.stdout_mode = options.stderr_mode = StdioMode::pipe;
    auto child = ChildProcess::spawn(options);
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
  }

  ChildProcess child_;
  std::thread stderr_reader_;
  std::string stderr_text_;
};

// A finished one-shot run.
struct RunnerRun {
  int exit_code;
  std::string out;
  std::string err;
};

inline RunnerRun run_runner(std::vector<std::string> args, std::string_view input = {}) {
  RunnerChild child(std::move(args));
  child.send(input);
  child.close_stdin();
  std::string out = child.read_rest_of_stdout();
  int code = child.wait();
  return RunnerRun{code, std::move(out), child.stderr_text()};
}

}  // namespace voxmerin::testing
