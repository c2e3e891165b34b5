/*
 * Opens regular files without blocking on special ones, and reads a whole file up to a size limit.
 * A missing file is a success with an empty optional, so callers can tell it from a file with no
 * bytes.
 */
#include "voxmerin/common/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace voxmerin {

Result<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer. O_NOCTTY:
  // a terminal never becomes the program's.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Err(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return Err(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return Err(IoError::custom(IoErrorKind::InvalidInput, std::string(kNotARegularFile)));
  // The open needed O_NONBLOCK only until the type was known; clearing it gives callers a
  // descriptor in ordinary blocking mode.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Err(IoError::from_errno(errno));
  return fd;
}

Result<std::optional<std::string>, IoError> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
  auto opened = open_regular_file(path);
  if (!opened) {
    if (opened.error().kind == IoErrorKind::NotFound) return std::optional<std::string>();
    return Err(std::move(opened).error());
  }
  const UniqueFd fd = std::move(opened).value();
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(IoError::from_errno(errno));
    if (n == 0) break;
    // bytes never grows past limit, so the subtraction cannot wrap. With limit 10 and 8 bytes
    // held, reading 2 more passes and reading 3 fails.
    if (static_cast<std::size_t>(n) > limit - bytes.size()) {
      return Err(IoError::custom(IoErrorKind::FileTooLarge, "file is larger than " + std::to_string(limit) + " bytes"));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace voxmerin
