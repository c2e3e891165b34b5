#pragma once

// The update cache: installers kept on disk between the steps of an update.
//
//   <root>/pending/  installer.run, installer.blockmap (optional), manifest.json
//   <root>/current/  the same, for the version that runs now (base of the next
//                    differential download)
//
// A folder is complete only when its manifest.json, written last, parses,
// passes its bounds and agrees with the files beside it. Every file is first
// written as "<name>.part" in the same folder, flushed to disk and renamed
// over its target (the folder is synced too); a store either commits the
// whole pending folder or leaves none. Folders are created 0700, files 0600.
//
//   auto outcome = reconcile_update_cache(root, "2025.1203.7");   // at every check
//   auto pending = confirm_pending_update(root, offered, verification);
//   auto base = load_current_update_base(root, running_version);
//   auto stored = store_full_update(root, manifest, blockmap, fetch, verification);
//
// No thread, lock or memory state: callers run one cache operation at a time.
// Every failure is one English text ("<context>: <os error>" for system calls).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/app_update/release.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"

namespace voxmerin::app_update {

inline constexpr std::uint64_t kCachedManifestLimit = 65'536;
inline constexpr std::size_t kCachedVersionLimit = 128;
inline constexpr std::size_t kCachedSignatureLimit = 65'536;

// The folder "app-update" of the application's local data folder
// ($XDG_DATA_HOME, else ~/.local/share, then "ru.voxmerin.desktop"); an error
// when neither can be resolved.
Result<std::filesystem::path, std::string> default_update_cache_root();

struct CurrentUpdateBase {
  CachedUpdateManifest manifest;
  std::filesystem::path installer_path;         // current/installer.run, not opened
  std::shared_ptr<const std::string> blockmap;  // current/installer.blockmap as stored
};

struct VerifiedCachedUpdate {
  CachedUpdateManifest manifest;
  std::filesystem::path installer_path;
  bool operator==(const VerifiedCachedUpdate&) const = default;
};

enum class CacheReconcileAction : std::uint8_t { None, PromotedPending, RemovedMismatchedCurrent };
// "removed_part_files" (no folder action), "promoted_pending", "removed_mismatched_current"
std::string_view cache_reconcile_action_name(CacheReconcileAction action);

struct CacheReconcileOutcome {
  std::uint64_t removedPartFiles = 0;
  CacheReconcileAction action = CacheReconcileAction::None;
  bool operator==(const CacheReconcileOutcome&) const = default;
};

// What a signature check needs, and the slot where a store records the text
// of a failed signature check (a later one replaces it).
struct InstallerVerificationContext {
  std::string public_key;
  std::string expected_file_name;  // the canonical release file name
  std::optional<std::string> failure;
};

// The release that a check offers.
struct OfferedRelease {
  std::string version;
  std::string signature;
  std::uint64_t installerSize = 0;
};

// Test seams of the promotion: the pauses between attempts and the rename.
struct UpdateCacheHooks {
  std::function<void(std::chrono::seconds)> sleep;                                        // default: sleeps
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;  // 0 or an errno
};

// The signature check of an open installer (read from its position to its end).
Result<void, std::string> verify_installer_signature(int fd, std::string_view signature, std::string_view public_key,
                                                     std::string_view expected_file_name);

Result<CacheReconcileOutcome, std::string> reconcile_update_cache(const std::filesystem::path& root,
                                                                  std::string_view running_version,
                                                                  const UpdateCacheHooks& hooks = {});

// The verified pending download of `offered`, none (nothing there, or another
// release: then removed), or a text (a failed check removes the folder).
Result<std::optional<VerifiedCachedUpdate>, std::string> confirm_pending_update(
    const std::filesystem::path& root, const OfferedRelease& offered, InstallerVerificationContext& verification);

Result<std::optional<CurrentUpdateBase>, std::string> load_current_update_base(const std::filesystem::path& root,
                                                                               std::string_view running_version);

Result<VerifiedCachedUpdate, std::string> load_verified_pending_update(const std::filesystem::path& root,
                                                                       InstallerVerificationContext& verification);

// Writes the new installer into the open part file from its first byte.
// Differential: copies from the open current installer and fetches ranges.
using DifferentialTransfer = std::function<Result<void, std::string>(int current_fd, int part_fd)>;
// Full: one download; its classified failure goes into the context's slot.
struct FullFetchContext {
  std::function<Result<void, UpdateFailure>(int part_fd)> fetch;
  std::optional<UpdateFailure> failure;
};

Result<void, std::string> store_differential_update(const std::filesystem::path& root,
                                                    const CachedUpdateManifest& manifest,
                                                    std::optional<std::string_view> blockmap,
                                                    const std::filesystem::path& current_installer,
                                                    const DifferentialTransfer& transfer,
                                                    InstallerVerificationContext& verification);
Result<void, std::string> store_full_update(const std::filesystem::path& root, const CachedUpdateManifest& manifest,
                                            std::optional<std::string_view> blockmap, FullFetchContext& fetch,
                                            InstallerVerificationContext& verification);

Result<void, std::string> remove_update_cache_folder(const std::filesystem::path& folder);
Result<void, std::string> remove_pending_update_cache(const std::filesystem::path& root);

// Parts exposed for the callers' own use and for tests.
Result<void, std::string> write_cache_file_atomically(const std::filesystem::path& target, std::string_view bytes);
Result<std::string, std::string> read_cached_file(const std::filesystem::path& path, std::uint64_t limit);
Result<std::optional<CachedUpdateManifest>, std::string> read_update_cache_folder(const std::filesystem::path& folder);
Result<UniqueFd, std::string> open_cached_installer(const std::filesystem::path& path, std::uint64_t expected_size);

}  // namespace voxmerin::app_update
