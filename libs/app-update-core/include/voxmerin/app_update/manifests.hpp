#pragma once

// The two small records of the update documents and their strict readers:
// the release document's entry for our target (PlatformMetadata) and the
// update cache's manifest.json (CachedUpdateManifest).
//
//   auto entry = read_platform_metadata(*document.find("platforms")->find("linux-x86_64"));
//   auto manifest = read_cached_update_manifest(bytes);   // error with line and column
//   std::string line = serialize_cached_update_manifest(*manifest);
//
// The readers refuse every key outside the record, repeated keys (text
// only), missing required keys (the first in field order), null where a
// value is required, and numbers that are not unsigned 64-bit integers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "voxmerin/common/result.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin::app_update {

inline constexpr std::string_view kUpdateTarget = "linux-x86_64";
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

// One compact line in field order, `blockmapSize` null when absent, no final line feed.
std::string serialize_cached_update_manifest(const CachedUpdateManifest& manifest);

// "Voxmerin-<version>-linux-x86_64.run": the name the signature must carry.
std::string canonical_installer_file_name(std::string_view version);

}  // namespace voxmerin::app_update

template <>
struct voxmerin::json::Record<voxmerin::app_update::PlatformMetadata> {
  using T = voxmerin::app_update::PlatformMetadata;
  static constexpr std::string_view name = "PlatformMetadata";
  static constexpr auto unknown_keys = json::UnknownKeys::Reject;
  static constexpr auto fields =
      std::tuple{json::required("url", &T::url), json::required("signature", &T::signature),
                 json::required("size", &T::size), json::defaulted("blockmapSize", &T::blockmapSize)};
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
