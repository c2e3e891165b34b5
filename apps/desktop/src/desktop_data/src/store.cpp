#include "voxmerin/desktop_data/store.hpp"
#include "voxmerin/common/result.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "voxmerin/common/file_read.hpp"
#include "voxmerin/common/private_folder.hpp"
#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/desktop_data/normalize.hpp"
#include "voxmerin/desktop_data/validation.hpp"

namespace voxmerin {
namespace {

// Numbers the backup copies of damaged files; never reset while the process runs.
std::atomic<std::uint64_t> g_backup_counter{1};

constexpr int kMaxBackupAttempts = 100;

IoError wrap(std::string_view prefix, const IoError& inner) {
  return IoError{inner.kind, std::string(prefix) + inner.message, inner.os_code};
}

std::filesystem::path config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    return std::filesystem::path(home) / ".config";
  }
  return {};
}

std::string base_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return std::string(kDesktopDataFileName);
  return name;
}

void log_event(const DesktopDataIo& io, DesktopDataLogEvent::Level level, std::string event, std::string message,
               std::map<std::string, std::string> fields = {}) {
  if (io.log) io.log(DesktopDataLogEvent{level, std::move(event), std::move(message), std::move(fields)});
}

// errno of a failed write or sync of all of `bytes`, or 0.
int write_and_sync(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Copies `bytes` to a fresh `<base><infix><pid>-<n>` beside the data file
// (".corrupt-": a damaged file); the copy's file name.
Result<std::string, IoError> back_up_data_file(const std::filesystem::path& path, std::string_view bytes,
                                               std::string_view infix = ".corrupt-") {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const std::string base = base_name(path);
  constexpr std::string_view prefix = "desktop data backup failed: ";
  for (int attempt = 0; attempt < kMaxBackupAttempts; ++attempt) {
    const std::uint64_t n = g_backup_counter.fetch_add(1);
    const std::filesystem::path candidate =
        folder / (base + std::string(infix) + std::to_string(::getpid()) + "-" + std::to_string(n));
    UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return Err(wrap(prefix, IoError::from_errno(errno)));
    }
    if (const int e = write_and_sync(fd.get(), bytes)) {
      fd.reset();
      ::unlink(candidate.c_str());
      return Err(wrap(prefix, IoError::from_errno(e)));
    }
    fd.reset();
    std::string name = candidate.filename().string();
    if (!is_valid_utf8(name)) return Err(other_io_error("desktop data backup name is not valid UTF-8"));
    return name;
  }
  return Err(IoError{IoErrorKind::AlreadyExists,
                     std::string(prefix) + "could not allocate a unique desktop data backup file", std::nullopt});
}

}  // namespace

std::filesystem::path desktop_data_folder() {
  const std::filesystem::path home = config_home();
  return home.empty() ? home : home / "ru.voxmerin.desktop";
}

std::optional<std::filesystem::path> legacy_settings_file() {
  const std::filesystem::path home = config_home();
  if (home.empty()) return std::nullopt;
  return home / "Voxmerin" / "settings.json";
}

std::string_view desktop_data_recovery_reason_name(DesktopDataRecoveryReason reason) {
  return reason == DesktopDataRecoveryReason::invalid_json ? "invalid_json" : "incompatible_schema";
}

std::string_view legacy_import_outcome_name(LegacyImportOutcome outcome) {
  switch (outcome) {
    case LegacyImportOutcome::imported: return "imported";
    case LegacyImportOutcome::skipped: return "skipped";
    case LegacyImportOutcome::failed: return "failed";
    case LegacyImportOutcome::existing_data: return "existing_data";
  }
  return "existing_data";
}

Result<void, IoError> write_desktop_data_atomically(const std::filesystem::path& path, const DesktopDataFile& file,
                                                    const DesktopDataIo& io) {
  // The new text is about as long as the file it replaces.
  std::error_code size_error;
  const std::uintmax_t last_size = std::filesystem::file_size(path, size_error);
  auto bytes = serialize_desktop_data_file(file, *io.protector, size_error ? 0 : static_cast<std::size_t>(last_size));
  if (!bytes) return Err(other_io_error(std::move(bytes).error()));
  AtomicWriteOptions options;
  options.mode = 0600;
  options.inject_failure = io.inject_write_failure;
  auto written = write_file_atomically(path, *bytes, options);
  if (written) return Ok{};
  const AtomicWriteError& e = written.error();
  if (e.step == AtomicWriteStep::sync_folder) {
    // The new file is in place; only its survival of a power cut is in doubt.
    // Memory follows the file, so this counts as written.
    log_event(io, DesktopDataLogEvent::Level::warning, "desktop_data_folder_sync_failed", e.message,
              {{"path", path.string()}});
    return Ok{};
  }
  return Err(IoError{io_error_kind_from_errno(e.os_error), e.message, e.os_error});
}

Result<DesktopDataRead, IoError> read_desktop_data_with_recovery(const std::filesystem::path& path,
                                                                 const DesktopDataIo& io) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return Err(wrap("desktop data read failed: ", bytes.error()));
  if (!*bytes) return DesktopDataRead{default_desktop_data_file(io.today()), std::nullopt};

  auto parsed = parse_desktop_data_file(**bytes, *io.protector);
  if (parsed) {
    if (parsed->apiKeyWarning) {
      log_event(io, DesktopDataLogEvent::Level::warning, "desktop_data_api_key_unreadable", *parsed->apiKeyWarning);
    }
    auto normalized = normalize_desktop_data(std::move(parsed->file));
    if (normalized.changed) {
      if (auto w = write_desktop_data_atomically(path, normalized.file, io); !w) return Err(w.error());
    }
    return DesktopDataRead{std::move(normalized.file), std::nullopt};
  }
  const json::ReadError& error = parsed.error();
  if (error.kind == JsonKind::Io) return Err(other_io_error(error.full_text()));
  const auto reason = error.kind == JsonKind::Data ? DesktopDataRecoveryReason::incompatible_schema
                                                   : DesktopDataRecoveryReason::invalid_json;
  auto backup = back_up_data_file(path, **bytes);
  VOXMERIN_TRY(backup);
  DesktopDataFile defaults = default_desktop_data_file(io.today());
  if (auto w = write_desktop_data_atomically(path, defaults, io); !w) {
    return Err(wrap("desktop data defaults write failed: ", w.error()));
  }
  return DesktopDataRead{std::move(defaults), DesktopDataRecovery{std::move(backup).value(), reason}};
}

DesktopDataStore::DesktopDataStore(std::filesystem::path path, DesktopDataFile file, DesktopDataIo io)
    : path_(std::move(path)), io_(std::move(io)), data_(std::move(file)) {}

DesktopDataFile& DesktopDataStore::fresh_copy() {
  copy_ = data_;
  return copy_;
}

Result<void, IoError> DesktopDataStore::commit_copy() {
  VOXMERIN_TRY(write_desktop_data_atomically(path_, copy_, io_));
  using std::swap;
  swap(data_, copy_);
  return Ok{};
}

namespace {

// The mark's words: the earlier installation's import failed and waits for a
// later start; or the data file holds the import's result (the settings, or
// nothing to import) and the transition of that start has still to run.
constexpr std::string_view kMarkFailed = "failed";
constexpr std::string_view kMarkImported = "imported";
constexpr std::string_view kMarkSkipped = "skipped";

// The state the mark records; none without a mark. A mark that says
// something else counts as a finished import, the least that is redone.
std::optional<LegacyImportOutcome> read_legacy_migration_mark(const std::filesystem::path& mark) {
  auto bytes = read_file_bytes(mark, 64);
  if (bytes && !*bytes) return std::nullopt;
  const std::string word = bytes ? (*bytes)->substr(0, (*bytes)->find('\n')) : std::string();
  if (word == kMarkFailed) return LegacyImportOutcome::failed;
  if (word == kMarkSkipped) return LegacyImportOutcome::skipped;
  return LegacyImportOutcome::imported;
}

Result<void, IoError> write_legacy_file(const std::filesystem::path& file, std::string_view text,
                                        std::string_view what) {
  auto written = write_file_atomically(file, text);
  if (written) return Ok{};
  const AtomicWriteError& e = written.error();
  return Err(
      IoError{io_error_kind_from_errno(e.os_error), std::string(what) + " write failed: " + e.message, e.os_error});
}

Result<void, IoError> write_legacy_migration_mark(const std::filesystem::path& mark, std::string_view word) {
  return write_legacy_file(mark, std::string(word) + "\n", "legacy migration mark");
}

Result<void, IoError> remove_legacy_file(const std::filesystem::path& file, std::string_view what) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return Err(wrap(std::string(what) + " removal failed: ", IoError::from_errno(errno)));
  }
  return Ok{};
}

// The notice still owed; none without one (or with one that does not read).
std::optional<LegacyMigrationNotice> read_legacy_migration_notice(const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file, 65536);
  if (!bytes || !*bytes) return std::nullopt;
  auto notice = json::read_text<LegacyMigrationNotice>(**bytes);
  if (!notice) return std::nullopt;
  return std::move(notice).value();
}

Result<void, IoError> write_legacy_migration_notice(const std::filesystem::path& file,
                                                    const LegacyMigrationNotice& notice) {
  auto text = json::to_compact(notice);
  if (!text) return Err(other_io_error(text.error().message));
  return write_legacy_file(file, *text, "legacy migration notice");
}

// The import of the earlier installation's settings into `data`. On the
// first start (`first_start`: no data file yet) `data` is the defaults, and
// the mark, the notice of a failure, then the data file (merged or not) are
// written once: converting before the first save means an interrupted first
// start leaves no data file, so the next start imports again. A later start
// whose mark says the import failed tries again on the data file as it
// stands: a file that still cannot be read or converted changes nothing;
// one that converts is imported as on the first start when the data file is
// still a new one, and otherwise merged into what the user made meanwhile,
// the data file as it was kept beside it; the data file is written before
// the mark. Without the earlier file's place there is no mark.
Result<LegacyImportOutcome, IoError> import_legacy_settings(const std::filesystem::path& path, bool first_start,
                                                            DesktopDataFile& data,
                                                            const DesktopDataLoadOptions& options) {
  const std::filesystem::path folder = path.parent_path();
  const std::filesystem::path mark = folder / kLegacyMigrationPendingFileName;
  const std::filesystem::path notice = folder / kLegacyMigrationNoticeFileName;
  const bool marked = options.legacy_settings_file.has_value();
  const auto say = [&](std::string line) {
    line += '\n';
    options.standard_error(line);
  };
  const auto skip = [&](std::string line) -> Result<LegacyImportOutcome, IoError> {
    if (first_start) {
      if (marked) VOXMERIN_TRY(write_legacy_migration_mark(mark, kMarkSkipped));
      VOXMERIN_TRY(write_desktop_data_atomically(path, data, options.io));
    } else {
      // Nothing left to import: a failure not told yet is moot.
      VOXMERIN_TRY(remove_legacy_file(notice, "legacy migration notice"));
      VOXMERIN_TRY(write_legacy_migration_mark(mark, kMarkSkipped));
    }
    say(std::move(line));
    return LegacyImportOutcome::skipped;
  };
  const auto fail = [&](std::string_view reason) -> Result<LegacyImportOutcome, IoError> {
    if (first_start) {
      if (marked) {
        VOXMERIN_TRY(write_legacy_migration_mark(mark, kMarkFailed));
        VOXMERIN_TRY(write_legacy_migration_notice(notice, LegacyMigrationNotice{std::string(reason), std::nullopt}));
      }
      VOXMERIN_TRY(write_desktop_data_atomically(path, data, options.io));
    }
    say("legacy_settings_import_failed: " + std::string(reason));
    return LegacyImportOutcome::failed;
  };
  if (!options.legacy_settings_file || !options.legacy_converter) {
    return skip("legacy_settings_import_skipped: legacy_path_unavailable");
  }
  auto bytes = read_file_bytes(*options.legacy_settings_file, options.legacy_settings_size_limit);
  if (bytes && !*bytes) return skip("legacy_settings_import_skipped: file_not_found");
  if (!bytes || !is_valid_utf8(**bytes)) return fail("read_error");
  auto migrated = options.legacy_converter(**bytes);
  if (!migrated) return fail(legacy_settings_error_name(migrated.error()));
  const std::string report =
      migrated->report.counts.empty() ? std::string() : summarize_legacy_migration_report(migrated->report);
  if (!report.empty()) say("legacy_settings_import_diagnostics: " + report);
  if (first_start || desktop_data_is_untouched(data)) {
    DesktopDataFile merged =
        normalize_desktop_data(apply_legacy_migration(data, std::move(migrated).value(), options.io.today())).file;
    if (first_start) {
      if (marked) VOXMERIN_TRY(write_legacy_migration_mark(mark, kMarkImported));
      VOXMERIN_TRY(write_desktop_data_atomically(path, merged, options.io));
    } else {
      VOXMERIN_TRY(write_desktop_data_atomically(path, merged, options.io));
      VOXMERIN_TRY(remove_legacy_file(notice, "legacy migration notice"));  // the failure is moot
      VOXMERIN_TRY(write_legacy_migration_mark(mark, kMarkImported));
    }
    data = std::move(merged);
  } else {
    auto before = read_file_bytes(path);
    if (!before) return Err(wrap("desktop data read failed: ", before.error()));
    auto backup = VOXMERIN_TRY(back_up_data_file(path, before->value_or(std::string()), kBeforeImportBackupInfix));
    LegacyMerge merge = merge_legacy_migration(data, std::move(migrated).value(), options.io.today());
    merge.summary.backup = std::move(backup);
    VOXMERIN_TRY(write_desktop_data_atomically(path, merge.file, options.io));
    VOXMERIN_TRY(write_legacy_migration_notice(notice, LegacyMigrationNotice{std::nullopt, std::move(merge.summary)}));
    VOXMERIN_TRY(write_legacy_migration_mark(mark, kMarkImported));
    data = std::move(merge.file);
  }
  say("legacy_settings_imported");
  return LegacyImportOutcome::imported;
}

}  // namespace

Result<void, IoError> settle_legacy_migration(const std::filesystem::path& folder) {
  const std::filesystem::path mark = folder / kLegacyMigrationPendingFileName;
  if (read_legacy_migration_mark(mark) == LegacyImportOutcome::failed) return Ok{};
  return remove_legacy_file(mark, "legacy migration mark");
}

Result<void, IoError> legacy_migration_notice_told(const std::filesystem::path& folder) {
  return remove_legacy_file(folder / kLegacyMigrationNoticeFileName, "legacy migration notice");
}

Result<DesktopDataLoad, IoError> desktop_data_store_load(const std::filesystem::path& folder,
                                                         DesktopDataLoadOptions options) {
  if (!options.standard_error) {
    options.standard_error = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    };
  }
  if (auto made = create_private_folders(folder); !made) return Err(IoError::from_errno(made.error()));

  const std::filesystem::path path = folder / kDesktopDataFileName;
  // Saves cut short by a crash leave their temporary files (with whatever
  // they held, the protected key included) beside the data file.
  remove_stale_atomic_temp_files(path);
  struct stat st {};
  const bool present = ::stat(path.c_str(), &st) == 0;

  auto read = read_desktop_data_with_recovery(path, options.io);
  VOXMERIN_TRY(read);
  DesktopDataRead loaded = std::move(read).value();

  // What an earlier start left unsettled is taken up again only by a load
  // that looks for the earlier installation's file.
  const std::filesystem::path mark = folder / kLegacyMigrationPendingFileName;
  const std::optional<LegacyImportOutcome> pending = read_legacy_migration_mark(mark);
  LegacyImportOutcome outcome = LegacyImportOutcome::existing_data;
  if (!present || (options.legacy_settings_file && pending == LegacyImportOutcome::failed)) {
    outcome = VOXMERIN_TRY(import_legacy_settings(path, !present, loaded.file, options));
  } else if (options.legacy_settings_file && pending) {
    outcome = *pending;  // its transition is still to run
  }
  std::optional<LegacyMigrationNotice> notice;
  if (options.legacy_settings_file) notice = read_legacy_migration_notice(folder / kLegacyMigrationNoticeFileName);
  auto store = std::make_shared<DesktopDataStore>(path, std::move(loaded.file), std::move(options.io));
  return DesktopDataLoad{std::move(store), std::move(loaded.recovery), outcome, std::move(notice)};
}

}  // namespace voxmerin
