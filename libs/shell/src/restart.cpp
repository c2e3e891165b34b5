/*
 * Starts the program again in the same process: the executable behind /proc/self/exe is run with
 * the same arguments less the handoff token, so restart_program returns only on failure.
 */
#include <voxmerin/shell/restart.hpp>

#include <cerrno>
#include <cstring>
#include <linux/close_range.h>
#include <unistd.h>

#include <string_view>

namespace voxmerin {

// `--admin-handoff-token X --a` and `--admin-handoff-token=X --a` both leave `--a`.
std::vector<std::string> restart_arguments(const std::vector<std::string>& args) {
  constexpr std::string_view token = "--admin-handoff-token";
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == token) {
      ++i;  // and its value
      continue;
    }
    if (args[i].starts_with(std::string(token) + "=")) continue;
    out.push_back(args[i]);
  }
  return out;
}

Result<void, std::string> restart_program(platform::SingleInstance* lock, const std::vector<std::string>& args) {
  char program[4096];
  // readlink writes no terminator, so one byte is left for it.
  const ssize_t n = ::readlink("/proc/self/exe", program, sizeof program - 1);
  if (n <= 0) return Err(std::string("cannot find the program: ") + std::strerror(errno));
  program[n] = '\0';
  if (lock) lock->release();
  const std::vector<std::string> passed = restart_arguments(args);
  // Points into `passed`, which has to stay unchanged until execv.
  std::vector<char*> argv;
  argv.push_back(program);
  for (const auto& a : passed) argv.push_back(const_cast<char*>(a.c_str()));
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  argv.push_back(nullptr);
  ::execv(program, argv.data());
  return Err(std::string("cannot start the program again: ") + std::strerror(errno));
}

}  // namespace voxmerin
