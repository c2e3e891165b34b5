#pragma once
// The release feed: the channel's release document ("latest.json") and the
// one question asked of it: does it offer a release newer than the running
// version, and with which entry for our target.
//
//   {"version":"2025.1203.8","notes":"...","pub_date":"2025-12-03T10:00:00Z",
//    "platforms":{"linux-x86_64":{"url":"https://.../Voxmerin-2025.1203.8-linux-x86_64.run",
//                                 "signature":"<base64 minisign>","size":123,"blockmapSize":45}}}
//
//   auto offered = check_release_feed(network, document_url, "2025.1203.7");
//   // none: nothing newer; a SelectedRelease; or an UpdateFailure
//
// Versions compare as semantic versions (major.minor.patch, pre-release
// identifiers, build metadata ignored). Failures are classified as the rest
// of the updater expects: a document that cannot be fetched asks the
// connectivity probe (ServerUnreachable or ConnectivityUnconfirmed), a time-out
// is Timeout, a document that does not read is InvalidManifest.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/app_update/http.hpp"
#include "voxmerin/app_update/release.hpp"
#include "voxmerin/common/result.hpp"

namespace voxmerin::app_update {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
};

// "1.2.3", "1.2.3-rc.1", "1.2.3+build"; a leading "v" is accepted.
std::optional<SemVer> parse_semver(std::string_view text);
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

// The updater's answer when the feed offers a newer release.
using UpdaterRelease = SelectedRelease;

inline constexpr std::uint64_t kReleaseDocumentLimit = 1'048'576;
inline constexpr std::chrono::milliseconds kReleaseFeedDeadline{30'000};

// Reads a fetched release document: none when its version is not newer than
// `running_version`, else the target's url and signature with the document.
Result<std::optional<UpdaterRelease>, UpdateFailure> read_release_document(std::string_view body,
                                                                           std::string_view running_version,
                                                                           std::string_view target);

// Fetches the document at `document_url` (https only) and reads it.
Result<std::optional<UpdaterRelease>, UpdateFailure> check_release_feed(const UpdateNetwork& network,
                                                                        const Url& document_url,
                                                                        std::string_view running_version,
                                                                        std::string_view target = kUpdateTarget);

}  // namespace voxmerin::app_update
