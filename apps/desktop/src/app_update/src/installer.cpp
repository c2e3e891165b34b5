/*
 * Checks a downloaded update and starts it as a detached process. open_verified_installer returns
 * the path together with the descriptor it checked, and launch_installer executes through that
 * descriptor, so the file started is the one that was opened, even if the path has since come to
 * name another. Failures come back as text.
 */
#include "voxmerin/app_update/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "voxmerin/app_update/cache.hpp"
#include "voxmerin/common/io_error.hpp"

extern char** environ;

namespace voxmerin::app_update {
namespace {

std::string errno_text(std::string_view context, int error) {
  return std::string(context) + ": " + IoError::from_errno(error).display();
}

}  // namespace

std::vector<std::string> installer_arguments(const std::vector<std::string>& startup_arguments) {
  // Startup arguments {"a", "b"} end up after "--args"; with none, "--args" stays last. The
  // program path is not included: launch_installer puts it in front as argv[0].
  std::vector<std::string> arguments{"--passive", "--restart", "--update", "--args"};
  arguments.insert(arguments.end(), startup_arguments.begin(), startup_arguments.end());
  return arguments;
}

Result<VerifiedInstaller, std::string> open_verified_installer(const std::filesystem::path& path,
                                                               std::string_view expected_file_name,
                                                               std::string_view signature,
                                                               std::string_view public_key) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Err(errno_text("open protected updater", errno));
  char header[4] = {};
  std::size_t got = 0;
  while (got < sizeof header) {
    const ssize_t n = ::read(fd.get(), header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(errno_text("read protected updater header", errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The literal is split because \x would otherwise take the E as one more hex digit.
  const bool elf = got == 4 && std::memcmp(header,
                                           "\x7f"
                                           "ELF",
                                           4) == 0;
  const bool script = got >= 2 && header[0] == '#' && header[1] == '!';
  if (got < 2) return Err(std::string("read protected updater header: failed to fill whole buffer"));
  if (!elf && !script) return Err(std::string("verified update is not a runnable Linux program"));
  // The header check moved the offset by up to 4 bytes; the signature check gets the descriptor
  // back at the start of the file.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Err(errno_text("rewind protected updater", errno));
  // The cache keeps its files 0600; the program is started from this open
  // file, which needs the owner's execute bit.
  if (::fchmod(fd.get(), 0700) != 0) return Err(errno_text("mark protected updater executable", errno));
  if (auto verified = verify_installer_signature(fd.get(), signature, public_key, expected_file_name); !verified) {
    return Err(std::move(verified).error());
  }
  return VerifiedInstaller{path, std::move(fd)};
}

Result<void, std::string> launch_installer(VerifiedInstaller installer,
                                           const std::vector<std::string>& startup_arguments) {
  // Everything the children need is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> arguments = installer_arguments(startup_arguments);
  arguments.insert(arguments.begin(), installer.path.string());
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  // This pipe tells the parent how exec went: success closes the write end through O_CLOEXEC and
  // the parent reads 0 bytes, while failure sends errno.
  if (::pipe2(report, O_CLOEXEC) != 0) return Err(errno_text("launch updater: pipe", errno));
  UniqueFd read_end(report[0]), write_end(report[1]);
  const int file = installer.file.get();

  const pid_t child = ::fork();
  if (child < 0) return Err(errno_text("launch updater: fork", errno));
  if (child == 0) {
    ::setsid();
    // The middle process exits at once, so the parent can reap it without waiting for the
    // installer, which runs on in a session of its own.
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    // A script's interpreter reads the file through /dev/fd: keep it open across exec.
    const int exec_fd = ::fcntl(file, F_DUPFD, 3);
    // F_DUPFD leaves close-on-exec off on the copy. fexecve returns only on failure, so the lines
    // below run only if it or the duplication failed.
    if (exec_fd >= 0) ::fexecve(exec_fd, argv.data(), environ);
    const int error = errno;
    ssize_t ignored = ::write(report[1], &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }
  // Must come before the read below, which would otherwise never see the end of the pipe.
  write_end.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(read_end.get(), &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  installer.file.reset();
  // Checked before the pipe result: if the second fork failed, the pipe is empty too and would
  // look like a successful exec.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Err(std::string("launch updater: the detached start failed"));
  if (n == static_cast<ssize_t>(sizeof exec_error)) return Err(errno_text("launch updater: exec", exec_error));
  return Ok{};
}

}  // namespace voxmerin::app_update
