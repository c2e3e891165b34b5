#pragma once

// The release document's entry for our target (PlatformMetadata), the update
// cache's manifest.json (CachedUpdateManifest), their strict readers, and the
// validation of the release the updater selected (ValidatedRelease).
//
//   auto entry = read_platform_metadata(document["platforms"]["windows-x86_64-nsis"]);
//   auto manifest = read_cached_update_manifest(bytes);   // error with line and column
//   auto release = validate_release_manifest(selected);   // ValidatedRelease or UpdateFailure
//
// Readers refuse every key outside the record, repeated keys (text only),
// missing required keys (in field order), null where a value is required,
// and numbers that are not unsigned 64-bit integers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "voxmerin/app_update/url.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin::app_update {

inline constexpr std::string_view kUpdateTarget = "windows-x86_64-nsis";
inline constexpr std::uint64_t kInstallerSizeLimit = 2'147'483'648;  // 2 GiB, inclusive
inline constexpr std::uint64_t kBlockMapSizeLimit = 16'777'216;      // 16 MiB, inclusive

struct PlatformMetadata {
  std::string url;
  std::string signature;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> blockmapSize;
  bool operator==(const PlatformMetadata&) const = default;
};

struct CachedUpdateManifest {
  std::string version;
  std::string signature;
  std::uint64_t installerSize = 0;
  std::optional<std::uint64_t> blockmapSize;
  bool operator==(const CachedUpdateManifest&) const = default;
};

Result<PlatformMetadata, json::ReadError> read_platform_metadata(const json::Value& entry);
Result<CachedUpdateManifest, json::ReadError> read_cached_update_manifest(std::string_view bytes);

// "Voxmerin-<version>-windows-x86_64-nsis.exe"
std::string canonical_installer_file_name(std::string_view version);

// What the updater selected: its version, download URL, signature text and
// the whole release document.
struct SelectedRelease {
  std::string version;
  Url download_url;
  std::string signature;
  json::Value document;
};

struct ValidatedRelease {
  std::string version;
  std::string installer_file_name;
  Url installer_url;
  std::string signature;
  std::uint64_t installer_size = 0;
  std::optional<std::uint64_t> blockmap_size;
  bool operator==(const ValidatedRelease&) const = default;
};

Result<ValidatedRelease, UpdateFailure> validate_release_manifest(const SelectedRelease& selected);

// The installer URL must be exact https (already canonical, no credentials,
// query, fragment or '%' in the path) and end in `file_name`.
Result<Url, UpdateFailure> validate_installer_url(std::string_view text, std::string_view file_name);

UpdateFailure release_signature_identity_failure(std::string_view error);

}  // namespace voxmerin::app_update

template <>
struct voxmerin::json::Record<voxmerin::app_update::PlatformMetadata> {
  using T = voxmerin::app_update::PlatformMetadata;
  static constexpr std::string_view name = "PlatformMetadata";
  static constexpr auto unknown_keys = json::UnknownKeys::Reject;
  static constexpr auto fields = std::tuple{json::required("url", &T::url), json::required("signature", &T::signature),
                                            json::required("size", &T::size),
                                            json::defaulted("blockmapSize", &T::blockmapSize)};
};

template <>
struct voxmerin::json::Record<voxmerin::app_update::CachedUpdateManifest> {
  using T = voxmerin::app_update::CachedUpdateManifest;
  static constexpr std::string_view name = "CachedUpdateManifest";
  static constexpr auto unknown_keys = json::UnknownKeys::Reject;
  static constexpr auto fields =
      std::tuple{json::required("version", &T::version), json::required("signature", &T::signature),
                 json::required("installerSize", &T::installerSize), json::defaulted("blockmapSize", &T::blockmapSize)};
};
