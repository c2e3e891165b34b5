#pragma once

// Folders only the current user can enter.

#include <filesystem>

#include "voxmerin/common/result.hpp"

namespace voxmerin {

// Creates `folder` and each missing folder above it with mode 0700 (whatever
// the umask); folders that already exist are left as they are. Err(errno),
// ENOTDIR when something on the way is not a folder.
Result<void, int> create_private_folders(const std::filesystem::path& folder);

}  // namespace voxmerin
