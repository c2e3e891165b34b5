/*
 * Turns panics and failed start-up steps into log lines, captured events and an error dialog with
 * a Russian report. A failed step goes through capture_startup_failure, which stores its
 * diagnostic, and report_fatal_error later shows that stored copy, so the capture must come before
 * the report. A panic gets a diagnostic of its own instead. Claims on StartupDiagnostics decide
 * which caller may show the dialog. The report code asks whether the current thread already holds
 * a mutex before locking it, because a panic can be raised while that lock is held.
 */
#include "voxmerin/diagnostics/fatal_report.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "small_helpers.hpp"
#include "startup_internal.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/diagnostics/crash_event.hpp"
#include "voxmerin/diagnostics/crash_reporting.hpp"

namespace voxmerin {
namespace {

constexpr std::string_view kStartupTitle = "Voxmerin: ошибка запуска";
constexpr std::string_view kRuntimeTitle = "Voxmerin: непредвиденная ошибка";
constexpr std::string_view kRecovery = "Перезапустите Voxmerin. Если ошибка повторится, обратитесь в поддержку.";

// Null until a presenter is set, which sends the dialog text to stderr. A raw pointer is enough
// here because the presenters it points to are never freed.
std::atomic<const NativeErrorDialogPresenter*> g_presenter{nullptr};

void stderr_presenter(std::string_view title, std::string_view report, std::string_view details) {
  std::string text = fmt::format("{}\n{}\n", title, report);
  if (!details.empty()) text += fmt::format("\n{}\n", details);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string_view sink_name(LogSink sink) {
  switch (sink) {
    case LogSink::Primary: return "Primary";
    case LogSink::Temp: return "Temp";
    case LogSink::Memory: return "Memory";
  }
  // Reached only by a value outside the three enumerators.
  return "Memory";
}

// Writes one summary line and then one line for each failure, all prefixed with the log's name so
// that lines of two logs can share a report. A failure with OS code 13 ends in "Some(13)", one
// without a code in "None".
void append_log_lines(std::vector<std::string>& lines, std::string_view name, const LogStatus& status) {
  lines.push_back(fmt::format("{}: {}; запись подтверждена: {}", name,
                              status.path ? repair_utf8(status.path->native()) : "Не удалось сохранить журнал",
                              status.written ? "true" : "false"));
  for (const LogFailureEntry& f : status.failures) {
    lines.push_back(fmt::format("{}: {}/{}; путь: {}; {}; код ОС: {}", name, sink_name(f.sink), f.stage,
                                f.path ? repair_utf8(f.path->native()) : "недоступен", io_error_kind_name(f.kind),
                                f.os_code ? fmt::format("Some({})", *f.os_code) : "None"));
  }
}

Diagnostic panic_diagnostic(std::source_location where = std::source_location::current()) {
  // The diagnostic says only that the payload is hidden. The payload text itself travels
  // separately, through capture_panic_event and the start-up log line that handle_startup_panic
  // writes.
  Diagnostic d = new_diagnostic("panic", {Cause::panic_payload_hidden()}, where);
  d.stack_origin = StackOrigin::Panic;
  return d;
}

// The cast keeps the bit pattern of a negative code: -2147467259 prints as 0x80004005, where the
// signed value would print with a minus sign.
std::string hresult_text(std::int32_t code) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(code)); }

template <class E>
std::string dev(E value) {
  return json::enum_debug_name(value);
}

std::string optional_text(const std::optional<bool>& v) {
  return v ? fmt::format("Some({})", *v ? "true" : "false") : std::string("None");
}

std::string optional_text(const std::optional<std::int32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

template <class List>
std::string joined_numbers(const List& numbers) {
  std::string out;
  // The dot goes in only once there is text before it, so {6, 1, 0} gives "6.1.0" and an empty
  // list gives an empty string.
  for (const auto& n : numbers) out += (out.empty() ? "" : ".") + std::to_string(n);
  return out;
}

void append(std::vector<std::string>& lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
}

void startup_block(std::vector<std::string>& lines, const StartupContext& c) {
  lines.push_back("Результат запуска виджета: " + dev(c.outcome));
  // Shows the first three attempts at most, numbered from 1; later ones are left out of the
  // report.
  for (std::size_t i = 0; i < c.attempts.size() && i < 3; ++i) {
    const WidgetAttempt& a = c.attempts[i];
    lines.push_back(fmt::format("Попытка {} — {}: {}; этап: {}", i + 1,
                                a.mode == WidgetMode::Transparent ? "Прозрачный виджет" : "Непрозрачный виджет",
                                dev(a.result), dev(a.stage)));
    if (a.cleanup_issue) lines.push_back("Сбой при очистке: " + dev(*a.cleanup_issue));
    append(lines, collect_cause_descriptions(a.causes));
    lines.push_back(fmt::format("Захват причины: {}; обрезка: {}; очистка: {}", dev(a.capture),
                                a.truncated ? "true" : "false", dev(a.cleanup)));
    for (const std::string& line : collect_cause_descriptions(a.cleanup_causes)) {
      lines.push_back("Ошибка очистки: " + line);
    }
  }
  for (const auto& [name, state] :
       {std::pair{"startup.log", &c.startup_log}, std::pair{"voxmerin.jsonl", &c.jsonl_log}}) {
    // A log without a known state gets no line at all. The JSON log is in that position after
    // refresh_log_states could not read it.
    if (!*state) continue;
    lines.push_back(fmt::format("{}: {}; запись подтверждена: {}", name, dev((*state)->sink),
                                (*state)->written ? "true" : "false"));
    for (const LogFailure& f : (*state)->failures) {
      lines.push_back(fmt::format("{}: {}/{}; {}; код ОС: {}", name, dev(f.sink), dev(f.stage), dev(f.kind),
                                  optional_text(f.os_code)));
    }
  }
  for (const auto& [name, version] :
       {std::pair{"Windows", &c.windows_version}, std::pair{"Обнаруженный WebView2", &c.detected_webview_version}}) {
    // Without usable components the reason takes the place of the number, so the line still tells
    // why the version is unknown. An empty component list counts as unusable too.
    lines.push_back(fmt::format("{}: {}", name,
                                version->components && !version->components->empty()
                                    ? joined_numbers(*version->components)
                                    : dev(version->reason)));
    if (version->hresult) lines.push_back(fmt::format("{}: HRESULT={}", name, hresult_text(*version->hresult)));
  }
  lines.push_back("Сборка: " + joined_numbers(c.build));
  lines.push_back("Повышенные права: " + optional_text(c.elevated));
  if (c.elevation_hresult) lines.push_back("Проверка прав: HRESULT=" + hresult_text(*c.elevation_hresult));
  if (c.log_root) {
    lines.push_back(fmt::format("Каталог журналов: {}; отличается от окружения: {}", dev(c.log_root->source),
                                c.log_root->environment_differs ? "true" : "false"));
    if (c.log_root->known_folder_hresult) {
      lines.push_back("KnownFolder: HRESULT=" + hresult_text(*c.log_root->known_folder_hresult));
    }
  }
}

// json_names picks the spelling of the capture state: the attempts in notification_block pass
// false for the debug name, while the primary, cleanup and retry facts pass true for the JSON
// name.
void facts_lines(std::vector<std::string>& lines, const NotificationFailureFacts& f, bool json_names) {
  append(lines, collect_cause_descriptions(f.causes));
  if (f.runtime_capture) {
    lines.push_back(fmt::format("Runtime: {}; обрезано: {}",
                                json_names ? std::string(json::enum_name(*f.runtime_capture)) : dev(*f.runtime_capture),
                                f.runtime_truncated ? "true" : "false"));
  }
}

void notification_block(std::vector<std::string>& lines, const NotificationRecoveryContext& c) {
  lines.push_back(fmt::format("Восстановление уведомления: {}", json::enum_name(c.outcome)));
  for (std::size_t i = 0; i < c.attempts.size() && i < 3; ++i) {
    const NotificationAttempt& a = c.attempts[i];
    lines.push_back(
        fmt::format("Попытка {}: {}; {}; очистка: {}", i + 1, dev(a.mode), dev(a.result), dev(a.cleanup_state)));
    // The failure comes before the cleanup, and either may be absent. Both get the same heading,
    // so their order is what tells them apart when both are present.
    for (const auto* facts : {&a.failure, &a.cleanup}) {
      if (!*facts) continue;
      lines.push_back("Этап попытки: " + dev((*facts)->stage));
      facts_lines(lines, **facts, false);
    }
  }
  lines.push_back(fmt::format("Очистка окна: {}", json::enum_name(c.cleanup_state)));
  lines.push_back(fmt::format("Первичная ошибка: {}", json::enum_name(c.primary.stage)));
  facts_lines(lines, c.primary, true);
  // These follow-up facts are optional, unlike the primary error above, which is printed
  // unconditionally.
  for (const auto& [name, facts] : {std::pair{"Очистка окна", &c.cleanup}, std::pair{"Повторная попытка", &c.retry}}) {
    if (!*facts) continue;
    lines.push_back(fmt::format("{}: {}", name, json::enum_name((*facts)->stage)));
    facts_lines(lines, **facts, true);
  }
}

// The platform's own facts of a start-up context.
VersionState system_version_state() {
  VersionState state;
  utsname name{};
  if (::uname(&name) != 0) {
    state.reason = MetadataState::QueryFailed;
    return state;
  }
  // The numeric head of the kernel release ("6.1.0-18-amd64" -> 6.1.0).
  std::string_view release = name.release;
  // A release of only digits and dots yields npos, and substr then keeps the whole string. A
  // release that starts with a letter yields 0 and so an empty head for the parser.
  const auto end = release.find_first_not_of("0123456789.");
  state.components = parse_version_components(release.substr(0, end));
  state.reason = state.components ? MetadataState::Available : MetadataState::InvalidFormat;
  return state;
}

using diagnostics_detail::join_lines;
using diagnostics_detail::trim_ascii;

}  // namespace

void set_native_error_dialog_presenter(NativeErrorDialogPresenter presenter) {
  // Kept for the life of the process: the hook may read it on any thread.
  static std::mutex mutex;
  // Each presenter has its own allocation, so its address stays the same while the vector grows. A
  // thread that loaded an earlier pointer can go on calling through it after a replacement.
  static auto* kept = new std::vector<std::unique_ptr<NativeErrorDialogPresenter>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::make_unique<NativeErrorDialogPresenter>(std::move(presenter)));
  // The release store pairs with the acquire load in show_native_error_dialog, so a thread that
  // sees the pointer also sees a fully built presenter.
  g_presenter.store(kept->back().get(), std::memory_order_release);
}

void show_native_error_dialog(std::string_view title, std::string_view report, std::string_view details) {
  const NativeErrorDialogPresenter* presenter = g_presenter.load(std::memory_order_acquire);
  try {
    // A presenter that tests false is treated like a missing one, so setting an empty presenter
    // brings the stderr output back.
    if (presenter != nullptr && *presenter) {
      (*presenter)(title, report, details);
    } else {
      stderr_presenter(title, report, details);
    }
  } catch (...) {
    // A dialog failure never stops a fatal report.
  }
}

void install_startup_panic_hook(SharedStartupDiagnostics diagnostics) {
  // Has to be read before set_panic_hook replaces it. The closure keeps this pointer and
  // handle_startup_panic calls through it, so the old hook must stay valid as long as the new one
  // is installed.
  const PanicHook* previous = current_panic_hook();
  set_panic_hook([diagnostics = std::move(diagnostics), previous](const PanicInfo& info) {
    handle_startup_panic(*diagnostics, info, previous);
  });
}

// The order matters: the event is captured first so its id can go into the log line, the line is
// written and flushed before a dialog can block the thread, and the previous hook runs last. That
// hook is called even when another caller has already claimed the dialog.
void handle_startup_panic(StartupDiagnostics& d, const PanicInfo& info, const PanicHook* previous) {
  const std::string payload = info.payload.value_or("non-string panic payload");
  const std::optional<std::string> event_id = capture_panic_event(payload, info.location);
  const std::string identity = format_startup_identity_line(d);
  const std::string_view thread = current_thread_name();
  const std::string panic_text =
      fmt::format("payload={}; location={}:{}", payload, info.location.file_name(), info.location.line());
  StackTrace stack = capture_current_stack(1);
  symbolize_stack(stack);
  std::string message =
      fmt::format("{}; thread={}; panic={}; backtrace={}", identity,
                  thread.empty() ? std::string_view("unnamed") : thread, panic_text, format_stack_text(stack));
  if (event_id) message += "; sentry_event_id=" + *event_id;
  write_startup_event(d, AppLogLevel::error, "panic", message);
  flush_pending_startup_lines(d);
  // A panic after ready() counts as a runtime failure and takes the runtime claim, so a start-up
  // claim used earlier does not silence it. Losing the claim skips only the dialog, since the log
  // line is already written.
  const FatalKind kind = d.ready() ? FatalKind::runtime : FatalKind::startup;
  const bool claimed = kind == FatalKind::runtime ? d.claim_runtime_fatal() : d.claim_startup_fatal();
  if (claimed) report_fatal_error(d, "panic", kind, event_id);
  if (previous != nullptr && *previous) (*previous)(info);
}

// Shows the dialog without checking any claim, so the caller must have won one first, as the
// callers here do. The event name also selects the diagnostic: "panic" builds a new one, other
// names use the last stored failure.
void report_fatal_error(StartupDiagnostics& d, std::string_view event, FatalKind kind,
                        std::optional<std::string> event_id) {
  // Logged before the id is moved into the AppError below; afterwards event_id no longer holds a
  // usable value.
  if (event_id) {
    write_startup_event(d, AppLogLevel::info, "sentry_event_captured",
                        fmt::format("event={}; sentry_event_id={}", event, *event_id));
  }
  Diagnostic diagnostic;
  if (event == "panic") {
    diagnostic = panic_diagnostic();
  } else {
    auto& impl = StartupDiagnosticsAccess::impl(d);
    std::optional<Diagnostic> last;
    // Locking again on a thread that already owns the mutex could hang the report. In that case,
    // as when no failure was stored, a diagnostic made from the event name alone is used.
    if (!impl.last_failure_mutex.held_by_this_thread()) {
      std::lock_guard lock(impl.last_failure_mutex);
      last = impl.last_failure;
    }
    diagnostic = last ? std::move(*last) : message_diagnostic(event, "");
  }
  const std::string memory = build_startup_memory_report(d);
  const bool startup = kind == FatalKind::startup;
  AppError error = app_error_with_diagnostic(
      app_error_with_recovery(unexpected_app_error(startup ? "startup_fatal" : "runtime_fatal",
                                                   startup ? "Voxmerin не удалось запустить."
                                                           : "В работе Voxmerin произошла непредвиденная ошибка.",
                                                   std::move(event_id)),
                              kRecovery),
      std::move(diagnostic));
  // The memory report goes to the presenter as separate details and is not part of the formatted
  // failure text.
  show_native_error_dialog(startup ? kStartupTitle : kRuntimeTitle, format_startup_failure_report(error), memory);
}

void report_fatal_panic_once(StartupDiagnostics& d, std::string_view phase) {
  // ready() is tested first, so a call after start-up leaves the claim untouched. The event is
  // captured only after the claim is won, which means a losing call sends nothing.
  if (d.ready() || !d.claim_startup_fatal()) return;
  report_fatal_error(d, phase, FatalKind::startup, capture_fatal_message_event(phase));
}

// Takes an id the caller already has, such as the result of capture_startup_failure, where
// report_fatal_panic_once captures its own event.
void report_startup_fatal_once(StartupDiagnostics& d, std::string_view event, std::optional<std::string> event_id) {
  if (d.ready() || !d.claim_startup_fatal()) return;
  report_fatal_error(d, event, FatalKind::startup, std::move(event_id));
}

// Collects what can be read at this moment, leaving out a source whose lock this thread holds. The
// session id comes first and is present in every case.
std::string build_startup_memory_report(StartupDiagnostics& d) {
  auto& impl = StartupDiagnosticsAccess::impl(d);
  // A panic raised while this thread writes startup.log leaves that log out.
  const bool startup_log_readable = !impl.log_mutex.held_by_this_thread();
  std::vector<std::string> lines;
  lines.push_back("Session ID: " + d.session_id());
  // An empty status drops both the log's summary and the ring lines further down, because the sink
  // cannot be checked without it.
  const std::optional<LogStatus> startup_status =
      startup_log_readable ? std::optional<LogStatus>(startup_log_state_snapshot(d)) : std::nullopt;
  if (startup_status) append_log_lines(lines, "startup.log", *startup_status);
  if (const AppLogHandle* log = d.app_log()) {
    // A log held by this thread is skipped without a line, whereas a log that does not exist yet
    // is reported as not initialised.
    if (!app_log_locked_by_this_thread(*log)) append_log_lines(lines, "voxmerin.jsonl", app_log_state_snapshot(*log));
  } else {
    lines.push_back("voxmerin.jsonl: журнал не инициализирован");
  }
  if (!impl.record_mutex.held_by_this_thread()) {
    std::lock_guard lock(impl.record_mutex);
    // The second member is the text given to attach_startup_context; the diagnostic stored beside
    // it is not printed here.
    if (impl.latest_startup_record) lines.push_back(impl.latest_startup_record->second);
  }
  // The ring is copied only when the start-up log's sink is memory. With another sink the summary
  // line above gives the path, if there is one.
  if (startup_status && startup_status->sink == LogSink::Memory) {
    bool truncated = false;
    // Must run before the heading is formatted, since it sets the truncated flag that the heading
    // prints.
    std::vector<std::string> ring = d.ring_lines(&truncated);
    lines.push_back(fmt::format("Отчёт запуска из памяти; обрезка: {}", truncated ? "true" : "false"));
    lines.insert(lines.end(), ring.begin(), ring.end());
  }
  return join_lines(lines);
}

// Keeps the first failures up to limit and drops the rest. Stage text other than "append" or
// "reset" becomes Initialize, so a stage named "open" would be reported as Initialize as well.
std::vector<LogFailure> collect_log_failure_facts(const std::vector<LogFailureEntry>& failures, std::size_t limit) {
  std::vector<LogFailure> out;
  for (std::size_t i = 0; i < failures.size() && i < limit; ++i) {
    const LogFailureEntry& f = failures[i];
    const LogStage stage = f.stage == "append"  ? LogStage::Append
                           : f.stage == "reset" ? LogStage::Reset
                                                : LogStage::Initialize;
    out.push_back(LogFailure{f.sink, stage, f.os_code, io_kind_of(f.kind)});
  }
  return out;
}

LogState log_state_facts(const LogStatus& status) {
  // Two failures per log are kept: of three recorded ones, the third does not reach the context.
  return LogState{status.sink, status.written, collect_log_failure_facts(status.failures, 2)};
}

namespace {

// The two log states of a start-up context, read now.
void refresh_log_states(StartupDiagnostics& d, StartupContext& context) {
  context.startup_log = log_state_facts(startup_log_state_snapshot(d));
  const AppLogHandle* log = d.app_log();
  if (log != nullptr && !app_log_locked_by_this_thread(*log)) {
    context.jsonl_log = log_state_facts(app_log_state_snapshot(*log));
  } else {
    // Clears a state left from an earlier refresh, so the context does not present old facts as
    // current ones.
    context.jsonl_log.reset();
  }
}

}  // namespace

// Fills in the facts in the caller's own diagnostic and then stores a copy with its text, in that
// order, so the record holds the completed context. A diagnostic without a start-up context is
// stored as it is, replacing the previous record.
void attach_startup_context(StartupDiagnostics& d, Diagnostic& diagnostic, std::string_view text) {
  if (diagnostic.startup) {
    StartupContext& c = *diagnostic.startup;
    refresh_log_states(d, c);
    c.windows_version = system_version_state();
    c.detected_webview_version = d.webview_version();
    const ProcessElevation elevation = query_process_elevation();
    c.elevated = elevation.elevated;
    c.elevation_hresult = elevation.hresult;
    const LogRootInfo& root = d.log_root();
    c.log_root = LogRootResolution{root.source, root.known_folder_hresult, root.environment_differs};
  }
  auto& impl = StartupDiagnosticsAccess::impl(d);
  std::lock_guard lock(impl.record_mutex);
  impl.latest_startup_record = std::make_pair(diagnostic, std::string(text));
}

std::optional<std::string> capture_startup_failure(StartupDiagnostics& d, std::string_view operation,
                                                   const AnyError& error, std::source_location where) {
  Diagnostic diagnostic = diagnostic_from_error(operation, error, where);
  auto& impl = StartupDiagnosticsAccess::impl(d);
  // An error that brings no start-up context borrows the one from the latest record, so the report
  // can still list the widget attempts. The context already in the error takes precedence.
  if (!diagnostic.startup) {
    std::lock_guard lock(impl.record_mutex);
    if (impl.latest_startup_record && impl.latest_startup_record->first.startup) {
      diagnostic.startup = impl.latest_startup_record->first.startup;
    }
  }
  // A borrowed context carries the log states of an earlier moment, so they are read again. This
  // happens with neither record_mutex nor last_failure_mutex held by this function.
  if (diagnostic.startup) refresh_log_states(d, *diagnostic.startup);
  {
    std::lock_guard lock(impl.last_failure_mutex);
    // Stored before the capture and whatever its result, so report_fatal_error has the full
    // diagnostic even when no event id comes back.
    impl.last_failure = diagnostic;
  }
  return capture_diagnostic_event(diagnostic, ReportLevel::fatal);
}

std::optional<std::string> capture_startup_failure_shared(StartupDiagnostics& d, const AnyError& error,
                                                          std::source_location where) {
  // Names the operation after the step recorded as failed, or "setup" when none was recorded.
  return capture_startup_failure(d, d.failed_step().value_or("setup"), error, where);
}

// The lines run from general to specific: message, recovery advice, code, then diagnostic blocks.
// Optional parts that are absent leave no empty line behind from this function.
std::string format_startup_failure_report(const AppError& error, std::optional<std::uint16_t> http_status,
                                          std::optional<std::string_view> details) {
  std::vector<std::string> lines;
  lines.push_back(error.message);
  if (error.recovery) lines.push_back(*error.recovery);
  lines.push_back("Код операции: " + error.code);
  if (error.diagnostic) {
    const Diagnostic& d = *error.diagnostic;
    lines.push_back("Этап: " + d.operation);
    // Takes at most the first eight causes, so a chain of twelve loses its last four. The min also
    // keeps the end iterator within a shorter list.
    const CauseList first(d.causes.begin(),
                          d.causes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(d.causes.size(), 8)));
    append(lines, collect_cause_descriptions(first));
    if (d.startup) startup_block(lines, *d.startup);
    if (d.notification) notification_block(lines, *d.notification);
  }
  // The id is shown only for unexpected errors, and one that is blank after trimming is left out.
  if (error.kind == AppErrorKind::Unexpected && error.eventId) {
    const std::string id = trim_ascii(*error.eventId);
    if (!id.empty()) lines.push_back("ID события Sentry: " + id);
  }
  if (http_status) lines.push_back(fmt::format("HTTP: {}", *http_status));
  // Trimming serves only the blank test; the details are added with their own whitespace.
  if (details && !trim_ascii(*details).empty()) lines.emplace_back(*details);
  return join_lines(lines);
}

}  // namespace voxmerin
