#include <voxmerin/shell/restart.hpp>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace voxmerin {

Result<void, std::string> restart_program(platform::SingleInstance* lock, const std::vector<std::string>& args) {
  char program[4096];
  const ssize_t n = ::readlink("/proc/self/exe", program, sizeof program - 1);
  if (n <= 0) return Err(std::string("cannot find the program: ") + std::strerror(errno));
  program[n] = '\0';
  if (lock) lock->release();
  std::vector<char*> argv;
  argv.push_back(program);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program, argv.data());
  return Err(std::string("cannot start the program again: ") + std::strerror(errno));
}

}  // namespace voxmerin
