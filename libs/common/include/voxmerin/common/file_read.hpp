#pragma once

// Reading files that the user or another program may have replaced by
// something else. A FIFO in a file's place holds a plain open() until a
// writer comes (for ever, when none does), and a device may never end a
// read; these open without blocking and refuse anything but a regular file,
// which the caller then treats as it treats any file it cannot read.
//
//   auto bytes = read_file_bytes(path, kLimit);   // none: the file does not exist
//   if (!bytes) ...;                              // IoError: unreadable, not a file, too large
//   UniqueFd fd = VOXMERIN_TRY(open_regular_file(chosen));

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/common/io_error.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/common/unique_fd.hpp"

namespace voxmerin {

// The message of the error for a path that names something other than a
// regular file or a folder (kind InvalidInput).
inline constexpr std::string_view kNotARegularFile = "not a regular file";

// Opens `path` (links followed) for reading without waiting for a writer;
// the descriptor it hands back blocks again as usual. A folder fails with
// IsADirectory, a FIFO, socket or device with InvalidInput "not a regular
// file"; a failed open keeps its errno (NotFound, PermissionDenied, ...).
Result<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path);

// The whole of a regular file, none when it does not exist. Fails as
// open_regular_file does, with the read's errno, and with FileTooLarge
// "file is larger than N bytes" past `limit`.
Result<std::optional<std::string>, IoError> read_file_bytes(
    const std::filesystem::path& path, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace voxmerin
