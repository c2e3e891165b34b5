#pragma once

// The safe copy of the recognition model: when the model runner cannot start
// from `models/gigaam` beside the program, the worker copies the five model
// files into a per-user cache folder and starts the runner from there.
//
//   auto root = safe_model_root(getenv("XDG_CACHE_HOME"), getenv("HOME"));
//   auto synced = sync_safe_model_copy(desktop_dir / "models/gigaam", *root, "1.4.0");
//   // synced->asr_refreshed, synced->vad_refreshed: which group was copied anew
//
// A group (recogniser: encoder, decoder, joiner, tokens; detector: Silero VAD)
// is reused only when the manifest "asset-manifest.json" names the same
// program version and size for each of its files and every copy still has
// the same bytes as its source; otherwise the whole group is copied again.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "voxmerin/common/result.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin::model_runner {

inline constexpr std::string_view kSafeAssetManifestName = "asset-manifest.json";
inline constexpr std::array<std::string_view, 4> kAsrModelFiles = {"encoder.onnx", "decoder.onnx", "joiner.onnx",
                                                                   "tokens.txt"};
inline constexpr std::array<std::string_view, 1> kVadModelFiles = {"silero_vad.onnx"};

struct SafeAssetManifestEntry {
  std::string appVersion;
  std::uint64_t size = 0;
  bool operator==(const SafeAssetManifestEntry&) const = default;
};

struct SafeAssetManifest {
  std::map<std::string, SafeAssetManifestEntry> files;  // sorted by name in byte order
  bool operator==(const SafeAssetManifest&) const = default;
};

struct SafeModelSyncResult {
  bool asr_refreshed = false;
  bool vad_refreshed = false;
  bool operator==(const SafeModelSyncResult&) const = default;
};

// The per-user folder of the copy: $XDG_CACHE_HOME (when absolute) or
// $HOME/.cache, then "ru.voxmerin.desktop/safe-models". An error when neither
// variable gives an absolute folder.
Result<std::filesystem::path, std::string> safe_model_root(std::optional<std::string_view> xdg_cache_home,
                                                           std::optional<std::string_view> home);

// Brings the copy in `safe_dir` up to date with `source_dir` (the folder is
// created, mode 0700). Errors: "failed to inspect safe model source …",
// "missing safe model source files: …", "failed to create safe model
// directory …", and those of sync_safe_model_group.
Result<SafeModelSyncResult, std::string> sync_safe_model_copy(const std::filesystem::path& source_dir,
                                                              const std::filesystem::path& safe_dir,
                                                              std::string_view app_version);

// One group: true when it was copied (and the manifest rewritten), false when
// the copy was current. `source_sizes` has one size per name.
Result<bool, std::string> sync_safe_model_group(const std::filesystem::path& source_dir,
                                                const std::filesystem::path& safe_dir, std::string_view app_version,
                                                std::span<const std::string_view> names,
                                                std::span<const std::uint64_t> source_sizes,
                                                SafeAssetManifest& manifest);

// The manifest as stored: pretty, two-space indent, no final line feed.
Result<std::string, std::string> serialize_safe_asset_manifest(const SafeAssetManifest& manifest);
// A manifest that cannot be read counts as empty: the caller uses
// value_or(SafeAssetManifest{}).
Result<SafeAssetManifest, std::string> deserialize_safe_asset_manifest(std::string_view text);

}  // namespace voxmerin::model_runner

namespace voxmerin::json {

template <>
struct Record<model_runner::SafeAssetManifestEntry> {
  static constexpr std::string_view name = "SafeAssetManifestEntry";
  static constexpr auto fields = std::tuple{required("appVersion", &model_runner::SafeAssetManifestEntry::appVersion),
                                            required("size", &model_runner::SafeAssetManifestEntry::size)};
};

template <>
struct Record<model_runner::SafeAssetManifest> {
  static constexpr std::string_view name = "SafeAssetManifest";
  static constexpr auto fields = std::tuple{required("files", &model_runner::SafeAssetManifest::files)};
};

}  // namespace voxmerin::json
