#pragma once

// AppUpdateSnapshot: the update status the front end sees (the answer of
// desktop_get_update and the payload of desktop-update-changed), its compact
// JSON form, and the four state changes of download and install. The kinds
// of UpdateFailure and their JSON forms are in voxmerin/json (UpdateFailureKind).
//
//   AppUpdateSnapshot s{.currentVersion = "0.1.0"};
//   serialize_app_update_snapshot(s)
//     -> {"revision":1,"currentVersion":"0.1.0","status":"idle","availableVersion":null,...}
//   if (auto refused = begin_download(s); !refused) log(refused.error());
//
// The state changes are not thread-safe: the backend holds its state lock
// around them. Each change adds one to `revision`, saturating.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "voxmerin/common/result.hpp"
#include "voxmerin/json/enum_traits.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/records/app_error.hpp"

namespace voxmerin {

#define VOXMERIN_APP_UPDATE_STATUS(X) \
  X(Unavailable, "unavailable")       \
  X(Idle, "idle")                     \
  X(Checking, "checking")             \
  X(Available, "available")           \
  X(Downloading, "downloading")       \
  X(Downloaded, "downloaded")         \
  X(Installing, "installing")         \
  X(Error, "error")
VOXMERIN_JSON_ENUM(AppUpdateStatus, VOXMERIN_APP_UPDATE_STATUS);

}  // namespace voxmerin

namespace voxmerin::app_update {

struct AppUpdateSnapshot {
  std::uint64_t revision = 1;
  std::string currentVersion;
  AppUpdateStatus status = AppUpdateStatus::Idle;
  std::optional<std::string> availableVersion;
  bool requiredGate = false;
  std::uint64_t downloadedBytes = 0;
  std::optional<std::uint64_t> totalBytes;
  std::optional<double> progress;  // percent; written as null when not finite
  std::optional<AppError> error;
  bool operator==(const AppUpdateSnapshot&) const = default;
};

inline constexpr std::string_view kDownloadPreconditionText = "cannot download without a freshly checked update";
inline constexpr std::string_view kInstallPreconditionText =
    "cannot install an update that is not downloaded and verified";

// One compact object, every key in declaration order.
std::string serialize_app_update_snapshot(const AppUpdateSnapshot& snapshot);

// revision + 1, staying at the largest value.
void bump_revision(AppUpdateSnapshot& snapshot);

// Needs availableVersion; else the precondition text and nothing changes.
Result<void, std::string> begin_download(AppUpdateSnapshot& snapshot);
// downloaded; both byte counts = totalBytes when known, else `size`.
void mark_downloaded(AppUpdateSnapshot& snapshot, std::uint64_t size);
// Needs status downloaded; else the precondition text and nothing changes.
Result<void, std::string> begin_install(AppUpdateSnapshot& snapshot);
// `status` with `error`, the offered release and its download figures
// forgotten and the required gate off.
void clear_offered_release(AppUpdateSnapshot& snapshot, AppUpdateStatus status, std::optional<AppError> error);
// error, with the version forgotten: a download needs a new check.
void mark_install_failed(AppUpdateSnapshot& snapshot, AppError error);

}  // namespace voxmerin::app_update

template <>
struct voxmerin::json::Record<voxmerin::app_update::AppUpdateSnapshot> {
  using T = voxmerin::app_update::AppUpdateSnapshot;
  static constexpr std::string_view name = "AppUpdateSnapshot";
  static constexpr auto fields = std::tuple{json::required("revision", &T::revision),
                                            json::required("currentVersion", &T::currentVersion),
                                            json::required("status", &T::status),
                                            json::required("availableVersion", &T::availableVersion),
                                            json::required("requiredGate", &T::requiredGate),
                                            json::required("downloadedBytes", &T::downloadedBytes),
                                            json::required("totalBytes", &T::totalBytes),
                                            json::required("progress", &T::progress),
                                            json::required("error", &T::error)};
};
