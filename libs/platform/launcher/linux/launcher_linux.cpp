/*
 * Starts a desktop program detached from this process and reports whether it could be run. The
 * launcher picks a program and an argument, find_program resolves the program to an executable
 * file, and spawn_program_with_argument forks twice and runs it in the grandchild. A close-on-exec
 * pipe carries the outcome back: an errno when a step failed, end of file when the program took
 * over.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/platform/launcher.hpp"

extern char** environ;

namespace voxmerin::platform {

namespace {

bool is_executable_file(const std::filesystem::path& path) {
  // Folders usually pass the X_OK test too, since for them it means search permission, so the
  // regular file check is what rejects them.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string start_failure(std::string_view program, std::string_view reason) {
  return "failed to start " + std::string(program) + ": " + std::string(reason);
}

// The second child, between the two forks: only async-signal-safe calls.
[[noreturn]] void exec_detached(const char* path, char* const argv[], int null_fd, int report_fd) {
  (void)::setsid();
  for (int target = 0; target < 3; ++target) {
    if (::dup2(null_fd, target) < 0) break;
  }
  // A blocked signal mask and ignored signals both survive execve, so without this reset the
  // program would start with ours.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  // SIGKILL and SIGSTOP refuse a new action, so failures are ignored.
  for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &defaults, nullptr);
  // Whatever this process holds open (sockets, lock files) stays ours.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, environ);
  // Reached when execve failed. errno is saved before write can change it, and report_fd is still
  // open because close_range just marked the descriptors.
  const int error = errno;
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

class LinuxLauncher final : public Launcher {
 public:
  Result<void, std::string> open(std::string_view address_or_path) override {
    return spawn_program_with_argument("xdg-open", address_or_path);
  }

  Result<void, std::string> open_sound_input_settings() override {
    static constexpr std::pair<std::string_view, std::string_view> kSettingsPrograms[] = {
        {"pavucontrol", "--tab=4"}, {"gnome-control-center", "sound"}, {"systemsettings", "kcm_pulseaudio"}};
    for (const auto& [program, argument] : kSettingsPrograms) {
      // The first program found decides: if starting it fails, that error is returned and the next
      // is not tried. The resolved path contains a slash, so PATH is not searched again.
      if (auto path = find_program(program)) return spawn_program_with_argument(path->string(), argument);
    }
    return Err(
        std::string("no sound settings program is installed (pavucontrol, gnome-control-center or systemsettings)"));
  }
};

}  // namespace

std::unique_ptr<Launcher> make_linux_launcher() { return std::make_unique<LinuxLauncher>(); }

std::optional<std::filesystem::path> find_program(std::string_view program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::filesystem::path path(program);
    return is_executable_file(path) ? std::optional(path) : std::nullopt;
  }
  const char* search = std::getenv("PATH");
  std::string_view folders = search ? search : "/usr/local/bin:/usr/bin:/bin";
  // An empty entry means the current folder: "/a::/b" tries /a, then ".", then /b. The last entry
  // has no colon, so substr takes the whole rest and the loop ends after checking it.
  while (true) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    const std::filesystem::path path = std::filesystem::path(folder.empty() ? "." : folder) / program;
    if (is_executable_file(path)) return path;
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

Result<void, std::string> spawn_program_with_argument(std::string_view program, std::string_view argument) {
  const auto path = find_program(program);
  if (!path) return Err(start_failure(program, "not found or not executable"));
  // Everything the children use is made before the first fork.
  const std::string path_text = path->string();
  std::string name(program);
  std::string arg(argument);
  // argv needs writable, NUL-terminated strings, hence the copies of the views. The program sees
  // its name as the caller gave it, not the resolved path.
  char* const argv[] = {name.data(), arg.data(), nullptr};
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return Err(start_failure(program, std::strerror(errno)));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Err(start_failure(program, std::strerror(errno)));
  UniqueFd report_read(ends[0]);
  UniqueFd report_write(ends[1]);

  const pid_t middle = ::fork();
  if (middle < 0) return Err(start_failure(program, std::strerror(errno)));
  if (middle == 0) {
    // The middle process exits at once, so the grandchild is adopted by another process, which
    // reaps it.
    const pid_t started = ::fork();
    if (started == 0) exec_detached(path_text.c_str(), argv, null_fd.get(), report_write.get());
    if (started < 0) {
      const int error = errno;
      (void)!::write(report_write.get(), &error, sizeof error);
    }
    ::_exit(0);
  }
  // Our own write end must be closed before reading, or the read below would wait forever for the
  // end of the pipe.
  report_write.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe ends when the program's image replaced the child; an errno
  // arrives when that failed.
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  // Zero bytes mean success. A script whose interpreter is missing sends ENOENT instead, which
  // becomes "No such file or directory".
  if (got == static_cast<ssize_t>(sizeof error)) return Err(start_failure(program, std::strerror(error)));
  return Ok{};
}

}  // namespace voxmerin::platform
