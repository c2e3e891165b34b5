#pragma once

// The file operations of the two logs, with a fault-injection seam: before
// each operation the optional `inject` is asked, and a non-zero errno makes
// the operation fail with it as if the system had returned it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/result.hpp"
#include "voxmerin/common/shared_helpers.hpp"
#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/common/io_error.hpp"

namespace voxmerin {

enum class LogFileOp {
  create_folder,  // a folder and its missing parents
  metadata,       // size and last-write time of a file
  open,           // open for appending (or truncating)
  write,
  rename,  // an archive move
  remove,
  list,  // reading a folder
};

struct LogFileFaults {
  std::function<int(LogFileOp, const std::filesystem::path&)> inject;
  int check(LogFileOp op, const std::filesystem::path& path) const { return inject ? inject(op, path) : 0; }
};

struct FileFacts {
  std::uint64_t size = 0;
  std::optional<std::int64_t> last_write_ms;  // none before 1970
  bool regular = false;
  bool symlink = false;
};

namespace log_files {

Result<void, IoError> create_folder(const LogFileFaults& faults, const std::filesystem::path& folder);
// stat(2) of the path (links followed), or lstat(2) when `follow` is false.
Result<FileFacts, IoError> metadata(const LogFileFaults& faults, const std::filesystem::path& path, bool follow = true);
// The same, with a missing file as none instead of an error.
Result<std::optional<FileFacts>, IoError> metadata_if_present(const LogFileFaults& faults,
                                                              const std::filesystem::path& path);
// Opens for appending (created 0600 when missing), or truncates when `truncate`.
Result<UniqueFd, IoError> open_append(const LogFileFaults& faults, const std::filesystem::path& path,
                                      bool truncate = false);
// Writes all of `data`; an interrupted write is retried, a write that accepts
// no bytes is a WriteZero failure.
Result<void, IoError> write_all(const LogFileFaults& faults, int fd, const std::filesystem::path& path,
                                std::string_view data);
// Moves `from` to `to` without ever replacing an existing `to`: an existing
// target is AlreadyExists.
Result<void, IoError> rename_no_replace(const LogFileFaults& faults, const std::filesystem::path& from,
                                        const std::filesystem::path& to);
// Deletes a file; one that is already gone is no error.
Result<void, IoError> remove_file(const LogFileFaults& faults, const std::filesystem::path& path);
// The names in a folder (without "." and "..").
Result<std::vector<std::string>, IoError> list_names(const LogFileFaults& faults, const std::filesystem::path& folder);

}  // namespace log_files
}  // namespace voxmerin
