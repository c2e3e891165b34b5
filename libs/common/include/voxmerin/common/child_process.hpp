#pragma once

// Child processes: start with optional pipes, wait and kill against
// deadlines, and always reap.
//
//   ignore_sigpipe();  // once, early in main()
//   SpawnOptions options;
//   options.program = "/bin/cat";
//   options.stdin_mode = options.stdout_mode = StdioMode::pipe;
//   auto child = ChildProcess::spawn(options);
//   (void)write_all(child->stdin_pipe().get(), "hello");
//   child->stdin_pipe().reset();                     // end of input
//   auto text = read_to_end(child->stdout_pipe().get());
//   auto status = child->wait_until(now + 5s);        // nothing yet at the deadline
//   if (status.ok() && !*status) (void)child->kill_until(now + 6s);
//
// Pipes are created close-on-exec: only the child's own ends reach the child
// (as its descriptor 0, 1 or 2), so no other child inherits them. The child
// starts with every signal at its default action and no signal blocked.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/common/unique_fd.hpp"

namespace voxmerin {

// Sets SIGPIPE to be ignored for the whole process, so that writing to a
// pipe whose reader is gone fails with EPIPE instead of ending the program.
// Call once at start-up; calling again is harmless.
void ignore_sigpipe();

enum class StdioMode {
  inherit,  // the child shares this process's stream
  pipe,     // a pipe; this process holds the other end
  null,     // /dev/null
};

struct SpawnOptions {
  // A path, or a name without "/" looked up in this process's PATH (not the
  // child's environment). It is also the child's argv[0].
  std::string program;
  std::vector<std::string> args;  // argv[1...]
  StdioMode stdin_mode = StdioMode::inherit;
  StdioMode stdout_mode = StdioMode::inherit;
  StdioMode stderr_mode = StdioMode::inherit;
  // The child's environment as "NAME=value" entries; none: this process's.
  std::optional<std::vector<std::string>> environment;
  // Applied on top of that environment, in order: a value sets the
  // variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_overrides;
  // The child's working folder; empty: this process's.
  std::filesystem::path working_directory;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// "exit code: 3", or "signal: 9" for a child ended by a signal.
std::string exit_status_text(const ExitStatus& status);

class ChildProcess {
 public:
  // Starts the child. Fails with "failed to start <program>: <reason>" when
  // the program cannot be run (missing, not executable, bad folder, ...).
  static Result<ChildProcess, std::string> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child not yet reaped is killed with SIGKILL and reaped, so it never
  // stays behind as a zombie. Use release() to let a child run on.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // This process's ends of the pipes asked for (invalid otherwise). Move
  // them out to hand them to reader threads; reset() one to close it.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }
  void close_pipes();

  bool reaped() const { return status_.has_value(); }
  // The status, once reaped.
  const std::optional<ExitStatus>& exit_status() const { return status_; }

  // Looks once: the status when the child has ended (it is reaped then),
  // nothing while it runs. The error text comes from waitpid.
  Result<std::optional<ExitStatus>, std::string> try_wait();
  // Polls until the child ends or `deadline` passes (then nothing).
  Result<std::optional<ExitStatus>, std::string> wait_until(MonotonicTime deadline);
  // Waits without a limit.
  Result<ExitStatus, std::string> wait();

  // Sends SIGKILL (kill) or SIGTERM (terminate). No signal is sent to a
  // child already reaped (its process id may belong to someone else by then).
  Result<void, std::string> kill();
  Result<void, std::string> terminate();

  // SIGKILL, then waits until `deadline`: the status, or nothing when the
  // child was still not reaped at the deadline.
  Result<std::optional<ExitStatus>, std::string> kill_until(MonotonicTime deadline);

  // Forgets the child without killing or reaping it: for a process meant to
  // outlive this one (a restart, an installer). Its pipes are closed.
  void release();

 private:
  ChildProcess() = default;
  Result<void, std::string> send_signal(int signal);
  void kill_and_reap_now();

  pid_t pid_ = -1;
  UniqueFd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
};

}  // namespace voxmerin
