/*
 * Wraps the file system calls that the logs need and reports failures as IoError values. Each
 * operation first asks LogFileFaults for an error number, and a nonzero answer is returned as the
 * failure before the disk is touched. open_append returns an owned descriptor, which the caller
 * can pass to write_all. A missing file counts as a normal outcome in metadata_if_present and
 * remove_file, but as an error in metadata.
 */
#include "voxmerin/diagnostics/log_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "voxmerin/common/private_folder.hpp"

namespace voxmerin::log_files {
namespace {

// Call it directly after the failing call, before anything else can change errno.
IoError last_error() { return IoError::from_errno(errno); }

}  // namespace

Result<void, IoError> create_folder(const LogFileFaults& faults, const std::filesystem::path& folder) {
  if (int e = faults.check(LogFileOp::create_folder, folder)) return Err(IoError::from_errno(e));
  if (auto made = create_private_folders(folder); !made) return Err(IoError::from_errno(made.error()));
  return Ok{};
}

Result<FileFacts, IoError> metadata(const LogFileFaults& faults, const std::filesystem::path& path, bool follow) {
  if (int e = faults.check(LogFileOp::metadata, path)) return Err(IoError::from_errno(e));
  struct stat st {};
  // With follow set, a link is resolved and symlink stays false; without it, the facts describe
  // the link itself.
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return Err(last_error());
  FileFacts facts;
  facts.size = static_cast<std::uint64_t>(st.st_size);
  facts.regular = S_ISREG(st.st_mode);
  facts.symlink = S_ISLNK(st.st_mode);
  if (st.st_mtim.tv_sec >= 0) {
    const auto secs = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    // The bound leaves room for the multiplication and the added milliseconds. A time of 5 s and
    // 250000000 ns becomes 5250; times before 1970 or beyond the bound leave the field at its
    // initial value.
    if (secs <= INT64_MAX / 1000 - 1) facts.last_write_ms = secs * 1000 + st.st_mtim.tv_nsec / 1000000;
  }
  return facts;
}

Result<std::optional<FileFacts>, IoError> metadata_if_present(const LogFileFaults& faults,
                                                              const std::filesystem::path& path) {
  auto facts = metadata(faults, path);
  if (facts) return std::optional<FileFacts>(*facts);
  if (facts.error().kind == IoErrorKind::NotFound) return std::optional<FileFacts>();
  return Err(facts.error());
}

Result<UniqueFd, IoError> open_append(const LogFileFaults& faults, const std::filesystem::path& path, bool truncate) {
  if (int e = faults.check(LogFileOp::open, path)) return Err(IoError::from_errno(e));
  // A link planted at the log's name is not followed (ELOOP), and nothing
  // but a regular file is written to: O_NONBLOCK keeps a FIFO from stalling
  // the open, the truncation waits until the file is known to be regular.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (truncate ? 0 : O_APPEND);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(last_error());
  // Takes ownership before the checks, so every early return below closes the descriptor.
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(last_error());
  if (!S_ISREG(st.st_mode))
    return Err(IoError::custom(IoErrorKind::InvalidInput, "the log file is not a regular file"));
  // Drops O_NONBLOCK, which was needed only for the open, while keeping append mode when the file
  // is not truncated.
  if (::fcntl(fd, F_SETFL, truncate ? 0 : O_APPEND) != 0) return Err(last_error());
  if (truncate && ::ftruncate(fd, 0) != 0) return Err(last_error());
  return owned;
}

Result<void, IoError> write_all(const LogFileFaults& faults, int fd, const std::filesystem::path& path,
                                std::string_view data) {
  if (int e = faults.check(LogFileOp::write, path)) return Err(IoError::from_errno(e));
  // A write may accept only part of the data: if 4 of 10 bytes go through, the next round sends
  // the other 6. After an error, the part already written stays in the file.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_error());
    }
    // Without this, a write that makes no progress would repeat forever.
    if (n == 0) return Err(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

Result<void, IoError> rename_no_replace(const LogFileFaults& faults, const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
  // The fault is looked up by the target path, not by the source.
  if (int e = faults.check(LogFileOp::rename, to)) return Err(IoError::from_errno(e));
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok{};
  // An existing target fails here with EEXIST; only a kernel or file system lacking the call goes
  // on to the link.
  if (errno != EINVAL && errno != ENOSYS) return Err(last_error());
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing
  // target, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return Err(last_error());
  // Both names exist until this succeeds. An old name that has already gone counts as done.
  if (::unlink(from.c_str()) != 0 && errno != ENOENT) return Err(last_error());
  return Ok{};
}

Result<void, IoError> remove_file(const LogFileFaults& faults, const std::filesystem::path& path) {
  if (int e = faults.check(LogFileOp::remove, path)) return Err(IoError::from_errno(e));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(last_error());
  return Ok{};
}

Result<std::vector<std::string>, IoError> list_names(const LogFileFaults& faults, const std::filesystem::path& folder) {
  if (int e = faults.check(LogFileOp::list, folder)) return Err(IoError::from_errno(e));
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return Err(last_error());
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    // readdir returns null both at the end and on failure, so errno is cleared before each call to
    // tell them apart.
    errno = 0;
  }
  // Saved now because closedir may overwrite errno. On an error the names gathered so far are
  // discarded.
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return Err(IoError::from_errno(error));
  return names;
}

}  // namespace voxmerin::log_files
