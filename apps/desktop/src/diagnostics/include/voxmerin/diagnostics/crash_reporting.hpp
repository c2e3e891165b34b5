#pragma once

// Error reporting: the client set-up, the shaping every report passes before
// it leaves the process, and the captures that return the report's event id.
//
//   MonitoringSetup setup = init_crash_reporting("ru.voxmerin.desktop");
//   if (setup.message) log "sentry_init_disabled" with it;
//   keep setup.guard for the life of the process;
//   std::optional<std::string> id = capture_diagnostic_event(diagnostic, ReportLevel::error);
//
// Reporting is off unless SENTRY_DSN names a project
// ("<scheme>://<public key>@<host>[:port]/<project>"). Reports are sent by a
// background thread; `flush_crash_reports` waits for them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"
#include "voxmerin/diagnostic_model/diagnostic.hpp"
#include "voxmerin/diagnostics/crash_event.hpp"
#include "voxmerin/json/value.hpp"

namespace voxmerin {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string secret_key;  // usually empty
  std::string host;        // with ":port" when given
  std::string path;        // "" or "/prefix"
  std::string project_id;
  // "<scheme>://<host><path>/api/<project>/store/"
  std::string store_url() const;
};
Result<Dsn, std::string> parse_dsn(std::string_view text);

// Settings read from the environment with the built-in fallbacks.
struct ReportingSettings {
  std::string display_version;
  std::string build_number;
  std::string release;
  std::string environment;
  std::string dsn;
};
ReportingSettings resolve_reporting_settings(const std::function<std::optional<std::string>(const char*)>& getenv);

class CrashClient;

// Keeps the client running; the client stops (after sending what is queued,
// for at most two seconds) when the last guard goes.
class CrashClientGuard {
 public:
  explicit CrashClientGuard(std::shared_ptr<CrashClient> client);
  ~CrashClientGuard();
  CrashClientGuard(const CrashClientGuard&) = delete;
  CrashClientGuard& operator=(const CrashClientGuard&) = delete;

 private:
  std::shared_ptr<CrashClient> client_;
};

struct MonitoringSetup {
  std::optional<std::string> message;
  std::optional<std::string> identity;
  std::shared_ptr<CrashClientGuard> guard;
};

struct CrashReportingOptions {
  std::function<std::optional<std::string>(const char*)> getenv;  // the process environment when empty
  // The local data folder that holds the identity folder; by default
  // $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
  std::function<std::optional<std::filesystem::path>()> local_data;
};

MonitoringSetup init_crash_reporting(std::string_view identifier, CrashReportingOptions options = {});

// Sets the scope tags of every later report: runtime, surface,
// display_version and build_number.
void set_monitoring_context(std::string_view display_version, std::string_view build_number);

// Waits until queued reports are sent or the deadline passes; true when
// nothing is left.
bool flush_crash_reports(std::chrono::milliseconds timeout);

// ---- building and shaping ----

// 1 to 64 characters of ASCII letters, digits, '-', '.' and '_'.
bool is_valid_diagnostic_token(std::string_view text);
// The part after the last '/' or '\', "<path>" when nothing is left, at most
// 128 characters.
std::string report_path_name(std::string_view path);
// Keeps the first 128 frames and strips file paths, source lines and local
// variables from each.
void sanitize_stack_trace(StackTrace& trace);

// A report of a diagnostic: message and `event` tag the operation, the
// diagnostic's value in the extra data.
CrashEvent diagnostic_to_crash_event(const Diagnostic& diagnostic, ReportLevel level);
// The before-send step: keeps the anonymous identity and the diagnostic,
// removes everything else that could tell who or where the user is.
CrashEvent prepare_crash_event(CrashEvent event, const std::optional<std::string>& identity);

// The diagnostic of a failure known only by its text: the causes recognised
// in it, or the one cause its whole text gives (an empty text gives an
// `unknown` cause lost at the string reporting boundary).
Diagnostic message_diagnostic(std::string_view operation, std::string_view message,
                              std::source_location where = std::source_location::current());

// ---- capture ----

// Each returns the 36-character event id, or none when nothing was sent
// (reporting off, a capture already running on this thread, a failure).
std::optional<std::string> capture_diagnostic_event(const Diagnostic& diagnostic, ReportLevel level);
std::optional<std::string> capture_message_event(std::string_view operation, ReportLevel level);
std::optional<std::string> capture_fatal_message_event(std::string_view operation);
std::optional<std::string> capture_panic_event(std::string_view payload_text, const std::source_location& location);

}  // namespace voxmerin
