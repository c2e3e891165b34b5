#pragma once

// The application log `voxmerin.jsonl`: one compact JSON object per line,
// written by every subsystem through one shared writer.
//
//   AppLogHandle log = open_app_log(primary_folder, fallback_folder, {session_id, version});
//   log_info_event(log, "model_runner_started", "pid=4242");
//   write_app_log_record(log, ts, AppLogLevel::Error, "x_failed", text,
//                        log_fields_from_3_pairs({"a", 1}, {"b", "two"}, {"c", true}));
//
// The writer rotates the file into voxmerin.YYYY-MM-DD.NNN.jsonl when the UTC
// day changes or the file would pass 10 MiB, deletes archives older than 7
// days and holds the folder within 50 MiB. When the primary folder fails it
// moves once to the fallback folder and replays the lines it kept since
// start-up; when that fails too it only records why (memory mode). Failures
// never reach the callers' control flow: they are kept in the log's state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/common/io_error.hpp"
#include "voxmerin/diagnostics/log_files.hpp"
#include "voxmerin/json/value.hpp"
#include "voxmerin/diagnostic_model/contexts.hpp"

namespace voxmerin {

// One failure of a log, as kept in memory.
struct LogFailureEntry {
  LogSink sink = LogSink::Primary;
  std::string stage;  // "initialize", "append" (application log); "reset", "append" (startup.log)
  std::optional<std::int32_t> os_code;
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<std::filesystem::path> path;  // the file in use at that moment
  std::string text;                           // the error as displayed, "... (os error N)"
  bool operator==(const LogFailureEntry&) const = default;
};

// The status of one log: its first two failures, the file in use (none once
// no file is in use), whether a line reached that file, and the sink.
struct LogStatus {
  std::vector<LogFailureEntry> failures;
  std::optional<std::filesystem::path> path;
  bool written = false;
  LogSink sink = LogSink::Primary;
  bool operator==(const LogStatus&) const = default;
};

// Appends a failure when fewer than two are recorded; later ones are dropped.
void record_log_failure(LogStatus& status, std::string_view stage, const IoError& error);

enum class AppLogLevel { info, warning, error };
std::string_view app_log_level_name(AppLogLevel level);  // "info", "warning", "error"

// The `fields` of a record: keys in ascending byte order.
using LogFields = json::Object;
using LogField = std::pair<std::string, json::Value>;
LogFields log_fields_from_3_pairs(LogField a, LogField b, LogField c);
LogFields log_fields_from_4_pairs(LogField a, LogField b, LogField c, LogField d);
LogFields log_fields_from_7_pairs(LogField a, LogField b, LogField c, LogField d, LogField e, LogField f, LogField g);

// The values stamped on every record of one run.
struct AppLogSession {
  std::string session_id;
  std::string app_version;
};

struct AppLogLimits {
  std::uint64_t file_size = 10'485'760;
  std::uint64_t retention_days = 7;
  std::uint64_t folder_total = 52'428'800;
  std::uint64_t capture_cap = 1'048'576;
};

struct AppLogOptions {
  const Clock* clock = nullptr;  // the system clock when null
  LogFileFaults faults;          // test seam
  AppLogLimits limits;
};

class AppLogWriter;

// A handle: the shared writer and the shared session values. Copies are
// cheap and all write to the same file under the same lock.
struct AppLogHandle {
  std::shared_ptr<AppLogWriter> writer;
  std::shared_ptr<const AppLogSession> session;
};

// Never fails: when neither folder can be used the handle is in memory mode.
// Without a fallback folder (no usable temporary folder) a failing primary
// folder goes straight to memory mode.
AppLogHandle open_app_log(const std::filesystem::path& primary_folder,
                          const std::optional<std::filesystem::path>& fallback_folder, AppLogSession session,
                          AppLogOptions options = {});

// Writes one record. Callers may ignore the result: a failure is already in
// the log's state.
Result<void, IoError> write_app_log_record(const AppLogHandle& log, std::uint64_t timestamp_ms, AppLogLevel level,
                                           std::string_view event, std::string_view message,
                                           const std::optional<LogFields>& fields = std::nullopt);

// An "info" record without fields, stamped with the log's clock.
Result<void, IoError> log_info_event(const AppLogHandle& log, std::string_view event, std::string_view message);

// Milliseconds since 1970-01-01 UTC, or an error before 1970 or on overflow.
Result<std::uint64_t, IoError> unix_time_ms_now(const Clock& clock = system_clock());
// The same, read from the log's own clock.
Result<std::uint64_t, IoError> app_log_time_ms_now(const AppLogHandle& log);

LogStatus app_log_state_snapshot(const AppLogHandle& log);
// After a write that failed and moved the log to its fallback folder or to
// memory, `listener` is called on the writing thread, outside the log's lock
// (so it may write to this log). One listener; a later call replaces it.
void watch_app_log_losses(const AppLogHandle& log, std::function<void()> listener);
// Stops keeping copies of written lines for a later fallback replay.
void end_app_log_capture(const AppLogHandle& log);

// The line of one record, line feed included (exposed for tests).
std::string build_app_log_line(std::uint64_t timestamp_ms, AppLogLevel level, std::string_view event,
                               std::string_view message, const AppLogSession& session,
                               const std::optional<LogFields>& fields);

// "voxmerin.2026-01-31.003.jsonl" for day 20484 and number 3.
std::string app_log_archive_name(std::int64_t day, unsigned number);
// "2026-01-31" for day 20484 (days since 1970-01-01, proleptic Gregorian).
std::string utc_date_text(std::int64_t day);

// True when the calling thread holds the writer's lock (the panic hook then
// leaves this log alone instead of waiting for itself).
bool app_log_locked_by_this_thread(const AppLogHandle& log);

}  // namespace voxmerin
