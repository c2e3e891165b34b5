/*
 * Keeps one random UUID in a file inside the given folder, creating it on first use and returning
 * its text. A new identity is written and synced to a temporary file and then hard-linked to its
 * final name, so the final name never shows half-written text. When several processes start
 * together, one link succeeds and the others read the winner's file. An existing file that fails
 * the check gives an error and is not replaced.
 */
#include "voxmerin/diagnostics/monitoring_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "voxmerin/common/locked_temp_file.hpp"
#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/common/uuid.hpp"

namespace voxmerin {
namespace {

// "<identity file>.<UUID>.tmp": the temporary files of the identity writer.
bool is_identity_temp_name(std::string_view name) {
  const std::string prefix = std::string(kMonitoringIdentityFile) + ".";
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return false;
  // For the identity file's name followed directly by ".tmp", the dots of prefix and suffix
  // overlap: the count is 3 - 4, which wraps to npos, so the middle is "tmp" and the length check
  // rejects it.
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  return middle.size() == 36 && Uuid::parse(middle).has_value();
}

IoError invalid_identity() { return IoError::custom(IoErrorKind::InvalidData, "invalid monitoring identity"); }

Result<std::string, IoError> read_identity(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(IoError::from_errno(errno));
  UniqueFd owned(fd);
  auto content = read_to_end(fd);
  if (!content) return Err(IoError::custom(IoErrorKind::Other, content.error()));
  const auto uuid = Uuid::parse(*content);
  // The comparison with to_string() accepts just the form that the writer below produces; a
  // trailing line feed, for example, gives InvalidData.
  if (!uuid || uuid->version() != 4 || !uuid->is_rfc4122_variant() || uuid->to_string() != *content) {
    return Err(invalid_identity());
  }
  return std::move(*content);
}

}  // namespace

Result<std::string, IoError> load_or_create_monitoring_identity(const std::filesystem::path& folder,
                                                                const LogFileFaults& faults) {
  if (auto r = log_files::create_folder(faults, folder); !r) return Err(r.error());
  remove_stale_temp_files(folder, is_identity_temp_name);
  const std::filesystem::path path = folder / kMonitoringIdentityFile;
  // An existing identity needs no new one.
  if (::access(path.c_str(), F_OK) == 0) return read_identity(path);

  auto uuid = Uuid::new_v4();
  if (!uuid) return Err(IoError::custom(IoErrorKind::Other, uuid.error()));
  const std::string text = uuid->to_string();
  const std::filesystem::path temp = folder / (std::string(kMonitoringIdentityFile) + "." + text + ".tmp");
  // Held locked until its name is gone, so that a writer that dies leaves
  // it recognisable as stale.
  if (int e = faults.check(LogFileOp::open, temp)) return Err(IoError::from_errno(e));
  auto created = create_locked_temp_file(temp, 0600);
  if (!created) return Err(IoError::from_errno(created.error()));
  UniqueFd owned = std::move(*created);
  auto written = log_files::write_all(faults, owned.get(), temp, text);
  if (written && ::fsync(owned.get()) != 0) written = Err(IoError::from_errno(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return Err(written.error());
  }
  int link_error = faults.check(LogFileOp::rename, path);
  // link() fails with EEXIST where rename() would replace the target, so an identity that another
  // process may already have returned is never overwritten.
  if (link_error == 0 && ::link(temp.c_str(), path.c_str()) != 0) link_error = errno;
  ::unlink(temp.c_str());
  owned.reset();
  if (link_error == 0) return text;
  if (link_error == EEXIST) return read_identity(path);
  return Err(IoError::from_errno(link_error));
}

}  // namespace voxmerin
