/*
 * Gives startup steps, phases and setup their event names and messages, and sends them through
 * write_startup_event to both the startup log and the application log. The application log gets
 * them only once it is attached. log_app_ready stands apart: it writes to the application log
 * alone, once, and then ends that log's capture.
 */
#include <fmt/format.h>

#include <limits>

#include "startup_internal.hpp"
#include "voxmerin/diagnostics/startup_diagnostics.hpp"

namespace voxmerin {

// The startup line is recorded first and does not depend on the application log. The second record
// is skipped if this thread already holds that log or no timestamp can be had.
void write_startup_event(StartupDiagnostics& d, AppLogLevel level, std::string_view event, std::string_view message) {
  record_startup_line(d, event, message);
  const AppLogHandle* log = d.app_log();
  if (log == nullptr || app_log_locked_by_this_thread(*log)) return;
  auto now = app_log_time_ms_now(*log);
  if (!now) return;
  (void)write_app_log_record(*log, *now, level, event, message);
}

void log_process_entry(StartupDiagnostics& d) {
  write_startup_event(d, AppLogLevel::info, "process_entry", format_startup_identity_line(d));
}

void log_startup_step_begin(StartupDiagnostics& d, std::string_view step) {
  write_startup_event(d, AppLogLevel::info, "startup_step_begin", fmt::format("step={}", step));
}

void log_startup_step_ok(StartupDiagnostics& d, std::string_view step) {
  write_startup_event(d, AppLogLevel::info, "startup_step_ok", fmt::format("step={}", step));
}

void log_startup_step_failed(StartupDiagnostics& d, std::string_view step, std::string_view error_text, bool fatal) {
  if (fatal) {
    // Held just for the assignment, not during the writes below. A later fatal step replaces the
    // name.
    std::lock_guard lock(d.impl_->failed_step_mutex);
    d.impl_->failed_step = std::string(step);
  }
  const std::string message = fmt::format("step={}; {}; error={}", step, format_startup_identity_line(d), error_text);
  write_startup_event(d, AppLogLevel::error, "startup_step_failed", message);
  if (fatal) d.write_stderr(message + "\n");
}

void log_startup_phase_begin(StartupDiagnostics& d, std::string_view phase) {
  write_startup_event(d, AppLogLevel::info, fmt::format("{}_begin", phase), format_startup_identity_line(d));
}

void log_startup_phase_ok(StartupDiagnostics& d, std::string_view phase) {
  write_startup_event(d, AppLogLevel::info, fmt::format("{}_ok", phase), format_startup_identity_line(d));
}

// The event name is built from the phase: "window" would give "window_failed". With echo the same
// facts also go to standard error.
void log_startup_phase_failed_text(StartupDiagnostics& d, std::string_view phase, std::string_view text, bool echo) {
  const std::string identity = format_startup_identity_line(d);
  write_startup_event(d, AppLogLevel::error, fmt::format("{}_failed", phase),
                      fmt::format("{}; error={}", identity, text));
  if (echo) d.write_stderr(fmt::format("{}_failed: {}; error={}\n", phase, identity, text));
}

void log_startup_phase_failed(StartupDiagnostics& d, std::string_view phase, std::string_view error_text, bool echo) {
  log_startup_phase_failed_text(d, phase, error_text, echo);
}

void log_setup_begin(StartupDiagnostics& d) {
  write_startup_event(d, AppLogLevel::info, "setup_begin", format_startup_identity_line(d));
}

void log_setup_ok(StartupDiagnostics& d) {
  write_startup_event(d, AppLogLevel::info, "setup_ok", format_startup_identity_line(d));
}

void log_setup_failed(StartupDiagnostics& d, std::string_view error_text) {
  write_startup_event(d, AppLogLevel::error, "setup_failed",
                      fmt::format("{}; error={}", format_startup_identity_line(d), error_text));
}

// Only the first call counts, and it uses up the flag even with no application log attached, so
// log_app_session_started has to come first. The times are read on entry, before the other work.
void log_app_ready(StartupDiagnostics& d) {
  const auto timestamp = unix_time_ms_now(d.clock());
  const MonotonicTime now = d.clock().now_monotonic();
  bool expected = false;
  if (!d.ready_.compare_exchange_strong(expected, true)) return;
  const AppLogHandle* log = d.app_log();
  if (log == nullptr) return;
  std::uint64_t duration_ms = 0;
  // A clock that has not advanced gives 0; otherwise fractions are cut, so 1234.9 ms is logged as
  // 1234.
  if (now > d.session_start()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - d.session_start()).count();
    duration_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  if (timestamp) {
    LogFields fields;
    fields.emplace("startup_duration_ms", duration_ms);
    (void)write_app_log_record(*log, *timestamp, AppLogLevel::info, "app_ready", "application ready", fields);
  }
  // Reached even when the record was skipped for lack of a timestamp.
  end_app_log_capture(*log);
}

}  // namespace voxmerin
