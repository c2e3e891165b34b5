/*
 * Converts update manifests between JSON and their typed form by handing the work to the json
 * library, which supplies the read errors, and builds the installer file name from a version and
 * kUpdateTarget.
 */
#include "voxmerin/app_update/manifests.hpp"

#include <fmt/format.h>

namespace voxmerin::app_update {

Result<PlatformMetadata, json::ReadError> read_platform_metadata(const json::Value& entry) {
  return json::read_value<PlatformMetadata>(entry);
}

Result<CachedUpdateManifest, json::ReadError> read_cached_update_manifest(std::string_view bytes) {
  return json::read_text<CachedUpdateManifest>(bytes);
}

std::string serialize_cached_update_manifest(const CachedUpdateManifest& manifest) {
  return *json::to_compact(manifest);
}

std::string canonical_installer_file_name(std::string_view version) {
  return fmt::format("Voxmerin-{}-{}.run", version, kUpdateTarget);
}

}  // namespace voxmerin::app_update
