/*
 * Keeps a signed installer on disk in two folders under one root: "pending" for an update that has
 * been stored and "current" for the running version. Storing fills a part file, checks its size
 * and signature, renames it, and writes the manifest last, so a folder without a manifest counts
 * as empty. Reconciling clears leftovers and turns pending into current once the running version
 * equals the pending one. The remaining entry points read a folder back through the same checks
 * before they hand out an installer path or a blockmap. No locking is done here, so callers must
 * not run these operations on one root at the same time.
 */
#include "voxmerin/app_update/cache.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <thread>

#include "voxmerin/common/file_read.hpp"
#include "voxmerin/common/private_folder.hpp"
#include "voxmerin/model_runner_protocol/io.hpp"
#include "voxmerin/records/user_data_protector.hpp"
#include "voxmerin/update_signature_verifier/verifier.hpp"

namespace voxmerin::app_update {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kInstaller = "installer.run";
constexpr std::string_view kBlockMap = "installer.blockmap";
// Acts as the commit mark of a cache folder: readers look for it first and treat the folder as
// empty without it.
constexpr std::string_view kManifest = "manifest.json";

// Joins a context and the text for an errno value, as in "open cached update: " followed by the
// cause. Pass errno straight away, before another call can overwrite it.
std::string with_cause(std::string_view context, int error) {
  return fmt::format("{}: {}", context, IoError::from_errno(error).display());
}
std::string with_cause(std::string_view context, const std::error_code& error) {
  return with_cause(context, error.value());
}

// Appends to the file name with += because / would add a path component: installer.run becomes
// installer.run.part in the same folder, which keeps the later rename within one directory.
fs::path part_path(const fs::path& target) {
  fs::path part = target;
  part += ".part";
  return part;
}

// Uses lstat so that a dangling symbolic link still counts as present and gets cleaned up, where
// stat would report it as missing.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// mkdir -p with mode 0700 for every folder it creates; 0 or errno.
int create_folders(const fs::path& folder) {
  if (folder.empty()) return 0;
  auto made = create_private_folders(folder);
  return made ? 0 : made.error();
}

// Flushes the directory itself, since syncing a file does not make a rename in its folder durable.
// The error argument is written only on failure, so callers must set it to 0 first.
void sync_folder(const fs::path& folder, int& error) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return;
  }
  if (::fsync(fd) != 0) error = errno;
  ::close(fd);
}

// Loops because write may accept only part of the data: of 100 bytes it can take 60, and the next
// round then offers the remaining 40. Empty input succeeds without a write.
Result<void, std::string> write_fd_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::from_errno(errno).display());
    }
    // A write that makes no progress would otherwise keep this loop running forever.
    if (n == 0) return Err(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

// Compares the size on disk with the manifest's exact value; the label only names the file in the
// error text. A missing file is an error here, not an empty result.
Result<void, std::string> check_cached_file_size(const fs::path& path, std::uint64_t expected, std::string_view label) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(with_cause("read cached update metadata", errno));
  const auto actual = static_cast<std::uint64_t>(st.st_size);
  if (actual != expected) {
    return Err(fmt::format("cached {} size mismatch: expected {}, got {}", label, expected, actual));
  }
  return Ok{};
}

// Applies the same bounds before a manifest is stored and after one is read back, so a stored
// manifest cannot be refused later for its bounds unless the limits change.
Result<void, std::string> validate_cached_manifest(const CachedUpdateManifest& m) {
  if (m.version.empty() || m.version.size() > kCachedVersionLimit) {
    return Err(std::string("cached update version is empty or too long"));
  }
  if (m.signature.empty() || m.signature.size() > kCachedSignatureLimit) {
    return Err(std::string("cached update signature is empty or too long"));
  }
  if (m.installerSize == 0 || m.installerSize > kInstallerSizeLimit) {
    return Err(std::string("cached installer size is outside the allowed range"));
  }
  // The blockmap is optional, but one that is declared must hold at least one byte; absence is
  // expressed by the missing value, not by 0.
  if (m.blockmapSize && (*m.blockmapSize == 0 || *m.blockmapSize > kBlockMapSizeLimit)) {
    return Err(std::string("cached blockmap size is outside the allowed range"));
  }
  return Ok{};
}

// Removes a folder that exists but is not committed; only a failed removal counts.
Result<void, std::string> discard_invalid_cache_folder(const fs::path& folder) {
  if (!exists_no_follow(folder)) return Ok{};
  auto read = read_update_cache_folder(folder);
  // A read error and a missing manifest are treated alike: in both cases the folder goes, and the
  // reason for the read error is dropped.
  if (read && *read) return Ok{};
  return remove_update_cache_folder(folder);
}

// Checks the size and then the signature through one open descriptor. A failure is only returned;
// the context's failure slot is left alone, unlike in verify_stored_installer.
Result<VerifiedCachedUpdate, std::string> verify_cached_installer(const fs::path& folder,
                                                                  const CachedUpdateManifest& manifest,
                                                                  const InstallerVerificationContext& context) {
  const fs::path installer = folder / kInstaller;
  auto fd = VOXMERIN_TRY(open_cached_installer(installer, manifest.installerSize));
  if (auto ok =
          verify_installer_signature(fd.get(), manifest.signature, context.public_key, context.expected_file_name);
      !ok) {
    return Err(std::move(ok).error());
  }
  return VerifiedCachedUpdate{manifest, installer};
}

// Checks a signature and records a failure in the context's slot.
Result<void, std::string> verify_stored_installer(InstallerVerificationContext& context, int fd,
                                                  std::string_view signature) {
  auto ok = verify_installer_signature(fd, signature, context.public_key, context.expected_file_name);
  if (!ok) context.failure = ok.error();
  return ok;
}

using Filler = std::function<Result<void, std::string>(int part_fd)>;

// Builds the pending folder step by step and leaves cleanup after a failure to store. The order
// matters: the installer gets its final name only after its size and signature pass, and the
// manifest follows everything it describes.
Result<void, std::string> store_steps(const fs::path& root, const CachedUpdateManifest& manifest,
                                      std::optional<std::string_view> blockmap, const Filler& fill,
                                      InstallerVerificationContext& verification) {
  if (auto bounds = validate_cached_manifest(manifest); !bounds) return bounds;
  // Both must be present or both absent, and the sizes must agree: a manifest declaring 10 bytes
  // with a 9-byte blockmap is refused, since the folder would fail its size check when read back.
  if (blockmap.has_value() != manifest.blockmapSize.has_value() ||
      (blockmap && blockmap->size() != *manifest.blockmapSize)) {
    return Err(std::string("blockmap bytes do not match the manifest"));
  }
  const fs::path pending = root / "pending";
  // Starts from an empty folder, so a blockmap left by an earlier update cannot end up beside a
  // manifest that does not declare it.
  if (auto removed = remove_update_cache_folder(pending); !removed) return removed;
  if (const int e = create_folders(pending); e != 0) return Err(with_cause("create pending cache", e));
  const fs::path part = part_path(pending / kInstaller);
  {
    // The inner scope closes the writing descriptor before the part is measured and reopened for
    // reading. Mode 0600 keeps the file private to the user.
    UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) return Err(with_cause("create reconstructed installer part", errno));
    if (auto filled = fill(out.get()); !filled) return filled;
    // Data must reach the disk before the rename, or a crash could leave the final name pointing
    // at incomplete content.
    if (::fsync(out.get()) != 0) return Err(with_cause("sync reconstructed installer", errno));
  }
  if (auto size = check_cached_file_size(part, manifest.installerSize, "reconstructed installer"); !size) return size;
  {
    // The filler's descriptor is write-only, so the part is opened again for reading, and the
    // signature is checked over what was actually stored.
    auto in = VOXMERIN_TRY(open_cached_installer(part, manifest.installerSize));
    if (auto ok = verify_stored_installer(verification, in.get(), manifest.signature); !ok) return ok;
  }
  if (::rename(part.c_str(), (pending / kInstaller).c_str()) != 0) {
    return Err(with_cause("commit reconstructed installer", errno));
  }
  if (blockmap) {
    if (auto written = write_cache_file_atomically(pending / kBlockMap, *blockmap); !written) return written;
  }
  // Written last to commit the folder. The directory sync at the end of this call also covers the
  // installer's rename, because both entries live in the same folder.
  return write_cache_file_atomically(pending / kManifest, serialize_cached_update_manifest(manifest));
}

// Runs the steps and removes the whole pending folder on any failure. That includes a refused
// manifest, so an update that was already pending is lost then too.
Result<void, std::string> store(const fs::path& root, const CachedUpdateManifest& manifest,
                                std::optional<std::string_view> blockmap, const Filler& fill,
                                InstallerVerificationContext& verification) {
  auto result = store_steps(root, manifest, blockmap, fill, verification);
  // The cleanup result is dropped on purpose so that the caller sees the error that stopped the
  // store.
  if (!result) (void)remove_update_cache_folder(root / "pending");
  return result;
}

}  // namespace

Result<fs::path, std::string> default_update_cache_root() {
  const fs::path local = local_data_folder();
  // Without this check an empty base would give the relative path "app-update", which depends on
  // the working directory.
  if (local.empty()) return Err(std::string("the local application data folder is unknown"));
  return local / "app-update";
}

std::string_view cache_reconcile_action_name(CacheReconcileAction action) {
  switch (action) {
    case CacheReconcileAction::None: return "removed_part_files";
    case CacheReconcileAction::PromotedPending: return "promoted_pending";
    case CacheReconcileAction::RemovedMismatchedCurrent: return "removed_mismatched_current";
  }
  return "removed_part_files";
}

Result<void, std::string> verify_installer_signature(int fd, std::string_view signature, std::string_view public_key,
                                                     std::string_view expected_file_name) {
  return verify_update_file(fd, signature, public_key, expected_file_name);
}

// Replaces the target in one step: readers see either the old content or the new, never a
// half-written file. A failure before the rename can leave the part file behind, which
// reconcile_update_cache removes later.
Result<void, std::string> write_cache_file_atomically(const fs::path& target, std::string_view bytes) {
  const fs::path part = part_path(target);
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return Err(with_cause("create update cache part", errno));
  if (auto written = write_fd_all(fd.get(), bytes); !written) {
    return Err("write update cache part: " + written.error());
  }
  if (::fsync(fd.get()) != 0) return Err(with_cause("sync update cache part", errno));
  // Closing by hand reports late write errors; release gives up ownership first so that the
  // descriptor is not closed a second time.
  if (::close(fd.release()) != 0) return Err(with_cause("sync update cache part", errno));
  if (::rename(part.c_str(), target.c_str()) != 0) return Err(with_cause("commit update cache file", errno));
  int error = 0;
  sync_folder(target.parent_path(), error);
  if (error != 0) return Err(with_cause("commit update cache file", error));
  return Ok{};
}

// Reads a whole file into memory with a hard upper limit. The first size check refuses large files
// early, and the loop enforces the limit again in case the file grows meanwhile.
Result<std::string, std::string> read_cached_file(const fs::path& path, std::uint64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(with_cause("read cached file metadata", errno));
  const std::string too_large = fmt::format("cached file exceeds the {}-byte limit", limit);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return Err(too_large);
  std::string bytes;
  try {
    // The size was already held to the limit, so this reservation is bounded; failure to get the
    // memory becomes an ordinary error instead of an exception.
    bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
  } catch (const std::bad_alloc&) {
    return Err(std::string("not enough memory to read cached update"));
  }
  // Another program may have put something other than a file there.
  auto opened = open_regular_file(path);
  if (!opened) return Err(fmt::format("open cached update: {}", opened.error().display()));
  const UniqueFd fd = std::move(opened).value();
  char buffer[65'536];
  while (bytes.size() <= limit) {
    // Asks for at most one byte beyond the limit. With a limit of 100 and 90 bytes read, 11 are
    // requested; reaching 101 proves the file is too large without reading the rest.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof(buffer), limit + 1 - bytes.size()));
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(with_cause("read cached update", errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > limit) return Err(too_large);
  return bytes;
}

// Has three outcomes: an empty optional when there is no manifest, an error when the manifest or a
// file size is wrong, and the manifest when everything agrees. Signatures are not checked here.
Result<std::optional<CachedUpdateManifest>, std::string> read_update_cache_folder(const fs::path& folder) {
  const fs::path manifest_path = folder / kManifest;
  struct stat st {};
  // A manifest that cannot be found means nothing is committed, which is how an interrupted store
  // looks, so it is not reported as an error.
  if (::stat(manifest_path.c_str(), &st) != 0) return std::optional<CachedUpdateManifest>{};
  auto bytes = VOXMERIN_TRY(read_cached_file(manifest_path, kCachedManifestLimit));
  auto manifest = read_cached_update_manifest(bytes);
  if (!manifest) return Err("parse cached update manifest: " + manifest.error().full_text());
  if (auto bounds = validate_cached_manifest(*manifest); !bounds) return Err(std::move(bounds).error());
  if (auto size = check_cached_file_size(folder / kInstaller, manifest->installerSize, "installer"); !size) {
    return Err(std::move(size).error());
  }
  if (!manifest->blockmapSize) {
    // A blockmap the manifest does not mention makes the whole folder invalid, because nothing
    // records which installer it belongs to.
    if (::stat((folder / kBlockMap).c_str(), &st) == 0) {
      return Err(std::string("cache contains a blockmap not committed by its manifest"));
    }
  } else if (auto size = check_cached_file_size(folder / kBlockMap, *manifest->blockmapSize, "blockmap"); !size) {
    return Err(std::move(size).error());
  }
  return std::optional<CachedUpdateManifest>(std::move(manifest).value());
}

// Opens first and measures the descriptor afterwards, so the size belongs to the very file that
// will be read even if the path is replaced in between. The caller owns the returned descriptor.
Result<UniqueFd, std::string> open_cached_installer(const fs::path& path, std::uint64_t expected_size) {
  if (expected_size > kInstallerSizeLimit) {
    return Err(fmt::format("cached file exceeds the {}-byte limit", kInstallerSizeLimit));
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Err(with_cause("open cached update", errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(with_cause("read cached file metadata", errno));
  if (static_cast<std::uint64_t>(st.st_size) != expected_size) {
    return Err(fmt::format("cached file changed while opening: expected {}, got {}", expected_size,
                           static_cast<std::uint64_t>(st.st_size)));
  }
  return fd;
}

// A missing folder counts as success, so callers need not test for it. A symbolic link is removed
// itself, without touching what it points to.
Result<void, std::string> remove_update_cache_folder(const fs::path& folder) {
  if (!exists_no_follow(folder)) return Ok{};
  std::error_code error;
  fs::remove_all(folder, error);
  if (error) return Err(with_cause("remove update cache directory", error));
  return Ok{};
}

Result<void, std::string> remove_pending_update_cache(const fs::path& root) {
  return remove_update_cache_folder(root / "pending");
}

// Brings both folders in line with the running version. Part files go first, then folders that
// fail validation, so the later steps meet only missing or valid folders. The hooks can replace
// the rename and the sleep; a rename hook must return 0 or an errno value.
Result<CacheReconcileOutcome, std::string> reconcile_update_cache(const fs::path& root,
                                                                  std::string_view running_version,
                                                                  const UpdateCacheHooks& hooks) {
  if (const int e = create_folders(root); e != 0) return Err(with_cause("create update cache", e));
  CacheReconcileOutcome outcome;
  const fs::path current = root / "current";
  const fs::path pending = root / "pending";
  for (const fs::path& folder : {current, pending}) {
    for (std::string_view name : {kInstaller, kBlockMap, kManifest}) {
      const fs::path part = part_path(folder / name);
      if (!exists_no_follow(part)) continue;
      if (::unlink(part.c_str()) != 0) return Err(with_cause("remove interrupted cache write", errno));
      ++outcome.removedPartFiles;
    }
  }
  if (auto discarded = discard_invalid_cache_folder(current); !discarded) return Err(std::move(discarded).error());
  if (auto discarded = discard_invalid_cache_folder(pending); !discarded) return Err(std::move(discarded).error());

  auto pending_manifest = VOXMERIN_TRY(read_update_cache_folder(pending));
  // Equal versions mean the pending update is the one now running, so its files become the base
  // for the next update.
  if (pending_manifest && pending_manifest->version == running_version) {
    // The old folder has to go first, because rename cannot replace a directory that still has
    // content.
    if (auto removed = remove_update_cache_folder(current); !removed) return Err(std::move(removed).error());
    const auto rename = hooks.rename ? hooks.rename : [](const fs::path& from, const fs::path& to) {
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    const auto sleep = hooks.sleep ? hooks.sleep : [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
    // Seconds to wait between tries: six attempts in all, with up to 16 seconds of sleep, which
    // blocks the calling thread.
    static constexpr int kWaits[] = {1, 2, 3, 5, 5};
    for (std::size_t attempt = 0;; ++attempt) {
      const int e = rename(pending, current);
      if (e == 0) break;
      // Another process holding the folder: wait and try again.
      const bool busy = e == EACCES || e == EBUSY || e == ETXTBSY;
      // Other errors end the loop at once. The attempt test also keeps the index below within the
      // array: after the fifth wait, attempt is 5 and a busy folder becomes an error.
      if (!busy || attempt == std::size(kWaits)) return Err(with_cause("promote pending update cache", e));
      sleep(std::chrono::seconds(kWaits[attempt]));
    }
    int error = 0;
    sync_folder(root, error);
    outcome.action = CacheReconcileAction::PromotedPending;
    return outcome;
  }

  auto current_manifest = read_update_cache_folder(current);
  if (!current_manifest) return Err(std::move(current_manifest).error());
  // Reached when pending was absent or holds another version. For example, a current folder for
  // 1.2.0 is dropped while 1.3.0 runs; a missing current folder changes nothing.
  if (*current_manifest && (*current_manifest)->version != running_version) {
    if (auto removed = remove_update_cache_folder(current); !removed) return Err(std::move(removed).error());
    outcome.action = CacheReconcileAction::RemovedMismatchedCurrent;
  }
  return outcome;
}

// Returns the pending update only if it is still the offered release and its signature holds. An
// empty result means nothing usable is cached; an error means that reading, removal or
// verification failed.
Result<std::optional<VerifiedCachedUpdate>, std::string> confirm_pending_update(
    const fs::path& root, const OfferedRelease& offered, InstallerVerificationContext& verification) {
  const fs::path pending = root / "pending";
  auto manifest = VOXMERIN_TRY(read_update_cache_folder(pending));
  if (!manifest) return std::optional<VerifiedCachedUpdate>{};
  const CachedUpdateManifest& m = *manifest;
  // All three fields must match, so a release reissued under the same version with a new signature
  // also discards the cached copy.
  if (m.version != offered.version || m.signature != offered.signature || m.installerSize != offered.installerSize) {
    if (auto removed = remove_update_cache_folder(pending); !removed) return Err(std::move(removed).error());
    return std::optional<VerifiedCachedUpdate>{};
  }
  auto verified = verify_cached_installer(pending, m, verification);
  if (!verified) {
    // A pending installer that fails verification is deleted before the error is returned, so the
    // next call does not find it again. If the removal fails, that error is returned instead.
    if (auto removed = remove_update_cache_folder(pending); !removed) return Err(std::move(removed).error());
    return Err(std::move(verified).error());
  }
  return std::optional<VerifiedCachedUpdate>(std::move(verified).value());
}

// Gives the installer path and blockmap of the running version. A missing folder, another version
// or a manifest without a blockmap yields an empty result, not an error.
Result<std::optional<CurrentUpdateBase>, std::string> load_current_update_base(const fs::path& root,
                                                                               std::string_view running_version) {
  const fs::path current = root / "current";
  auto manifest = VOXMERIN_TRY(read_update_cache_folder(current));
  if (!manifest || manifest->version != running_version || !manifest->blockmapSize) {
    return std::optional<CurrentUpdateBase>{};
  }
  const std::uint64_t declared = *manifest->blockmapSize;
  auto bytes = read_cached_file(current / kBlockMap, kBlockMapSizeLimit);
  if (!bytes) return Err(std::move(bytes).error());
  // The folder check measured the blockmap before this separate read, so the length is compared
  // again in case the file changed between the two.
  if (bytes->size() != declared) {
    return Err(fmt::format("cached file changed while reading: expected {}, got {}", declared, bytes->size()));
  }
  return std::optional<CurrentUpdateBase>(CurrentUpdateBase{
      std::move(*manifest), current / kInstaller, std::make_shared<const std::string>(std::move(bytes).value())});
}

// Unlike confirm_pending_update, this treats a missing update as an error, compares it with no
// offer, and leaves the folder in place when verification fails.
Result<VerifiedCachedUpdate, std::string> load_verified_pending_update(const fs::path& root,
                                                                       InstallerVerificationContext& verification) {
  const fs::path pending = root / "pending";
  auto manifest = VOXMERIN_TRY(read_update_cache_folder(pending));
  if (!manifest) return Err(std::string("no complete pending update is cached"));
  return verify_cached_installer(pending, *manifest, verification);
}

// Builds the new installer from the current one through the transfer callback. The current
// installer must lie outside the pending folder, which is emptied before the filler runs.
Result<void, std::string> store_differential_update(const fs::path& root, const CachedUpdateManifest& manifest,
                                                    std::optional<std::string_view> blockmap,
                                                    const fs::path& current_installer,
                                                    const DifferentialTransfer& transfer,
                                                    InstallerVerificationContext& verification) {
  return store(
      root, manifest, blockmap,
      [&](int part_fd) -> Result<void, std::string> {
        UniqueFd current(::open(current_installer.c_str(), O_RDONLY | O_CLOEXEC));
        if (!current)
          return Err(fmt::format("open current cached installer: {}", IoError::from_errno(errno).display()));
        // Both descriptors are lent for the duration of the call: the current one closes when this
        // lambda returns, and the part is synced and closed by store_steps.
        return transfer(current.get(), part_fd);
      },
      verification);
}

// Fills the part from a complete download; the size, signature and commit steps are the same as
// for a differential update.
Result<void, std::string> store_full_update(const fs::path& root, const CachedUpdateManifest& manifest,
                                            std::optional<std::string_view> blockmap, FullFetchContext& fetch,
                                            InstallerVerificationContext& verification) {
  return store(
      root, manifest, blockmap,
      [&](int part_fd) -> Result<void, std::string> {
        auto fetched = fetch.fetch(part_fd);
        if (!fetched) {
          // The full error is kept in the fetch context because the returned string carries only
          // its message.
          fetch.failure = fetched.error();
          return Err(fetched.error().message);
        }
        return Ok{};
      },
      verification);
}

}  // namespace voxmerin::app_update
