#pragma once

// The per-user temporary folder: <base>/voxmerin-<effective uid>, where base
// is $TMPDIR when it holds an absolute path, else /tmp. Shared temporary
// folders are open to every local user, so the folder is created with mode
// 0700 and then refused unless it is a real folder (not a symbolic link),
// owned by the effective user and closed to group and others. A folder that
// fails a check is left as it is; the caller gets the reason.

#include <filesystem>
#include <string>

#include "voxmerin/common/result.hpp"

namespace voxmerin {

// Creates (when missing) and checks the per-user temporary folder.
Result<std::filesystem::path, std::string> user_temp_folder();

// The same, under the given base folder.
Result<std::filesystem::path, std::string> ensure_user_temp_folder(const std::filesystem::path& base);

}  // namespace voxmerin
