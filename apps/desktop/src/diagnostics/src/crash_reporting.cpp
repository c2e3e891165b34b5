/*
 * Sets reporting up from the environment, builds events from diagnostics, messages and panics, and
 * reduces an event to what may be sent. init_crash_reporting() parses the DSN, looks up the
 * installation identity, creates the client and installs it through a guard that uninstalls and
 * stops it on destruction. The capture functions build an event and pass it to the current client,
 * which calls back into prepare_crash_event() before queueing. The diagnostic stored under "extra"
 * is the link between the two halves: it goes in when the event is built, and the final message,
 * event tag and exceptions are rebuilt from it. With no client installed, captures return none.
 */
#include "voxmerin/diagnostics/crash_reporting.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "crash_client.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "small_helpers.hpp"
#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/common/version_info.hpp"
#include "voxmerin/diagnostics/monitoring_identity.hpp"
#include "voxmerin/json/codec.hpp"
#include "voxmerin/json/writer.hpp"

namespace voxmerin {
namespace {

constexpr std::size_t kMaxFrames = 128;
constexpr std::size_t kMaxReportCauses = 8;

using diagnostics_detail::process_getenv;

// A setting from the environment: set, valid UTF-8 and not blank; trimmed.
std::optional<std::string> env_setting(const std::function<std::optional<std::string>(const char*)>& getenv,
                                       const char* name) {
  auto v = getenv(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  std::string t = diagnostics_detail::trim_ascii(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// The built-in version's third number.
std::string build_number_of(const std::string& version) {
  const auto first = version.find('.');
  if (first == std::string::npos) return {};
  const auto second = version.find('.', first + 1);
  if (second == std::string::npos) return {};
  return version.substr(second + 1);
}

// Set while this thread is inside guarded_capture(), so a report raised by the capture code itself
// is dropped instead of recursing. Other threads have their own flag and can capture meanwhile.
thread_local bool t_capturing = false;

// Runs one capture under the per-thread re-entry guard.
template <class Build>
std::optional<std::string> guarded_capture(Build&& build) {
  if (t_capturing) return std::nullopt;
  t_capturing = true;
  std::optional<std::string> id;
  try {
    // The local shared_ptr keeps the client alive through the capture even if the guard uninstalls
    // it meanwhile. build() runs only when there is a client, so a disabled setup does not pay for
    // building an event.
    if (auto client = current_crash_client()) {
      CrashEvent event = build();
      auto uuid = client->capture(std::move(event));
      // new_event() leaves the id nil when no UUID could be made; such a report may be queued, but
      // the caller gets no id for it.
      if (uuid && *uuid != Uuid{}) id = uuid->to_string();
    }
  } catch (...) {
    // Exceptions end here so that a failure to report does not become a second failure in the code
    // that was reporting one; the flag below is cleared on this path too.
    id.reset();
  }
  t_capturing = false;
  return id;
}

CrashEvent new_event(ReportLevel level) {
  CrashEvent event;
  auto id = Uuid::new_v4();
  if (id) event.event_id = *id;
  event.level = level;
  // Milliseconds to fractional seconds: 1500 becomes 1.5.
  event.timestamp = static_cast<double>(unix_millis(system_clock().now_system())) / 1000.0;
  return event;
}

// The report's diagnostic, cleaned for sending, or none when the report has
// none or it does not read.
std::optional<Diagnostic> read_report_diagnostic(const json::Value& v) {
  std::optional<Diagnostic> d = deserialize_diagnostic(v);
  if (!d) return std::nullopt;
  // This text becomes the report's message, a tag and the exception type, so anything but a short
  // plain token is replaced.
  if (!is_valid_diagnostic_token(d->operation)) d->operation = "unknown";
  d->capture_file = report_path_name(d->capture_file);
  // Keeps the first eight in stored order. prepare_crash_event() emits causes in reverse, and the
  // stack goes to the first stored one, which this cut never removes.
  if (d->causes.size() > kMaxReportCauses) d->causes.resize(kMaxReportCauses);
  return d;
}

json::Value value_of(const Diagnostic& d) {
  auto v = diagnostic_to_json_value(d);
  // A diagnostic that can't be serialized gives a default value instead of an error, so building
  // the event still goes on.
  return v ? std::move(*v) : json::Value();
}

// Lets through digits and dots only, so "1.4.0" stays and "1.4.0-beta" loses its tag.
bool kept_tag_value(const std::string& value) {
  return value.size() <= 64 &&
         std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

// The path is empty or begins with a slash, so it joins the host directly: path "/a" and project
// id "7" end the URL in "/a/api/7/store/".
std::string Dsn::store_url() const { return fmt::format("{}://{}{}/api/{}/store/", scheme, host, path, project_id); }

Result<Dsn, std::string> parse_dsn(std::string_view text) {
  Dsn dsn;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return Err(std::string("missing scheme"));
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") return Err(std::string("unsupported scheme"));
  std::string_view rest = text.substr(scheme_end + 3);
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return Err(std::string("missing public key"));
  std::string_view keys = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  const auto colon = keys.find(':');
  // Without a colon the count is npos, which takes the whole text as the public key and leaves the
  // secret empty.
  dsn.public_key = std::string(keys.substr(0, colon));
  if (colon != std::string_view::npos) dsn.secret_key = std::string(keys.substr(colon + 1));
  if (dsn.public_key.empty()) return Err(std::string("missing public key"));
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return Err(std::string("missing project id"));
  dsn.host = std::string(rest.substr(0, slash));
  std::string_view path = rest.substr(slash);
  while (path.ends_with('/')) path.remove_suffix(1);
  // After the '@', "h/a/7/" gives host "h"; the trailing slash is trimmed, then the last part "7"
  // is the project id and "/a" the path. If only slashes followed the host, nothing is left,
  // rfind() returns npos, npos + 1 wraps to 0, and the empty project id is rejected below.
  const auto last = path.rfind('/');
  dsn.project_id = std::string(path.substr(last + 1));
  dsn.path = std::string(path.substr(0, last));
  if (dsn.host.empty() || dsn.project_id.empty()) return Err(std::string("missing host or project id"));
  // These parts are pasted unescaped into the request URL and the auth header line, where a space,
  // a line break or one of these marks would change the meaning of what follows.
  for (char c : dsn.host + dsn.project_id + dsn.path + dsn.public_key + dsn.secret_key) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#' || c == '@') {
      return Err(std::string("invalid character"));
    }
  }
  return dsn;
}

ReportingSettings resolve_reporting_settings(const std::function<std::optional<std::string>(const char*)>& getenv) {
  ReportingSettings s;
  const std::string built_in = diagnostics_detail::trim_ascii(build_version());
  s.display_version = env_setting(getenv, "VOXMERIN_DISPLAY_VERSION").value_or(built_in.empty() ? "0.1.0" : built_in);
  const std::string built_in_build = diagnostics_detail::trim_ascii(build_number_of(built_in));
  s.build_number = env_setting(getenv, "VOXMERIN_BUILD_NUMBER").value_or(built_in_build.empty() ? "0" : built_in_build);
  s.release = "voxmerin-desktop@" + built_in;
  s.environment = "production";
  s.dsn = env_setting(getenv, "SENTRY_DSN").value_or("");
  return s;
}

CrashClientGuard::CrashClientGuard(std::shared_ptr<CrashClient> client) : client_(std::move(client)) {
  set_current_crash_client(client_);
}

CrashClientGuard::~CrashClientGuard() {
  // Uninstalled before it is stopped, so that new captures no longer find a client that is
  // draining. The stop can take about four seconds: two to flush and two more to join.
  set_current_crash_client(nullptr);
  client_->stop(std::chrono::seconds(2));
}

MonitoringSetup init_crash_reporting(std::string_view identifier, CrashReportingOptions options) {
  if (!options.getenv) options.getenv = process_getenv;
  MonitoringSetup setup;
  try {
    const ReportingSettings settings = resolve_reporting_settings(options.getenv);
    // No DSN means reporting is simply off, so there is no message; a DSN that is set but
    // malformed does get one.
    if (settings.dsn.empty()) return setup;
    auto dsn = parse_dsn(settings.dsn);
    if (!dsn) {
      setup.message = "invalid SENTRY_DSN; monitoring disabled";
      return setup;
    }
    // A local_data callback replaces the environment lookup entirely, even when it returns none.
    // Without it the first variable holding an absolute path wins, and a relative or empty value
    // falls through to the next.
    std::optional<std::filesystem::path> local = options.local_data ? options.local_data() : std::nullopt;
    if (!options.local_data) {
      if (auto v = options.getenv("LOCALAPPDATA"); v && !v->empty() && (*v)[0] == '/') {
        local = *v;
      } else if (auto xdg = options.getenv("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
        local = *xdg;
      } else if (auto home = options.getenv("HOME"); home && !home->empty() && (*home)[0] == '/') {
        local = std::filesystem::path(*home) / ".local" / "share";
      }
    }
    std::optional<std::string> identity;
    if (local) {
      if (auto loaded = load_or_create_monitoring_identity(*local / identifier)) identity = *loaded;
    }
    // A missing identity does not stop the setup; reports go out without a user id.
    if (!identity) setup.message = "Sentry installation identity unavailable; events will have no installation count";
    CrashClientConfig config;
    config.dsn = std::move(*dsn);
    config.release = settings.release;
    config.environment = settings.environment;
    config.client_version = build_version();
    config.identity = identity;
    auto client = std::make_shared<CrashClient>(std::move(config));
    // The guard makes the client current, so it must exist before set_monitoring_context(), which
    // looks the client up and does nothing without one.
    setup.guard = std::make_shared<CrashClientGuard>(std::move(client));
    set_monitoring_context(settings.display_version, settings.build_number);
    setup.identity = std::move(identity);
  } catch (...) {
    // If the guard was already made, returning from here destroys the local `setup` and with it
    // the guard, which uninstalls and stops the client.
    return MonitoringSetup{"Sentry initialization failed; monitoring disabled", std::nullopt, nullptr};
  }
  return setup;
}

void set_monitoring_context(std::string_view display_version, std::string_view build_number) {
  auto client = current_crash_client();
  if (!client) return;
  client->set_scope_tag("runtime", "native");
  client->set_scope_tag("surface", "desktop");
  client->set_scope_tag("display_version", std::string(display_version));
  client->set_scope_tag("build_number", std::string(build_number));
}

bool flush_crash_reports(std::chrono::milliseconds timeout) {
  auto client = current_crash_client();
  // With no client there is nothing to wait for, which counts as flushed.
  return !client || client->flush(timeout);
}

bool is_valid_diagnostic_token(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::string report_path_name(std::string_view path) {
  // Accepts both separators whatever the platform: "/src/a.cpp" and "src\a.cpp" both give "a.cpp".
  // A path ending in a separator has no name and becomes "<path>", as does an empty one.
  const auto cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty()) return "<path>";
  // At most 128 characters (not bytes).
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // just before the 129th character starts and never splits one. A name of 130 two-byte
    // characters is cut to 256 bytes.
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80 && chars++ == 128) return std::string(name.substr(0, i));
  }
  return std::string(name);
}

void sanitize_stack_trace(StackTrace& trace) {
  if (trace.frames.size() > kMaxFrames) trace.frames.resize(kMaxFrames);
  for (StackFrame& f : trace.frames) {
    if (f.filename) f.filename = report_path_name(*f.filename);
    f.abs_path.reset();
    f.pre_context.clear();
    f.post_context.clear();
    f.context_line.reset();
    f.vars.reset();
  }
}

CrashEvent diagnostic_to_crash_event(const Diagnostic& diagnostic, ReportLevel level) {
  const std::string operation = is_valid_diagnostic_token(diagnostic.operation) ? diagnostic.operation : "unknown";
  CrashEvent event = new_event(level);
  event.message = operation;
  event.tags = {{"runtime", "native"}, {"surface", "desktop"}, {"event", operation}};
  // prepare_crash_event() reads this entry back and derives the final message, event tag and
  // exceptions from it; the message and event tag set above do not survive that step by
  // themselves.
  event.extra.emplace("diagnostic", value_of(diagnostic));
  return event;
}

CrashEvent prepare_crash_event(CrashEvent event, const std::optional<std::string>& identity) {
  std::optional<Diagnostic> diagnostic;
  // Has to be read before `extra` is cleared below; the parsed copy is the only part of it that
  // comes back.
  if (auto it = event.extra.find("diagnostic"); it != event.extra.end())
    diagnostic = read_report_diagnostic(it->second);
  event.user_id = identity;
  event.tags.erase("identity_kind");
  event.request.reset();
  event.server_name.reset();
  event.culprit.reset();
  event.transaction.reset();
  event.contexts.clear();
  event.extra.clear();
  event.breadcrumbs.clear();
  std::map<std::string, std::string> tags;
  // The tags are rebuilt from an allowed list: of the incoming ones only these two can carry over,
  // and the rest are set here from fixed values or the diagnostic.
  for (const char* key : {"build_number", "display_version"}) {
    if (auto it = event.tags.find(key); it != event.tags.end() && kept_tag_value(it->second))
      tags.emplace(key, it->second);
  }
  tags["runtime"] = "native";
  tags["surface"] = "desktop";
  if (identity) tags["identity_kind"] = "installation";
  event.tags = std::move(tags);
  event.message.reset();
  event.logger.reset();
  event.fingerprint = std::vector<std::string>{};
  event.modules.clear();
  for (ExceptionRecord& x : event.exceptions) {
    // An exception's own type and text may hold user data, so both are replaced; only a readable
    // diagnostic puts meaningful values back further down.
    x.type = "UnknownError";
    x.value = "[Filtered]";
    x.mechanism.reset();
    if (x.stacktrace) sanitize_stack_trace(*x.stacktrace);
    if (x.raw_stacktrace) sanitize_stack_trace(*x.raw_stacktrace);
  }
  if (event.stacktrace) sanitize_stack_trace(*event.stacktrace);
  for (ThreadRecord& t : event.threads) {
    t.name.reset();
    if (t.stacktrace) sanitize_stack_trace(*t.stacktrace);
    if (t.raw_stacktrace) sanitize_stack_trace(*t.raw_stacktrace);
  }
  for (DebugImage& m : event.debug_images) {
    if (m.name) m.name = report_path_name(*m.name);
    if (m.code_file) m.code_file = report_path_name(*m.code_file);
    if (m.debug_file) m.debug_file = report_path_name(*m.debug_file);
  }
  if (diagnostic) {
    event.tags["event"] = diagnostic->operation;
    event.message = diagnostic->operation;
    std::optional<StackTrace> stack;
    // Picks the first exception that has a stack, already cleaned above, because the exception
    // list is about to be replaced. The event's own stack is the fallback, and there may be
    // neither.
    for (const ExceptionRecord& x : event.exceptions) {
      if (x.stacktrace) {
        stack = x.stacktrace;
        break;
      }
    }
    if (!stack) stack = event.stacktrace;
    std::vector<ExceptionRecord> exceptions;
    // Causes [A, B, C] become exceptions [C, B, A], so the first cause comes last and receives the
    // stack. With no causes the list ends up empty.
    for (auto it = diagnostic->causes.rbegin(); it != diagnostic->causes.rend(); ++it) {
      ExceptionRecord record;
      record.type = diagnostic->operation;
      record.value = write_cause_json(*it);
      exceptions.push_back(std::move(record));
    }
    if (!exceptions.empty()) exceptions.back().stacktrace = std::move(stack);
    event.exceptions = std::move(exceptions);
    event.extra.emplace("diagnostic", value_of(*diagnostic));
  }
  return event;
}

std::optional<std::string> capture_diagnostic_event(const Diagnostic& diagnostic, ReportLevel level) {
  return guarded_capture([&] { return diagnostic_to_crash_event(diagnostic, level); });
}

Diagnostic message_diagnostic(std::string_view operation, std::string_view message, std::source_location where) {
  return diagnostic_from_message(operation, message, where);
}

std::optional<std::string> capture_message_event(std::string_view operation, ReportLevel level) {
  auto client = current_crash_client();
  if (!client) return std::nullopt;
  auto event = diagnostic_to_crash_event(message_diagnostic(operation, ""), level);
  auto id = client->capture(std::move(event));
  if (!id || *id == Uuid{}) return std::nullopt;
  return id->to_string();
}

std::optional<std::string> capture_fatal_message_event(std::string_view operation) {
  return guarded_capture(
      [&] { return diagnostic_to_crash_event(message_diagnostic(operation, ""), ReportLevel::fatal); });
}

std::optional<std::string> capture_panic_event(std::string_view payload_text, const std::source_location& location) {
  return guarded_capture([&] {
    CrashEvent event = new_event(ReportLevel::fatal);
    ExceptionRecord panic;
    panic.type = "panic";
    panic.value = std::string(payload_text);
    panic.mechanism = json::Object{{"type", "panic"}, {"handled", false}};
    // Skips two frames beyond capture_current_stack()'s own, which without inlining are this
    // lambda and guarded_capture(). As the event now has a stack, the client does not add a thread
    // record with another one.
    panic.stacktrace = capture_current_stack(2);
    event.exceptions.push_back(std::move(panic));
    event.tags = {{"runtime", "native"}, {"surface", "desktop"}, {"event", "panic"}};
    // The payload text above is filtered out before sending; the single cause given here produces
    // the exception that is sent, typed "panic" and carrying the stack captured above.
    Diagnostic diagnostic = new_diagnostic("panic", {Cause::unknown(LossBoundary::StringReportingBoundary)}, location);
    diagnostic.stack_origin = StackOrigin::Panic;
    diagnostic.capture_file = report_path_name(location.file_name());
    event.extra.emplace("diagnostic", value_of(diagnostic));
    return event;
  });
}

}  // namespace voxmerin
