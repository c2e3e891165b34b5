/*
 * Writes the application log as JSON lines to a file that is rotated by UTC day and by size, with
 * archives pruned by age and by total size. Opening tries the primary folder, then the temporary
 * one, and otherwise leaves the log without a file, where writes fail. A record is turned into a
 * line before the writer's mutex is taken and is written under it. When the file fails, the writer
 * moves at most once to the fallback folder, replays the captured start-up lines there and then
 * writes the new line. The loss listener runs after the mutex is released.
 */
#include "voxmerin/diagnostics/app_log.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "owned_mutex.hpp"
#include "small_helpers.hpp"
#include "voxmerin/diagnostic_model/contexts.hpp"
#include "voxmerin/json/codec.hpp"
#include "voxmerin/json/writer.hpp"

namespace voxmerin {
namespace {

using diagnostics_detail::same_path;
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::string_view kActiveName = "voxmerin.jsonl";

// Stops at the largest value instead of wrapping, so a huge sum still compares as over a limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Keeps the first two failures and drops later ones. The sink and path are copied from the status,
// so the caller must have them set to the place that failed and may change them only after this
// call.
void record_log_failure(LogStatus& status, std::string_view stage, const IoError& error) {
  if (status.failures.size() >= 2) return;
  status.failures.push_back(
      LogFailureEntry{status.sink, std::string(stage), error.os_code, error.kind, status.path, error.display()});
}

std::string_view app_log_level_name(AppLogLevel level) {
  switch (level) {
    case AppLogLevel::info: return "info";
    case AppLogLevel::warning: return "warning";
    case AppLogLevel::error: return "error";
  }
  return "info";
}

// The pairs are moved into the map; when two share a key, the later one wins.
LogFields log_fields_from_3_pairs(LogField a, LogField b, LogField c) {
  LogFields fields;
  for (LogField* p : {&a, &b, &c}) fields.insert_or_assign(std::move(p->first), std::move(p->second));
  return fields;
}

LogFields log_fields_from_4_pairs(LogField a, LogField b, LogField c, LogField d) {
  LogFields fields;
  for (LogField* p : {&a, &b, &c, &d}) fields.insert_or_assign(std::move(p->first), std::move(p->second));
  return fields;
}

LogFields log_fields_from_7_pairs(LogField a, LogField b, LogField c, LogField d, LogField e, LogField f, LogField g) {
  LogFields fields;
  for (LogField* p : {&a, &b, &c, &d, &e, &f, &g}) fields.insert_or_assign(std::move(p->first), std::move(p->second));
  return fields;
}

// Builds one compact JSON object ended by a line feed, which counts towards the size limits.
// Absent `fields` leave the key out, while a present but empty map is still written.
std::string build_app_log_line(std::uint64_t timestamp_ms, AppLogLevel level, std::string_view event,
                               std::string_view message, const AppLogSession& session,
                               const std::optional<LogFields>& fields) {
  json::Writer w(json::Writer::Style::Compact);
  w.begin_object();
  w.key("timestamp_ms");
  w.u64_value(timestamp_ms);
  w.key("level");
  w.string_value(app_log_level_name(level));
  w.key("event");
  w.string_value(event);
  w.key("message");
  w.string_value(message);
  w.key("session_id");
  w.string_value(session.session_id);
  w.key("app_version");
  w.string_value(session.app_version);
  if (fields) {
    w.key("fields");
    json::write_value(w, json::Value(*fields));
  }
  w.end_object();
  std::string line = w.buffer();
  line.push_back('\n');
  return line;
}

std::string utc_date_text(std::int64_t day) {
  // Civil-from-days (proleptic Gregorian), day 0 = 1970-01-01.
  const std::int64_t z = day + 719468;
  // An era is 400 years of 146097 days, counted from 1 March of year 0. The subtraction for
  // negative z makes the truncating division round down.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence d 1, m 1 and y 369
  // + 1600 + 1 = 1970.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day at the end of the year. January and
  // February are 10 and 11 and belong to the next civil year, so y gains one for them.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// Day 0 with number 1 gives voxmerin.1970-01-01.001.jsonl. The prefix and suffix must keep
// matching the filter in list_archives, or archives would no longer be pruned.
std::string app_log_archive_name(std::int64_t day, unsigned number) {
  return fmt::format("voxmerin.{}.{:03}.jsonl", utc_date_text(day), number);
}

Result<std::uint64_t, IoError> unix_time_ms_now(const Clock& clock) {
  const auto since = clock.now_system().time_since_epoch();
  // A negative count would become a huge unsigned time in the cast below.
  if (since.count() < 0) {
    return Err(IoError::custom(IoErrorKind::Other, "system clock is before the Unix epoch"));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(ms);
}

// Owns the active file and its status; public methods that touch changing state lock `mutex_`, and
// the private ones expect it to be held. The clock is kept by reference and must outlive the
// writer.
class AppLogWriter {
 public:
  AppLogWriter(const Clock& clock, LogFileFaults faults, AppLogLimits limits)
      : clock_(clock), faults_(std::move(faults)), limits_(limits) {}

  const Clock& clock() const { return clock_; }

  struct Archive {
    std::filesystem::path path;
    std::uint64_t size;
    std::uint64_t last_write_ms;
  };

  // One opening attempt of a folder; on success the writer uses it.
  Result<void, IoError> prepare_folder(const std::filesystem::path& folder, std::uint64_t now) {
    // A folder that was never resolved (no data folder and no temporary
    // folder) must not become the working directory.
    if (!folder.is_absolute()) {
      return Err(IoError::custom(IoErrorKind::InvalidInput, "the log folder is not an absolute path"));
    }
    const std::filesystem::path active = folder / kActiveName;
    // The order matters: a stale active file is archived first, so that pruning counts it as an
    // archive, and the size is read last, when the file that will be appended to is settled.
    if (auto r = log_files::create_folder(faults_, folder); !r) return r;
    if (auto r = archive_stale(folder, active, now); !r) return r;
    if (auto r = prune(folder, now); !r) return r;
    auto existing = VOXMERIN_TRY(log_files::metadata_if_present(faults_, active));
    const std::uint64_t size = existing ? existing->size : 0;
    auto fd = log_files::open_append(faults_, active);
    if (!fd) return Err(fd.error());
    // The members change only after each step has succeeded, so a failed attempt leaves the
    // previous ones as they were.
    fd_ = std::move(*fd);
    folder_ = folder;
    active_ = active;
    file_day_ = now / kDayMs;
    file_size_ = size;
    return Ok{};
  }

  void open(const std::filesystem::path& primary, const std::optional<std::filesystem::path>& fallback) {
    std::lock_guard lock(mutex_);
    struct Attempt {
      const std::filesystem::path* folder;
      LogSink sink;
    };
    std::vector<Attempt> attempts;
    // When both folders are the same, it is tried once and reported as Temp.
    if (!fallback || !same_path(primary, *fallback)) attempts.push_back({&primary, LogSink::Primary});
    if (fallback) attempts.push_back({&*fallback, LogSink::Temp});
    for (const Attempt& attempt : attempts) {
      // Set before the attempt, because record_log_failure copies the sink and path into its
      // entry.
      status_.sink = attempt.sink;
      status_.path = *attempt.folder / kActiveName;
      auto now = unix_time_ms_now(clock_);
      Result<void, IoError> r = now ? prepare_folder(*attempt.folder, *now) : Result<void, IoError>(Err(now.error()));
      if (r) {
        // The fallback is kept only while the primary folder is in use. A log opened in the
        // temporary folder has nowhere further to move.
        if (attempt.sink == LogSink::Primary) fallback_ = fallback;
        capture_ = true;
        return;
      }
      record_log_failure(status_, "initialize", r.error());
    }
    // Both attempts failed, or the clock gave no valid time; the recorded failures still name the
    // folders.
    status_.sink = LogSink::Memory;
    status_.path.reset();
  }

  Result<void, IoError> write(std::uint64_t timestamp_ms, const std::string& line) {
    std::lock_guard lock(mutex_);
    auto r = append(timestamp_ms, line);
    // Only lines that reached the file are captured, so the line that triggers a move is not
    // written twice. A line that would pass the cap is skipped, though a shorter later one may
    // still fit.
    if (r && capture_ && captured_bytes_ + line.size() <= limits_.capture_cap) {
      captured_.push_back(line);
      captured_bytes_ += line.size();
    }
    return r;
  }

  LogStatus snapshot() {
    std::lock_guard lock(mutex_);
    return status_;
  }

  // Stops adding lines but keeps those already captured, so a later move to the fallback folder
  // still replays them.
  void end_capture() {
    std::lock_guard lock(mutex_);
    capture_ = false;
  }

  // Takes no lock, so it can be asked by code that may already be running under the mutex.
  bool locked_by_this_thread() const { return mutex_.held_by_this_thread(); }

  void watch_losses(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    loss_listener_ = std::move(listener);
  }

  // The listener, once after each write that lost the log's file.
  std::function<void()> take_loss() {
    std::lock_guard lock(mutex_);
    // A loss that happens before a listener is set stays pending. The listener is returned rather
    // than called here, because it may use the log and would need the mutex again.
    if (!loss_unreported_ || !loss_listener_) return {};
    loss_unreported_ = false;
    return loss_listener_;
  }

 private:
  // Appends a line and handles the loss of the file. It calls itself for the replay and the new
  // line, but `fallback_` is empty by then, so a second failure ends in Memory instead of another
  // move.
  Result<void, IoError> append(std::uint64_t now, const std::string& line) {
    if (status_.sink == LogSink::Memory) {
      return Err(IoError::custom(IoErrorKind::Other, "file logging is unavailable"));
    }
    auto r = append_to_file(now, line);
    if (r) return r;
    IoError error = std::move(r).error();
    // Recorded while the status still names the file that failed.
    record_log_failure(status_, "append", error);
    loss_unreported_ = true;
    fd_.reset();
    std::optional<std::filesystem::path> fallback = std::move(fallback_);
    fallback_.reset();
    if (!fallback) {
      status_.sink = LogSink::Memory;
      status_.path.reset();
      status_.written = false;
      return Err(std::move(error));
    }
    status_.sink = LogSink::Temp;
    status_.path = *fallback / kActiveName;
    status_.written = false;
    // If the fallback cannot be opened either, the caller gets the original write error; this one
    // is kept in the status.
    if (auto prepared = prepare_folder(*fallback, now); !prepared) {
      record_log_failure(status_, "initialize", prepared.error());
      status_.sink = LogSink::Memory;
      status_.path.reset();
      return Err(std::move(error));
    }
    // The lines are moved out first, so the replay does not iterate over a member that is being
    // changed. They go through append, not write, and so are not captured again.
    std::vector<std::string> replay = std::move(captured_);
    captured_.clear();
    captured_bytes_ = 0;
    for (const std::string& kept : replay) {
      if (auto replayed = append(now, kept); !replayed) return replayed;
    }
    return append(now, line);
  }

  Result<void, IoError> append_to_file(std::uint64_t now, const std::string& line) {
    const std::uint64_t today = now / kDayMs;
    // The day comes from the record's timestamp, and any difference rotates, a step back included.
    // The old `file_day_` names the archive, and it advances only after the rotation succeeded. An
    // empty file takes even an oversized line, since rotating it would gain nothing. With a limit
    // of 1000, a file of 900 takes a line of 100 but rotates for 101.
    if (today != file_day_) {
      if (auto r = rotate(file_day_, now); !r) return r;
      file_day_ = today;
    } else if (file_size_ != 0 && saturating_add(file_size_, line.size()) > limits_.file_size) {
      if (auto r = rotate(today, now); !r) return r;
    }
    if (!fd_) return Err(IoError::custom(IoErrorKind::Other, "active log file is closed"));
    if (auto r = log_files::write_all(faults_, fd_.get(), active_, line); !r) return r;
    file_size_ = saturating_add(file_size_, line.size());
    status_.written = true;
    return Ok{};
  }

  Result<void, IoError> rotate(std::uint64_t day, std::uint64_t now) {
    // Closed before the move, so nothing more is written to the archived file. If a later step
    // fails, the descriptor stays empty.
    fd_.reset();
    if (auto r = archive(folder_, active_, day); !r) return r;
    if (auto r = prune(folder_, now); !r) return r;
    auto fd = VOXMERIN_TRY(log_files::open_append(faults_, active_));
    fd_ = std::move(fd);
    file_size_ = 0;
    return Ok{};
  }

  Result<void, IoError> archive(const std::filesystem::path& folder, const std::filesystem::path& active,
                                std::uint64_t day) {
    auto present = VOXMERIN_TRY(log_files::metadata_if_present(faults_, active));
    if (!present) return Ok{};
    const FileFacts* facts = &*present;
    // An empty file is deleted instead of using up an archive number.
    if (facts->size == 0) return log_files::remove_file(faults_, active);
    for (unsigned n = 1; n <= 999; ++n) {
      const std::filesystem::path target = folder / app_log_archive_name(static_cast<std::int64_t>(day), n);
      // Links are not followed, so a dangling link also counts as a taken name. With 001 and 002
      // present, the file moves to 003.
      if (log_files::metadata(faults_, target, false)) continue;
      auto moved = log_files::rename_no_replace(faults_, active, target);
      if (moved) return Ok{};
      // Another process took the name between the look and the move.
      if (moved.error().kind == IoErrorKind::AlreadyExists) continue;
      return moved;
    }
    return Err(IoError::custom(IoErrorKind::AlreadyExists, "too many log archives for one day"));
  }

  Result<void, IoError> archive_stale(const std::filesystem::path& folder, const std::filesystem::path& active,
                                      std::uint64_t now) {
    auto present = VOXMERIN_TRY(log_files::metadata_if_present(faults_, active));
    if (!present) return Ok{};
    const FileFacts* facts = &*present;
    if (facts->size == 0) return Ok{};
    const std::uint64_t today = now / kDayMs;
    // Without a usable write time the file counts as today's, so only its size can make it stale.
    const std::uint64_t written_day =
        facts->last_write_ms ? static_cast<std::uint64_t>(*facts->last_write_ms) / kDayMs : today;
    // A file of exactly the limit stays active. A stale one is archived under the day it was last
    // written, not under today.
    if (facts->size <= limits_.file_size && written_day == today) return Ok{};
    return archive(folder, active, written_day);
  }

  Result<std::vector<Archive>, IoError> list_archives(const std::filesystem::path& folder) {
    auto names = VOXMERIN_TRY(log_files::list_names(faults_, folder));
    std::vector<Archive> archives;
    for (const std::string& name : names) {
      auto facts = log_files::metadata(faults_, folder / name, false);
      if (!facts) return Err(facts.error());
      // The active name must be excluded explicitly, because voxmerin.jsonl also passes the prefix
      // and suffix test below.
      if (!facts->regular || name == kActiveName) continue;
      if (!name.starts_with("voxmerin.") || !name.ends_with(".jsonl")) continue;
      // A missing write time becomes 0, which makes the archive older than any cutoff above 0.
      archives.push_back(Archive{folder / name, facts->size,
                                 facts->last_write_ms ? static_cast<std::uint64_t>(*facts->last_write_ms) : 0});
    }
    return archives;
  }

  Result<void, IoError> prune(const std::filesystem::path& folder, std::uint64_t now) {
    const std::uint64_t keep_ms = limits_.retention_days * kDayMs;
    // When the retention span reaches back past 1970 the cutoff is 0, and nothing is deleted for
    // its age.
    const std::uint64_t cutoff = now > keep_ms ? now - keep_ms : 0;
    auto archives = list_archives(folder);
    if (!archives) return Err(archives.error());
    for (const Archive& a : *archives) {
      if (a.last_write_ms < cutoff) {
        if (auto r = log_files::remove_file(faults_, a.path); !r) return r;
      }
    }
    auto active = VOXMERIN_TRY(log_files::metadata_if_present(faults_, folder / kActiveName));
    std::uint64_t total = active ? active->size : 0;
    // Listed again, so the total leaves out what was just deleted. The active file counts towards
    // the total but is not itself removed.
    archives = list_archives(folder);
    if (!archives) return Err(archives.error());
    std::vector<LogArchiveEntry> entries;
    for (const Archive& a : *archives) {
      entries.push_back(LogArchiveEntry{a.path, a.size, a.last_write_ms});
      total = saturating_add(total, a.size);
    }
    sort_log_archive_entries(entries);
    for (const LogArchiveEntry& e : entries) {
      // Deletes in sorted order only until the total fits: with a limit of 100 and archives of 60,
      // 50 and 40 and no active file, removing the first leaves 90 and stops.
      if (total <= limits_.folder_total) break;
      if (auto r = log_files::remove_file(faults_, e.path); !r) return r;
      total = total > e.size ? total - e.size : 0;
    }
    return Ok{};
  }

  const Clock& clock_;
  LogFileFaults faults_;
  AppLogLimits limits_;
  OwnedMutex mutex_;
  UniqueFd fd_;
  std::filesystem::path folder_;
  std::filesystem::path active_;
  LogStatus status_;
  std::vector<std::string> captured_;
  std::uint64_t captured_bytes_ = 0;
  bool capture_ = false;
  std::optional<std::filesystem::path> fallback_;
  std::function<void()> loss_listener_;
  bool loss_unreported_ = false;
  std::uint64_t file_day_ = 0;
  std::uint64_t file_size_ = 0;
};

AppLogHandle open_app_log(const std::filesystem::path& primary_folder,
                          const std::optional<std::filesystem::path>& fallback_folder, AppLogSession session,
                          AppLogOptions options) {
  const Clock& clock = options.clock ? *options.clock : system_clock();
  auto writer = std::make_shared<AppLogWriter>(clock, std::move(options.faults), options.limits);
  writer->open(primary_folder, fallback_folder);
  return AppLogHandle{std::move(writer), std::make_shared<const AppLogSession>(std::move(session))};
}

Result<void, IoError> write_app_log_record(const AppLogHandle& log, std::uint64_t timestamp_ms, AppLogLevel level,
                                           std::string_view event, std::string_view message,
                                           const std::optional<LogFields>& fields) {
  const std::string line = build_app_log_line(timestamp_ms, level, event, message, *log.session, fields);
  auto written = log.writer->write(timestamp_ms, line);
  // Called after write has released the mutex, and also when the write itself succeeded by moving
  // to the fallback folder.
  if (auto told = log.writer->take_loss()) told();
  return written;
}

Result<std::uint64_t, IoError> app_log_time_ms_now(const AppLogHandle& log) {
  return unix_time_ms_now(log.writer->clock());
}

Result<void, IoError> log_info_event(const AppLogHandle& log, std::string_view event, std::string_view message) {
  auto now = VOXMERIN_TRY(app_log_time_ms_now(log));
  return write_app_log_record(log, now, AppLogLevel::info, event, message);
}

LogStatus app_log_state_snapshot(const AppLogHandle& log) { return log.writer->snapshot(); }

void watch_app_log_losses(const AppLogHandle& log, std::function<void()> listener) {
  log.writer->watch_losses(std::move(listener));
}

void end_app_log_capture(const AppLogHandle& log) { log.writer->end_capture(); }

bool app_log_locked_by_this_thread(const AppLogHandle& log) { return log.writer->locked_by_this_thread(); }

}  // namespace voxmerin
