/*
 * Runs programs through posix_spawnp and keeps hold of each one: its pid, this process's ends of
 * its pipes and, once it has been reaped by a waiting call, its exit status. spawn() prepares the
 * stdio, signals, arguments and environment; the waiting calls reap the child and store status_.
 * From then on that stored status answers, and no call signals or waits for the pid, which the
 * kernel may have given to another process. Destroying a ChildProcess or assigning over it kills
 * and reaps a child still running, unless release() let go of it.
 */
#include "voxmerin/common/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace voxmerin {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

// A close-on-exec pipe whose descriptors are all above 2, so that placing the
// child's end on 0, 1 or 2 is always a real dup2 (which clears close-on-exec
// on the copy only).
Result<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(errno);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  for (UniqueFd* end : {&read_end, &write_end}) {
    // A low number comes up when this process itself runs with 0, 1 or 2 closed.
    if (end->get() <= 2) {
      const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return Err(errno);
      end->reset(moved);
    }
  }
  return std::pair<UniqueFd, UniqueFd>(std::move(read_end), std::move(write_end));
}

std::vector<std::string> build_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  if (options.environment) {
    env = *options.environment;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : options.env_overrides) {
    // The "=" keeps an override of PATH from also removing PATHEXT; an override without a value
    // only removes the variable.
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus status_from_wait(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// Owns the posix_spawn attribute objects for the duration of one spawn.
struct SpawnAttributes {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

// Applies to the whole process: writing to a pipe whose reader is gone then fails with EPIPE
// instead of ending the process.
void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

Result<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions& options) {
  auto fail = [&](int error) { return Err("failed to start " + options.program + ": " + errno_text(error)); };

  SpawnAttributes sa;
  ChildProcess child;
  // A write end left open here would keep reads of the child's output from reaching end of file.
  UniqueFd child_ends[3];  // closed in this process once the child has started
  const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int target = 0; target < 3; ++target) {
    int rc = 0;
    if (modes[target] == StdioMode::pipe) {
      auto pipe = make_pipe();
      if (!pipe) return fail(pipe.error());
      // stdin: the child reads; stdout/stderr: the child writes.
      if (target == 0) {
        child_ends[0] = std::move(pipe->first);
        *parent_ends[0] = std::move(pipe->second);
      } else {
        child_ends[target] = std::move(pipe->second);
        *parent_ends[target] = std::move(pipe->first);
      }
      rc = posix_spawn_file_actions_adddup2(&sa.actions, child_ends[target].get(), target);
    } else if (modes[target] == StdioMode::null) {
      rc = posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (rc != 0) return fail(rc);
  }
  if (!options.working_directory.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&sa.actions, options.working_directory.c_str()); rc != 0) {
      return fail(rc);
    }
  }

  // Ignored signals and the signal mask survive exec, so without this the child would inherit the
  // effect of ignore_sigpipe() and any signals blocked in the calling thread.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(options.args.size() + 1);
  argv_strings.push_back(options.program);
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = build_environment(options);
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);

  pid_t pid = -1;
  // Returns the error number rather than setting errno. A program name without a slash is looked
  // up in this process's PATH, not in one from env_overrides.
  const int rc = posix_spawnp(&pid, options.program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return fail(rc);
  child.pid_ = pid;
  return child;
}

// The exchanges matter: a moved-from optional still holds a value, and a pid left behind would be
// killed by the destructor of `other`.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap_now();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap_now(); }

// Blocks until the child is gone; SIGKILL cannot be caught or ignored. The pid test also keeps
// kill() from getting -1, which would signal every process it may.
void ChildProcess::kill_and_reap_now() {
  close_pipes();
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

void ChildProcess::close_pipes() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

// Gives an empty optional while the child runs. The stored status must be used first, as a second
// waitpid on a reaped child fails.
Result<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return Err(std::string("no child process"));
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Err(errno_text(errno));
  if (r == 0) return std::optional<ExitStatus>();
  status_ = status_from_wait(raw);
  return status_;
}

Result<std::optional<ExitStatus>, std::string> ChildProcess::wait_until(MonotonicTime deadline) {
  // Short sleeps first, so that a child that ends at once is noticed at once;
  // never more than 5 ms between looks.
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    auto looked = try_wait();
    if (!looked || *looked) return looked;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    // Pauses run 200, 400, 800, 1600, 3200 and then 5000 microseconds; the last one is cut to the
    // deadline, after which the child is looked at once more.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

// Leaves the pipes open, so a child that waits for end of input or for room in a full output pipe
// can block this call forever; the caller must close or drain them first.
Result<ExitStatus, std::string> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return Err(std::string("no child process"));
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Err(errno_text(errno));
  status_ = status_from_wait(raw);
  return *status_;
}

Result<void, std::string> ChildProcess::send_signal(int signal) {
  if (status_) return Ok{};
  if (pid_ <= 0) return Err(std::string("no child process"));
  if (::kill(pid_, signal) != 0) return Err(errno_text(errno));
  return Ok{};
}

Result<void, std::string> ChildProcess::kill() { return send_signal(SIGKILL); }

Result<void, std::string> ChildProcess::terminate() { return send_signal(SIGTERM); }

// An empty optional means the child was not yet reaped at the deadline; the object still owns it.
Result<std::optional<ExitStatus>, std::string> ChildProcess::kill_until(MonotonicTime deadline) {
  if (auto sent = kill(); !sent) {
    // A child that has ended meanwhile is no failure: look before reporting.
    auto looked = try_wait();
    if (looked && *looked) return looked;
    return Err(std::move(sent).error());
  }
  return wait_until(deadline);
}

// The child is not signalled, but it loses the other ends of its pipes; the destructor no longer
// kills or reaps it.
void ChildProcess::release() {
  close_pipes();
  pid_ = -1;
}

std::string exit_status_text(const ExitStatus& status) {
  if (status.code) return "exit code: " + std::to_string(*status.code);
  return "signal: " + std::to_string(status.signal.value_or(0));
}

}  // namespace voxmerin
