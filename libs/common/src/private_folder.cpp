/*
 * Creates each missing folder along a path with owner-only access, leaves the mode of existing
 * ones alone, and reports failures as errno values.
 */
#include "voxmerin/common/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace voxmerin {

Result<void, int> create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return Err(ENOENT);
  std::filesystem::path walked;
  for (const std::filesystem::path& part : folder.lexically_normal()) {
    walked /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(walked.c_str(), 0700) == 0) {
      // The umask may have narrowed the mode further than the owner's own access.
      if (::chmod(walked.c_str(), 0700) != 0) return Err(errno);
      continue;
    }
    if (errno != EEXIST) return Err(errno);
    struct stat st {};
    // stat follows symbolic links, so a link that leads to a folder is accepted as a step of the
    // path.
    if (::stat(walked.c_str(), &st) != 0) return Err(errno);
    if (!S_ISDIR(st.st_mode)) return Err(ENOTDIR);
  }
  return Ok{};
}

}  // namespace voxmerin
