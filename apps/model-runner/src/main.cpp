#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "runner.hpp"
#include "voxmerin/common/child_process.hpp"

int main(int argc, char** argv) {
  // A closed pipe is reported as a write error, not by a signal.
  voxmerin::ignore_sigpipe();
  // The frames (or the output line) go to a private copy of stdout; fd 1 then
  // points at stderr, so that nothing the speech library prints can get mixed
  // into them.
  int out_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) out_fd = STDOUT_FILENO;

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return voxmerin::runner_main(args, STDIN_FILENO, out_fd, STDERR_FILENO);
  } catch (const std::exception& e) {
    std::string line = std::string("error: ") + e.what() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
    static constexpr char kLine[] = "error: unexpected failure\n";
    (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  }
  return 1;
}
