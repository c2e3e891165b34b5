// A busy disk for the program, preloaded by a test (LD_PRELOAD): every fsync
// and fdatasync of the process takes VOXMERIN_TEST_SLOW_FLUSH_MS milliseconds
// longer, and each one is added to the file VOXMERIN_TEST_SLOW_FLUSH_RECORD
// as one line "<start unix ms> <end unix ms> <path of the descriptor>". The
// program's children do not inherit it.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using SyncFunction = int (*)(int);

long long unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string descriptor_path(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?");
}

int slowed(int fd, const char* name) {
  static const auto delay = [] {
    const char* ms = std::getenv("VOXMERIN_TEST_SLOW_FLUSH_MS");
    return std::chrono::milliseconds(ms ? std::atol(ms) : 0);
  }();
  static const std::string record = [] {
    const char* path = std::getenv("VOXMERIN_TEST_SLOW_FLUSH_RECORD");
    return std::string(path ? path : "");
  }();
  auto real = reinterpret_cast<SyncFunction>(::dlsym(RTLD_NEXT, name));
  const long long start = unix_ms();
  std::this_thread::sleep_for(delay);
  const int result = real ? real(fd) : 0;
  const int saved_errno = errno;
  if (!record.empty()) {
    const std::string line = std::to_string(start) + " " + std::to_string(unix_ms()) + " " + descriptor_path(fd) + "\n";
    const int out = ::open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out >= 0) {
      (void)!::write(out, line.data(), line.size());
      ::close(out);
    }
  }
  errno = saved_errno;
  return result;
}

__attribute__((constructor)) void keep_to_this_process() { ::unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" int fsync(int fd) { return slowed(fd, "fsync"); }
extern "C" int fdatasync(int fd) { return slowed(fd, "fdatasync"); }
