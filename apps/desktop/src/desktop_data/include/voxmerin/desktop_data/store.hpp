#pragma once

// The desktop data store: the owner of `desktop-data.json` (settings,
// history, statistics, voice commands with the AI settings, replacement rules)
// and of the in-memory file-transcription list.
//
//   DesktopDataLoadOptions options;
//   options.io.protector = make_shared_protector(...);
//   auto loaded = desktop_data_store_load(desktop_data_folder(), options);
//   if (!loaded) ...;                                  // IoError {kind, message}
//   auto& store = *loaded->store;
//   DesktopSettings s = desktop_data_store_settings(store);
//
// Every change is one transaction: under the data lock the document is
// copied, the copy changed and written atomically, and only a successful
// write swaps the copy in. A failed write leaves the memory and the file as
// they were. `operation_lock()` holds no data: callers take it (before any
// store call) around a sequence of calls that must not interleave.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "voxmerin/common/atomic_file.hpp"
#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/common/io_error.hpp"
#include "voxmerin/desktop_data/legacy_migration.hpp"
#include "voxmerin/legacy_desktop_migration/conversion.hpp"
#include "voxmerin/records/data_file.hpp"
#include "voxmerin/records/frontend_results.hpp"
#include "voxmerin/records/user_data_protector.hpp"

namespace voxmerin {

// One event the store reports for the application log. The store does not
// write the log itself; the caller wires this to the log writer.
struct DesktopDataLogEvent {
  enum class Level { info, warning, error };
  Level level = Level::info;
  std::string event;  // snake_case
  std::string message;
  std::map<std::string, std::string> fields;  // sorted by key
};
using DesktopDataLogger = std::function<void(const DesktopDataLogEvent&)>;

// What the store's file work needs from its surroundings.
struct DesktopDataIo {
  // Protects the AI key at rest. Required.
  std::shared_ptr<const UserDataProtector> protector;
  // Source of "now" and, through the local time zone, of today's date. Must
  // outlive the store.
  const Clock* clock = &system_clock();
  // Receives the store's log events; may be empty.
  DesktopDataLogger log;
  // Test seam of the atomic writer (see atomic_file.hpp).
  std::function<int(AtomicWriteStep)> inject_write_failure;

  std::uint64_t today() const { return local_overview_day(clock->now_system()); }
  std::uint64_t now_ms() const { return unix_millis(clock->now_system()); }
};

// The folder of `desktop-data.json`: `$XDG_CONFIG_HOME/ru.voxmerin.desktop`,
// or `~/.config/ru.voxmerin.desktop` when XDG_CONFIG_HOME is unset or not
// absolute. Empty when neither variable gives a folder.
std::filesystem::path desktop_data_folder();

inline constexpr std::string_view kDesktopDataFileName = "desktop-data.json";

// ---- reading and writing the file ----

enum class DesktopDataRecoveryReason { invalid_json, incompatible_schema };

// A damaged data file that the load set aside: the file name (not the path)
// of its copy beside the data file, and why.
struct DesktopDataRecovery {
  std::string backup;
  DesktopDataRecoveryReason reason = DesktopDataRecoveryReason::invalid_json;
  bool operator==(const DesktopDataRecovery&) const = default;
};

std::string_view desktop_data_recovery_reason_name(DesktopDataRecoveryReason reason);

struct DesktopDataRead {
  DesktopDataFile file;
  std::optional<DesktopDataRecovery> recovery;
};

// Reads the data file. Missing: the defaults (nothing written). Readable:
// normalised, and written back when the normalisation changed anything.
// Not JSON, or JSON of the wrong shape: the bytes are copied to
// `<name>.corrupt-<pid>-<n>` and the defaults written over the file.
Result<DesktopDataRead, IoError> read_desktop_data_with_recovery(const std::filesystem::path& path,
                                                                 const DesktopDataIo& io);

// Writes the whole document atomically (the AI key protected). A failure
// leaves the previous file as it was and no temporary file behind.
Result<void, IoError> write_desktop_data_atomically(const std::filesystem::path& path, const DesktopDataFile& file,
                                                    const DesktopDataIo& io);

// ---- the store ----

class DesktopDataStore {
 public:
  DesktopDataStore(std::filesystem::path path, DesktopDataFile file, DesktopDataIo io);
  DesktopDataStore(const DesktopDataStore&) = delete;
  DesktopDataStore& operator=(const DesktopDataStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const DesktopDataIo& io() const { return io_; }

  // Held by callers around a sequence of store calls; always taken before
  // any store call, never by the store itself.
  std::mutex& operation_lock() { return operation_lock_; }

  // Runs `read(const DesktopDataFile&)` under the data lock and returns its
  // result (which must not refer into the document).
  template <class F>
  auto read(F&& reader) const {
    std::lock_guard lock(data_mutex_);
    return reader(static_cast<const DesktopDataFile&>(data_));
  }

  // One transaction: `change(DesktopDataFile& copy)` changes a copy of the
  // document, the copy is written, and it replaces the document only when
  // the write succeeded. Returns the change's result or the write's error.
  template <class F>
  auto transact(F&& change) -> Result<std::invoke_result_t<F, DesktopDataFile&>, IoError> {
    std::lock_guard lock(data_mutex_);
    auto result = change(fresh_copy());
    if (auto written = commit_copy(); !written) return Err(std::move(written).error());
    return result;
  }

  // The same, but `change` may decline: it returns an optional, and when it
  // returns none nothing is written and none is the answer.
  template <class F>
  auto transact_if(F&& change) -> Result<std::invoke_result_t<F, DesktopDataFile&>, IoError> {
    std::lock_guard lock(data_mutex_);
    auto result = change(fresh_copy());
    if (!result) return result;
    if (auto written = commit_copy(); !written) return Err(std::move(written).error());
    return result;
  }

  // The file-transcription list under its own lock: `change(FilesSnapshot&
  // copy)` returns Result<X, IoError>; the copy replaces the list only on
  // success.
  template <class F>
  auto change_files(F&& change) -> std::invoke_result_t<F, FilesSnapshot&> {
    std::lock_guard lock(files_mutex_);
    FilesSnapshot copy = files_;
    auto result = change(copy);
    if (result) files_ = std::move(copy);
    return result;
  }
  FilesSnapshot files_snapshot() const {
    std::lock_guard lock(files_mutex_);
    return files_;
  }

 private:
  // Under the data lock: `copy_` made equal to the document. Assigning over
  // the previous transaction's document reuses its map nodes, list slots and
  // text buffers, so a transaction allocates (and frees) next to nothing.
  DesktopDataFile& fresh_copy();
  // Under the data lock: writes `copy_`; when that succeeded, the copy
  // becomes the document (and the old document the next transaction's copy).
  Result<void, IoError> commit_copy();

  const std::filesystem::path path_;
  const DesktopDataIo io_;
  mutable std::mutex data_mutex_;
  DesktopDataFile data_;
  DesktopDataFile copy_;  // a transaction's copy; only meaningful under the lock inside one
  mutable std::mutex files_mutex_;
  FilesSnapshot files_;
  std::mutex operation_lock_;
};

// ---- loading ----

// How the load dealt with the earlier installation's settings: converted
// into the data file, nothing to import, reading or converting failed, or
// nothing to do (the data file was there and the earlier installation
// settled).
enum class LegacyImportOutcome { imported, skipped, failed, existing_data };
std::string_view legacy_import_outcome_name(LegacyImportOutcome outcome);

// Beside the data file while the earlier installation is not settled, one
// word: "failed" (its settings could not be read or converted; the next
// start tries again), or "imported" / "skipped" (the data file holds the
// import's result, and the legacy transition that hands autostart over has
// not finished yet). Written only by loads that look for the earlier
// installation's file, removed by settle_legacy_migration.
inline constexpr std::string_view kLegacyMigrationPendingFileName = "legacy-migration-pending";

// Beside the data file while the user has still to be told about the
// earlier installation (LegacyMigrationNotice in its JSON form), until
// legacy_migration_notice_told removes it.
inline constexpr std::string_view kLegacyMigrationNoticeFileName = "legacy-migration-notice";

// The data file as it was before a retried import merged the earlier
// installation into it: `desktop-data.json.before-import-<pid>-<n>`.
inline constexpr std::string_view kBeforeImportBackupInfix = ".before-import-";

// What the user is to be told about the earlier installation: its import
// failed (the reason: "read_error", "invalid_json", "unsupported_version";
// the next start tries again), or a later start merged it into what the user
// had made meanwhile.
struct LegacyMigrationNotice {
  std::optional<std::string> failed;
  std::optional<LegacyMergeSummary> merged;
  bool operator==(const LegacyMigrationNotice&) const = default;
};

template <>
struct json::Record<LegacyMigrationNotice> {
  using T = LegacyMigrationNotice;
  static constexpr std::string_view name = "LegacyMigrationNotice";
  static constexpr auto fields =
      std::tuple{json::omitted_when_absent("failed", &T::failed), json::omitted_when_absent("merged", &T::merged)};
};

struct DesktopDataLoadOptions {
  DesktopDataIo io;
  // The earlier installation's `settings.json`; none when no such location
  // exists (see legacy_settings_file()).
  std::optional<std::filesystem::path> legacy_settings_file;
  // Converts that file's text (by default the conversion of
  // voxmerin/legacy_desktop_migration). Without a converter there is nothing
  // to import and the first run records the path as unavailable.
  LegacySettingsConverter legacy_converter = legacy_settings_converter();
  // The largest earlier settings file read; a larger one fails to import.
  std::size_t legacy_settings_size_limit = kLegacySettingsSizeLimit;
  // Receives the first-run import's one line (with its line break); by
  // default standard error.
  std::function<void(std::string_view)> standard_error;
};

// The earlier installation's settings file: `$XDG_CONFIG_HOME/Voxmerin/
// settings.json` or `~/.config/Voxmerin/settings.json`; none when neither
// variable gives a folder.
std::optional<std::filesystem::path> legacy_settings_file();

struct DesktopDataLoad {
  std::shared_ptr<DesktopDataStore> store;
  std::optional<DesktopDataRecovery> recovery;
  LegacyImportOutcome outcome = LegacyImportOutcome::existing_data;
  // What the user has still to be told about the earlier installation (a load
  // given its file's place only); told once it has been shown
  // (legacy_migration_notice_told), so that a start that ended first tells
  // it again.
  std::optional<LegacyMigrationNotice> legacy_notice;
};

// Creates the folder, reads (and if need be recovers) the data file, and on a
// first run tries the import of an earlier installation, then writes the
// new data file (the merged data, or the defaults) once. A load given the
// earlier file's place also takes up what an earlier start left unsettled:
// an import that failed is tried again (the data file is written again only
// when it succeeds), and the outcome of one whose transition did not run is
// given again, so that the transition runs now. A retry that finds the data
// file as a new one imports as the first run would; one that finds what
// the user made meanwhile keeps the file as it was beside it
// (kBeforeImportBackupInfix) and merges (merge_legacy_migration).
Result<DesktopDataLoad, IoError> desktop_data_store_load(const std::filesystem::path& folder,
                                                         DesktopDataLoadOptions options);

// After the legacy transition of a start whose load imported or skipped the
// earlier settings: the earlier installation is settled, its mark goes. A
// failed import stays pending.
Result<void, IoError> settle_legacy_migration(const std::filesystem::path& folder);

// The notice of the earlier installation has been shown: it is not told again.
Result<void, IoError> legacy_migration_notice_told(const std::filesystem::path& folder);

}  // namespace voxmerin
