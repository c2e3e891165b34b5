#pragma once

// The start-up diagnostics of one process run: its identity (session id,
// start time, executable), the plain-text start-up log `startup.log` with a
// fallback file and an in-memory ring of the last lines, the buffering of
// lines until the run decides to replace or append to the previous file, and
// the application log once it is attached.
//
//   auto diagnostics = create_startup_diagnostics("ru.voxmerin.desktop");
//   log_process_entry(*diagnostics);
//   log_startup_step_begin(*diagnostics, "early_process_settings");
//   ...
//   if (auto r = commit_startup_diagnostics(*diagnostics); !r) print(r.error());
//
// Line format: "[<ms since 1970>] session_id=<id> <event> <message>", line
// feeds and carriage returns of the message escaped as \n and \r.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/diagnostic_model/contexts.hpp"
#include "voxmerin/diagnostics/app_log.hpp"
#include "voxmerin/common/io_error.hpp"
#include "voxmerin/diagnostics/log_files.hpp"

namespace voxmerin {

enum class StartupLogMode { Buffering, PreBuildFailure, Committed };

struct LogRootInfo {
  LogRootSource source = LogRootSource::KnownFolder;
  std::optional<std::int32_t> known_folder_hresult;
  bool environment_differs = false;
};

// Where the platform's answers come from; every member has a default that
// asks the system.
struct StartupDiagnosticsOptions {
  const Clock* clock = nullptr;
  LogFileFaults faults;
  // Environment lookup (LOCALAPPDATA, XDG_DATA_HOME, HOME).
  std::function<std::optional<std::string>(const char*)> getenv;
  // The local data folder the system reports ($XDG_DATA_HOME, else
  // ~/.local/share); none when it cannot tell.
  std::function<std::optional<std::filesystem::path>()> known_local_data;
  // The per-user temporary folder; none when it is unusable.
  std::function<std::optional<std::filesystem::path>()> temp_folder;
  std::function<std::optional<std::filesystem::path>()> current_exe;
  // Standard error.
  std::function<void(std::string_view)> write_stderr;
  // The version of the installed web-view runtime, as the start-up context
  // records it; "unavailable" until the window layer provides the query.
  std::function<VersionState()> webview_version;
};

class StartupDiagnostics;
using SharedStartupDiagnostics = std::shared_ptr<StartupDiagnostics>;

// Never fails; creates no folder or file of the log.
SharedStartupDiagnostics create_startup_diagnostics(std::string identifier, StartupDiagnosticsOptions options = {});

// Builds one start-up line and keeps or writes it by the mode; write errors
// are absorbed into the log's status.
void record_startup_line(StartupDiagnostics& d, std::string_view event, std::string_view message);
// Empties the previous startup.log and writes the buffered lines.
Result<void, IoError> commit_startup_diagnostics(StartupDiagnostics& d);
// Appends the buffered lines to the existing file (a failure before the commit).
void flush_pending_startup_lines(StartupDiagnostics& d);
std::string format_startup_identity_line(const StartupDiagnostics& d);
LogStatus startup_log_state_snapshot(StartupDiagnostics& d);
// Attaches the application log once and writes "app_session_started". From
// then on, the first time either log is found off (in memory only) or moved
// to the temporary folder after a failure, one line says so and why, on
// standard error and as the event "logging_off" in whichever log can still
// be written.
void log_app_session_started(StartupDiagnostics& d, AppLogHandle log);

// ---- event writers ----

void log_process_entry(StartupDiagnostics& d);
void log_startup_step_begin(StartupDiagnostics& d, std::string_view step);
void log_startup_step_ok(StartupDiagnostics& d, std::string_view step);
void log_startup_step_failed(StartupDiagnostics& d, std::string_view step, std::string_view error_text, bool fatal);
void log_startup_phase_begin(StartupDiagnostics& d, std::string_view phase);
void log_startup_phase_ok(StartupDiagnostics& d, std::string_view phase);
void log_startup_phase_failed(StartupDiagnostics& d, std::string_view phase, std::string_view error_text, bool echo);
void log_startup_phase_failed_text(StartupDiagnostics& d, std::string_view phase, std::string_view text, bool echo);
void log_setup_begin(StartupDiagnostics& d);
void log_setup_ok(StartupDiagnostics& d);
void log_setup_failed(StartupDiagnostics& d, std::string_view error_text);
// "app_ready" to the application log only, once per process; marks the
// start-up as over and ends the application log's start-up capture.
void log_app_ready(StartupDiagnostics& d);
// One event to startup.log and, when attached, the application log.
void write_startup_event(StartupDiagnostics& d, AppLogLevel level, std::string_view event, std::string_view message);

// The escaped start-up line (exposed for tests).
std::string format_startup_line(std::uint64_t now_ms, std::string_view session_id, std::string_view event,
                                std::string_view message);

class StartupDiagnostics : public std::enable_shared_from_this<StartupDiagnostics> {
 public:
  StartupDiagnostics(std::string identifier, StartupDiagnosticsOptions options);
  ~StartupDiagnostics();

  const std::string& identifier() const { return identifier_; }
  const std::filesystem::path& startup_log_path() const { return startup_log_path_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& started_at_utc() const { return started_at_utc_; }
  const std::optional<std::filesystem::path>& current_exe() const { return current_exe_; }
  const std::optional<std::filesystem::path>& runtime_root() const { return runtime_root_; }
  MonotonicTime session_start() const { return session_start_; }
  std::uint64_t session_start_ms() const { return session_start_ms_; }
  const LogRootInfo& log_root() const { return log_root_; }
  // The folders the application log opens in: the folder of startup.log,
  // and the logs folder of the per-user temporary folder (none when that
  // folder is unusable).
  std::filesystem::path app_log_folder() const { return startup_log_path_.parent_path(); }
  const std::optional<std::filesystem::path>& app_log_fallback_folder() const { return temp_logs_folder_; }
  const Clock& clock() const { return clock_; }
  VersionState webview_version() const {
    return options_.webview_version ? options_.webview_version() : VersionState{};
  }
  StartupLogMode mode();
  // The attached application log, or null.
  const AppLogHandle* app_log() const { return app_log_.load(std::memory_order_acquire); }
  std::optional<std::string> failed_step();
  bool ready() const { return ready_.load(); }
  // Claims the one fatal report of its kind; true for the first caller.
  bool claim_startup_fatal() { return !startup_fatal_reported_.exchange(true); }
  bool claim_runtime_fatal() { return !runtime_fatal_reported_.exchange(true); }
  // The ring of the last lines, oldest first, and whether it dropped or cut one.
  std::vector<std::string> ring_lines(bool* truncated = nullptr);
  void write_stderr(std::string_view text) const;

 private:
  friend void record_startup_line(StartupDiagnostics&, std::string_view, std::string_view);
  friend Result<void, IoError> commit_startup_diagnostics(StartupDiagnostics&);
  friend void flush_pending_startup_lines(StartupDiagnostics&);
  friend LogStatus startup_log_state_snapshot(StartupDiagnostics&);
  friend void log_app_session_started(StartupDiagnostics&, AppLogHandle);
  friend void log_startup_step_failed(StartupDiagnostics&, std::string_view, std::string_view, bool);
  friend void log_app_ready(StartupDiagnostics&);
  friend void write_startup_event(StartupDiagnostics&, AppLogLevel, std::string_view, std::string_view);
  friend void tell_when_logging_is_off(StartupDiagnostics&);
  friend class StartupDiagnosticsAccess;

  enum class WriteMode { Reset, Append };
  Result<void, IoError> append_lines(WriteMode mode, const std::vector<std::string>& lines);
  Result<void, IoError> write_file(WriteMode mode, const std::filesystem::path& path,
                                   const std::vector<std::string>& lines);
  bool locks_held_by_this_thread() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string identifier_;
  StartupDiagnosticsOptions options_;
  const Clock& clock_;
  std::filesystem::path startup_log_path_;
  std::string session_id_;
  std::string started_at_utc_;
  std::optional<std::filesystem::path> current_exe_;
  std::optional<std::filesystem::path> runtime_root_;
  MonotonicTime session_start_;
  std::uint64_t session_start_ms_ = 0;
  LogRootInfo log_root_;
  std::optional<std::filesystem::path> temp_logs_folder_;
  std::atomic<AppLogHandle*> app_log_{nullptr};
  std::atomic<bool> ready_{false};
  std::atomic<bool> startup_fatal_reported_{false};
  std::atomic<bool> runtime_fatal_reported_{false};
  std::atomic<bool> logging_off_told_{false};
};

// Pushes `line` cut to its first 4096 characters, dropping the oldest of 256;
// true when a line was dropped or this one was cut.
bool push_capped_line(std::deque<std::string>& list, std::string_view line);

// 2026-01-31T08:05:09.042Z for the milliseconds since 1970.
std::string format_utc_millis(std::uint64_t ms);

}  // namespace voxmerin
