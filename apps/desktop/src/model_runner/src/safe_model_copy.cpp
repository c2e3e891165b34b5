/*
 * Keeps a private per-user copy of the model files and says for each of the two file groups
 * whether it had to be copied anew. A sync first inspects all source files, then prepares the
 * folder and loads its manifest, and then handles the ASR group before the VAD group. A group is
 * reused when the manifest, the file sizes and the bytes agree; otherwise the whole group is
 * copied, measured and then recorded in the manifest. Both groups share one manifest object, so
 * each write of it also carries the entries of the other group.
 */
#include "voxmerin/model_runner/safe_model_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "voxmerin/common/atomic_file.hpp"
#include "voxmerin/common/io_error.hpp"
#include "voxmerin/common/unique_fd.hpp"

namespace voxmerin::model_runner {

namespace fs = std::filesystem;

namespace {

// On Linux both categories hold errno values, so their number can be worded like the other I/O
// errors; a number from another category means something else and keeps its own message.
std::string error_text(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category()
             ? IoError::from_errno(ec.value()).display()
             : ec.message();
}

// Reads up to buffer.size() bytes, retrying interrupted and short reads; the
// count read (less only at the end of the file).
Result<std::size_t, std::string> read_block(int fd, std::vector<char>& buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::from_errno(errno).display());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

// True when both files can be read and hold the same bytes. The copy is
// trusted by its content, not by its size alone.
bool same_content(const fs::path& a, const fs::path& b) {
  // Only the copy is opened with O_NOFOLLOW: a link put in its place makes the open fail, which
  // counts as different content and leads to a new copy.
  UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    auto na = read_block(fa.get(), ba);
    auto nb = read_block(fb.get(), bb);
    // A block comes back short only at the end of a file, so unequal counts mean unequal lengths.
    // Two files of 2.5 MiB compare as 1, 1 and 0.5 MiB, and the next pass reads 0 from both and
    // returns true.
    if (!na || !nb || *na != *nb) return false;
    if (*na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
  }
}

// A copy of the group's file that the reuse check accepts.
bool copy_is_current(const fs::path& source, const fs::path& target, std::uint64_t source_size,
                     const SafeAssetManifest& manifest, std::string_view name, std::string_view app_version) {
  // The cheap checks come before the full read of both files. The version must match too: an entry
  // recorded by another application version forces a new copy even if the bytes are the same.
  auto entry = manifest.files.find(std::string(name));
  if (entry == manifest.files.end() || entry->second.appVersion != app_version || entry->second.size != source_size) {
    return false;
  }
  std::error_code ec;
  // symlink_status looks at the link itself, so a link at the target is not a regular file and is
  // never accepted as current, whatever it points to.
  const fs::file_status status = fs::symlink_status(target, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const std::uint64_t size = fs::file_size(target, ec);
  if (ec || size != source_size) return false;
  return same_content(source, target);
}

// Copies through a temporary file renamed over the target, so that a link
// standing at the target is replaced rather than followed.
Result<void, std::string> replace_with_copy(const fs::path& source, const fs::path& target) {
  fs::path temporary = target;
  temporary += ".partial";
  std::error_code ec;
  // Clears what an interrupted run left under the temporary name, so that the copy starts on a
  // fresh file and does not write through a link there.
  fs::remove(temporary, ec);
  if (!fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec)) {
    fs::remove(temporary, ec);
    return Err(error_text(ec));
  }
  // The temporary file lies beside the target, hence on the same file system, where the rename
  // replaces the target in one step; a reader sees the old file or the complete new one.
  fs::rename(temporary, target, ec);
  if (ec) {
    // The cleanup has its own error code, so that the error of the rename is still there to
    // report.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return Err(error_text(ec));
  }
  return Ok{};
}

// An environment variable that is set but empty counts as unset; this also makes the look at the
// first character in safe_model_root valid.
std::optional<std::string> non_empty(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  return std::string(*value);
}

}  // namespace

// An empty or relative XDG_CACHE_HOME is passed over in favour of HOME, not reported. With
// XDG_CACHE_HOME=cache and HOME=/home/u the result is
// /home/u/.cache/ru.voxmerin.desktop/safe-models. Nothing is created here.
Result<fs::path, std::string> safe_model_root(std::optional<std::string_view> xdg_cache_home,
                                              std::optional<std::string_view> home) {
  fs::path cache;
  if (auto xdg = non_empty(xdg_cache_home); xdg && (*xdg)[0] == '/') {
    cache = *xdg;
  } else if (auto h = non_empty(home); h && (*h)[0] == '/') {
    cache = fs::path(*h) / ".cache";
  } else {
    return Err(std::string("no per-user cache folder: neither XDG_CACHE_HOME nor HOME is an absolute path"));
  }
  return cache / "ru.voxmerin.desktop" / "safe-models";
}

Result<std::string, std::string> serialize_safe_asset_manifest(const SafeAssetManifest& manifest) {
  auto text = json::to_pretty(manifest);
  if (!text) return Err(std::move(text).error().message);
  return std::move(text).value();
}

Result<SafeAssetManifest, std::string> deserialize_safe_asset_manifest(std::string_view text) {
  auto manifest = json::read_text<SafeAssetManifest>(text);
  if (!manifest) return Err(manifest.error().full_text());
  return std::move(manifest).value();
}

// Returns false when the group was reused and true when it was copied. `source_sizes` must hold
// one size for each name, in the same order. One stale file has the whole group copied, so the
// files of a group come from the same sync.
Result<bool, std::string> sync_safe_model_group(const fs::path& source_dir, const fs::path& safe_dir,
                                                std::string_view app_version, std::span<const std::string_view> names,
                                                std::span<const std::uint64_t> source_sizes,
                                                SafeAssetManifest& manifest) {
  bool current = true;
  for (std::size_t i = 0; i < names.size() && current; ++i) {
    current =
        copy_is_current(source_dir / names[i], safe_dir / names[i], source_sizes[i], manifest, names[i], app_version);
  }
  if (current) return false;

  for (const std::string_view name : names) {
    const fs::path source = source_dir / name;
    const fs::path target = safe_dir / name;
    if (auto copied = replace_with_copy(source, target); !copied) {
      return Err("failed to copy safe model file " + std::string(name) + " from " + source.string() + " to " +
                 target.string() + ": " + copied.error());
    }
  }
  // The sizes are measured again on the finished copies. A source that changed length since its
  // inspection is caught here, before the manifest describes the copy.
  std::vector<std::uint64_t> copy_sizes;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const fs::path target = safe_dir / names[i];
    std::error_code ec;
    const std::uint64_t size = fs::file_size(target, ec);
    if (ec) return Err("failed to inspect copied safe model file " + target.string() + ": " + error_text(ec));
    if (size != source_sizes[i]) {
      return Err("copied safe model file " + std::string(names[i]) + " has size " + std::to_string(size) +
                 ", expected " + std::to_string(source_sizes[i]));
    }
    copy_sizes.push_back(size);
  }
  // The entries change only after every file of the group is in place and measured, so a failed
  // copy leaves the manifest on disk as it was.
  for (std::size_t i = 0; i < names.size(); ++i) {
    manifest.files[std::string(names[i])] = SafeAssetManifestEntry{std::string(app_version), copy_sizes[i]};
  }
  auto text = serialize_safe_asset_manifest(manifest);
  if (!text) return Err("failed to serialize safe model manifest: " + text.error());
  const fs::path manifest_path = safe_dir / kSafeAssetManifestName;
  if (auto written = write_file_atomically(manifest_path, *text); !written) {
    return Err("failed to write safe model manifest " + manifest_path.string() + ": " +
               IoError::from_errno(written.error().os_error).display());
  }
  return true;
}

// Nothing is written until every source file has been found. If the VAD group fails after the ASR
// group succeeded, the ASR files and their entries stay, and the next call can reuse them.
Result<SafeModelSyncResult, std::string> sync_safe_model_copy(const fs::path& source_dir, const fs::path& safe_dir,
                                                              std::string_view app_version) {
  std::vector<std::string_view> missing;
  std::vector<std::uint64_t> sizes;
  auto inspect = [&](std::string_view name) -> Result<void, std::string> {
    const fs::path path = source_dir / name;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Err("failed to inspect safe model source " + path.string() + ": " + error_text(ec));
    }
    // The source must not be a link or a folder; either is listed as missing, so that one error
    // names all the unusable files.
    if (!fs::exists(status) || fs::is_directory(status) || fs::is_symlink(status)) {
      missing.push_back(name);
      // The zero keeps `sizes` in step with the names.
      sizes.push_back(0);
      return Ok{};
    }
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) return Err("failed to inspect safe model source " + path.string() + ": " + error_text(ec));
    sizes.push_back(size);
    return Ok{};
  };
  for (const std::string_view name : kAsrModelFiles) VOXMERIN_TRY(inspect(name));
  for (const std::string_view name : kVadModelFiles) VOXMERIN_TRY(inspect(name));
  if (!missing.empty()) {
    std::string text = "missing safe model source files: ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i) text += ", ";
      text += missing[i];
    }
    return Err(std::move(text));
  }

  std::error_code ec;
  fs::create_directories(safe_dir, ec);
  // Owner-only access is set on each sync, also on a folder that was already there, because
  // create_directories accepts an existing one without changing its mode.
  if (!ec) fs::permissions(safe_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Err("failed to create safe model directory " + safe_dir.string() + ": " + error_text(ec));

  // A manifest that is absent, a link, unreadable or malformed leaves this empty. That is no
  // error: no entry matches, so both groups are copied and the manifest is written anew.
  SafeAssetManifest manifest;
  {
    UniqueFd fd(::open((safe_dir / kSafeAssetManifestName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd) {
      if (auto text = read_to_end(fd.get()))
        manifest = deserialize_safe_asset_manifest(*text).value_or(SafeAssetManifest{});
    }
  }

  SafeModelSyncResult result;
  // The sizes were collected with the ASR names first, so the first part belongs to that group and
  // the rest to the VAD group; a change in the order of the inspections must be made here too.
  const std::span<const std::uint64_t> all_sizes(sizes);
  auto asr = sync_safe_model_group(source_dir, safe_dir, app_version, kAsrModelFiles,
                                   all_sizes.first(kAsrModelFiles.size()), manifest);
  VOXMERIN_TRY(asr);
  result.asr_refreshed = *asr;
  auto vad = sync_safe_model_group(source_dir, safe_dir, app_version, kVadModelFiles,
                                   all_sizes.subspan(kAsrModelFiles.size()), manifest);
  VOXMERIN_TRY(vad);
  result.vad_refreshed = *vad;
  return result;
}

}  // namespace voxmerin::model_runner
