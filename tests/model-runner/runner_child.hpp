#pragma once

// Starts voxmerin-model-runner as a real child process with piped standard
// streams, for the runner tests and benchmarks. stderr is collected by a
// thread, so a chatty child never blocks on it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace voxmerin::testing {

inline std::string runner_program() { return std::string(VOXMERIN_BINARY_DIR) + "/bin/voxmerin-model-runner"; }
inline std::string tone_model_dir() { return std::string(VOXMERIN_BINARY_DIR) + "/test-models/tone"; }

class RunnerChild {
 public:
  explicit RunnerChild(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string program = runner_program();
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn failed: " + program);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_reader_ = std::thread([this, fd = err[0]] {
      char buffer[4096];
      while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        stderr_text_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }

  ~RunnerChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (stderr_reader_.joinable()) stderr_reader_.join();
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
  }

  RunnerChild(const RunnerChild&) = delete;
  RunnerChild& operator=(const RunnerChild&) = delete;

  int stdout_fd() const { return stdout_; }

  // Writes all bytes to the child's stdin; false when the pipe broke.
  bool send(std::string_view bytes) {
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    bool ok = true;
    while (!bytes.empty()) {
      ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::signal(SIGPIPE, previous);
    return ok;
  }
  bool send(const std::vector<std::uint8_t>& bytes) {
    return send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Everything left on stdout until the child closes it.
  std::string read_rest_of_stdout() {
    std::string text;
    char buffer[65536];
    while (true) {
      ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  // Waits for the exit; the exit code, or 128 + signal number.
  int wait() {
    if (pid_ <= 0) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

  // The child's whole stderr (after wait()).
  const std::string& stderr_text() {
    if (stderr_reader_.joinable()) stderr_reader_.join();
    return stderr_text_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread stderr_reader_;
  std::string stderr_text_;
};

// A finished one-shot run.
struct RunnerRun {
  int exit_code;
  std::string out;
  std::string err;
};

inline RunnerRun run_runner(const std::vector<std::string>& args, std::string_view input = {}) {
  RunnerChild child(args);
  child.send(input);
  child.close_stdin();
  std::string out = child.read_rest_of_stdout();
  int code = child.wait();
  return RunnerRun{code, std::move(out), child.stderr_text()};
}

}  // namespace voxmerin::testing
