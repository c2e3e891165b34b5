/*
 * Holds the state changes of the update snapshot. Each one sets the status together with the
 * fields that depend on it and then bumps the revision. The two begin functions check their
 * precondition first, so a refused call leaves the snapshot and its revision untouched.
 */
#include "voxmerin/app_update/status.hpp"

#include <limits>

namespace voxmerin::app_update {

std::string serialize_app_update_snapshot(const AppUpdateSnapshot& snapshot) { return *json::to_compact(snapshot); }

void bump_revision(AppUpdateSnapshot& snapshot) {
  // Stays at the maximum instead of wrapping to 0, which would make the newest snapshot look like
  // the oldest.
  if (snapshot.revision != std::numeric_limits<std::uint64_t>::max()) ++snapshot.revision;
}

Result<void, std::string> begin_download(AppUpdateSnapshot& s) {
  if (!s.availableVersion) return Err(std::string(kDownloadPreconditionText));
  s.status = AppUpdateStatus::Downloading;
  s.downloadedBytes = 0;
  s.totalBytes.reset();
  s.progress = 0.0;
  s.error.reset();
  bump_revision(s);
  return Ok{};
}

void mark_downloaded(AppUpdateSnapshot& s, std::uint64_t size) {
  // A total already known from the transfer wins over the size passed in.
  const std::uint64_t bytes = s.totalBytes.value_or(size);
  s.status = AppUpdateStatus::Downloaded;
  s.downloadedBytes = bytes;
  s.totalBytes = bytes;
  s.progress = 100.0;
  s.error.reset();
  bump_revision(s);
}

Result<void, std::string> begin_install(AppUpdateSnapshot& s) {
  if (s.status != AppUpdateStatus::Downloaded) return Err(std::string(kInstallPreconditionText));
  s.status = AppUpdateStatus::Installing;
  s.error.reset();
  bump_revision(s);
  return Ok{};
}

void clear_offered_release(AppUpdateSnapshot& s, AppUpdateStatus status, std::optional<AppError> error) {
  s.status = status;
  s.availableVersion.reset();
  s.requiredGate = false;
  s.downloadedBytes = 0;
  s.totalBytes.reset();
  s.progress.reset();
  s.error = std::move(error);
  bump_revision(s);
}

void mark_install_failed(AppUpdateSnapshot& s, AppError error) {
  // The offer goes too, so begin_download() refuses until availableVersion is set again.
  clear_offered_release(s, AppUpdateStatus::Error, std::move(error));
}

}  // namespace voxmerin::app_update
