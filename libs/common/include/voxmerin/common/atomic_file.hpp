#pragma once

// Atomic file replacement: readers see either the whole old file or the whole
// new one, never a mix, and a failure leaves the old file as it was.
//
// Steps: create a temporary file with a unique name in the target's folder
// (exclusive create, not following links), set its mode, write the contents,
// fsync it, close it, rename it over the target, fsync the folder. A failure
// before the rename removes the temporary file. A failure of the folder fsync
// happens after the rename: the new contents are then already in place, but
// may not survive a power cut; it is still reported.
//
// The temporary file is ".<target name>.tmp-<pid>.<n>.<12 hex digits>", held
// locked by its writer until it has its final name (locked_temp_file.hpp). A
// writer killed mid-save leaves it behind; whoever reads the target should
// call remove_stale_atomic_temp_files() first.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"

namespace voxmerin {

enum class AtomicWriteStep {
  create_temp,
  set_mode,
  write,
  sync_file,
  close,
  rename,
  sync_folder,
};

// "create_temp", "set_mode", "write", "sync_file", "close", "rename", "sync_folder".
std::string_view atomic_write_step_name(AtomicWriteStep step);

struct AtomicWriteError {
  AtomicWriteStep step;
  int os_error = 0;     // errno
  std::string message;  // "failed to <step> for <path>: <reason>"
};

struct AtomicWriteOptions {
  mode_t mode = 0600;  // exact mode of the new file (the umask does not narrow it)
  // Test seam: asked before each step; a non-zero errno makes that step fail
  // with it, as if the system had returned it.
  std::function<int(AtomicWriteStep)> inject_failure;
};

Result<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                                                     const AtomicWriteOptions& options = {});

// Removes the temporary files that writers of `target` left behind when they
// died; never a live writer's, never anything but a regular file of this user
// with exactly that name pattern, never through a symbolic link. Returns how
// many went.
std::size_t remove_stale_atomic_temp_files(const std::filesystem::path& target);

}  // namespace voxmerin
