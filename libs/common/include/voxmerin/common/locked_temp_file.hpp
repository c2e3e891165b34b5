#pragma once

// Temporary files that their writer holds locked (flock) from creation until
// it is done with them. A writer that dies (a crash, a kill) loses its locks
// with it, so a cleaner can tell a file a live writer still works on from
// one left behind, which may hold what was being written (secrets included).
//
//   auto fd = create_locked_temp_file(folder / ".data.json.tmp-1.2.abc", 0600);
//   ... write, sync, rename or link it into place; keep `fd` open until then
//
//   remove_stale_temp_files(folder, [](std::string_view name) { return is_mine(name); });

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "voxmerin/common/result.hpp"
#include "voxmerin/common/unique_fd.hpp"

namespace voxmerin {

// Creates `path` (exclusive create, not following links, mode `mode`) and
// locks it; the lock lasts while the returned descriptor (or a duplicate of
// it) is open. Err(errno): EEXIST when the name is taken, EAGAIN when a
// cleaner took the fresh file before it was locked (try another name).
Result<UniqueFd, int> create_locked_temp_file(const std::filesystem::path& path, mode_t mode);

// Removes from `folder` the files whose names `is_temp_name` accepts that are
// regular files of this user and that no writer holds locked. Anything else
// stays: other names, folders, other users' files, and symbolic links (which
// are neither followed nor removed). Returns how many files went.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder,
                                    const std::function<bool(std::string_view name)>& is_temp_name);

}  // namespace voxmerin
