/*
 * Finds or creates a temporary folder private to the effective user, and refuses one that somebody
 * else could control or enter.
 */
#include "voxmerin/common/user_temp.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace voxmerin {

Result<std::filesystem::path, std::string> ensure_user_temp_folder(const std::filesystem::path& base) {
  const uid_t uid = ::geteuid();
  const std::filesystem::path folder = base / fmt::format("voxmerin-{}", uid);
  const std::string shown = folder.string();

  // An existing entry is not an error yet; the checks below decide whether it is acceptable.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err(fmt::format("cannot create temporary folder {}: {}", shown, std::strerror(errno)));
  }
  struct stat st {};
  // lstat describes the link itself, so a symbolic link is refused even when it leads to a
  // suitable folder.
  if (::lstat(folder.c_str(), &st) != 0) {
    return Err(fmt::format("cannot inspect temporary folder {}: {}", shown, std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return Err(fmt::format("refusing temporary folder {}: it is a symbolic link", shown));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Err(fmt::format("refusing temporary folder {}: it is not a folder", shown));
  }
  if (st.st_uid != uid) {
    return Err(
        fmt::format("refusing temporary folder {}: it belongs to user {}, not to user {}", shown, st.st_uid, uid));
  }
  // Mode 0750 leaves 050 under this mask and is refused; 0700 leaves 0 and passes.
  if ((st.st_mode & 077) != 0) {
    return Err(fmt::format("refusing temporary folder {}: group or others have access (mode {:04o})", shown,
                           st.st_mode & 07777));
  }
  return folder;
}

Result<std::filesystem::path, std::string> user_temp_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR falls back to /tmp.
  if (tmpdir != nullptr && tmpdir[0] == '/') return ensure_user_temp_folder(tmpdir);
  return ensure_user_temp_folder("/tmp");
}

}  // namespace voxmerin
