#include "voxmerin/common/locked_temp_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace voxmerin {
namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<UniqueFd, int> create_locked_temp_file(const std::filesystem::path& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return Err(errno);
  // A cleaner may have locked and removed the file between its creation and
  // this lock; the name then no longer leads to it.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Err(errno == EWOULDBLOCK ? EAGAIN : errno);
  struct stat held {};
  struct stat named {};
  if (::fstat(fd.get(), &held) != 0) return Err(errno);
  if (::lstat(path.c_str(), &named) != 0 || !same_file(held, named)) return Err(EAGAIN);
  return fd;
}

std::size_t remove_stale_temp_files(const std::filesystem::path& folder,
                                    const std::function<bool(std::string_view name)>& is_temp_name) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  std::vector<std::string> names;
  {
    UniqueFd listing(::dup(dir.get()));
    if (!listing) return 0;
    DIR* stream = ::fdopendir(listing.get());
    if (stream == nullptr) return 0;
    listing.release();
    while (const dirent* entry = ::readdir(stream)) {
      if (is_temp_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(stream);
  }
  std::size_t removed = 0;
  for (const std::string& name : names) {
    // O_NOFOLLOW: a symbolic link fails to open and is left alone;
    // O_NONBLOCK: a FIFO with that name cannot stall the open.
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) continue;
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) continue;
    // A live writer holds its lock: the file is in use.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat named {};
    if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, named)) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace voxmerin
