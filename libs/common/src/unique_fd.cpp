/*
 * Closes owned descriptors on replacement, and moves whole buffers through read and write calls
 * that may transfer less than asked. Interrupted calls are retried; other errors return as text.
 */
#include "voxmerin/common/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace voxmerin {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::string(std::strerror(errno)));
    }
    // Without this check a write that makes no progress would repeat forever.
    if (n == 0) return Err(std::string("write accepted no bytes"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

Result<std::string, std::string> read_to_end(int fd) {
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::string(std::strerror(errno)));
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace voxmerin
