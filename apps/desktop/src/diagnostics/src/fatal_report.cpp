#include "voxmerin/diagnostics/fatal_report.hpp"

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
  return "Memory";
}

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

DiagnosticValue panic_diagnostic(std::source_location where = std::source_location::current()) {
  DiagnosticValue d = message_diagnostic_value("panic", "", where);
  d.set("causes", json::Array{json::Object{{"category", "panic_payload_hidden"}}});
  d.set("stack_origin", "panic");
  return d;
}

using diagnostics_detail::join_lines;
using diagnostics_detail::trim_ascii;

}  // namespace

void set_native_error_dialog_presenter(NativeErrorDialogPresenter presenter) {
  // Kept for the life of the process: the hook may read it on any thread.
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<NativeErrorDialogPresenter>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::make_unique<NativeErrorDialogPresenter>(std::move(presenter)));
  g_presenter.store(kept->back().get(), std::memory_order_release);
}

void show_native_error_dialog(std::string_view title, std::string_view report, std::string_view details) {
  const NativeErrorDialogPresenter* presenter = g_presenter.load(std::memory_order_acquire);
  try {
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
  const PanicHook* previous = current_panic_hook();
  set_panic_hook([diagnostics = std::move(diagnostics), previous](const PanicInfo& info) {
    handle_startup_panic(*diagnostics, info, previous);
  });
}

void handle_startup_panic(StartupDiagnostics& d, const PanicInfo& info, const PanicHook* previous) {
  const std::string payload = info.payload.value_or("non-string panic payload");
  const std::optional<std::string> event_id = capture_panic_event(payload, info.location);
  const std::string identity = format_startup_identity_line(d);
  const std::string_view thread = current_thread_name();
  const std::string panic_text =
      fmt::format("payload={}; location={}:{}", payload, info.location.file_name(), info.location.line());
  StackTrace stack = capture_current_stack(1);
  symbolize_stack(stack);
  std::string message = fmt::format("{}; thread={}; panic={}; backtrace={}", identity,
                                    thread.empty() ? std::string_view("unnamed") : thread, panic_text,
                                    format_stack_text(stack));
  if (event_id) message += "; sentry_event_id=" + *event_id;
  write_startup_event(d, AppLogLevel::error, "panic", message);
  flush_pending_startup_lines(d);
  const FatalKind kind = d.ready() ? FatalKind::runtime : FatalKind::startup;
  const bool claimed = kind == FatalKind::runtime ? d.claim_runtime_fatal() : d.claim_startup_fatal();
  if (claimed) report_fatal_error(d, "panic", kind, event_id);
  if (previous != nullptr && *previous) (*previous)(info);
}

void report_fatal_error(StartupDiagnostics& d, std::string_view event, FatalKind kind,
                        std::optional<std::string> event_id) {
  if (event_id) {
    write_startup_event(d, AppLogLevel::info, "sentry_event_captured",
                        fmt::format("event={}; sentry_event_id={}", event, *event_id));
  }
  DiagnosticValue diagnostic;
  if (event == "panic") {
    diagnostic = panic_diagnostic();
  } else {
    auto& impl = StartupDiagnosticsAccess::impl(d);
    std::optional<DiagnosticValue> last;
    if (!impl.last_failure_mutex.held_by_this_thread()) {
      std::lock_guard lock(impl.last_failure_mutex);
      last = impl.last_failure;
    }
    diagnostic = last ? std::move(*last) : message_diagnostic_value(event, "");
  }
  const std::string memory = build_startup_memory_report(d);
  const bool startup = kind == FatalKind::startup;
  AppError error = app_error_with_diagnostic(
      app_error_with_recovery(
          unexpected_app_error(startup ? "startup_fatal" : "runtime_fatal",
                               startup ? "Voxmerin не удалось запустить."
                                       : "В работе Voxmerin произошла непредвиденная ошибка.",
                               std::move(event_id)),
          kRecovery),
      std::move(diagnostic));
  show_native_error_dialog(startup ? kStartupTitle : kRuntimeTitle, format_startup_failure_report(error), memory);
}

void report_fatal_panic_once(StartupDiagnostics& d, std::string_view phase) {
  if (d.ready() || !d.claim_startup_fatal()) return;
  report_fatal_error(d, phase, FatalKind::startup, capture_fatal_message_event(phase));
}

void report_startup_fatal_once(StartupDiagnostics& d, std::string_view event, std::optional<std::string> event_id) {
  if (d.ready() || !d.claim_startup_fatal()) return;
  report_fatal_error(d, event, FatalKind::startup, std::move(event_id));
}

std::string build_startup_memory_report(StartupDiagnostics& d) {
  std::vector<std::string> lines;
  lines.push_back("Session ID: " + d.session_id());
  append_log_lines(lines, "startup.log", startup_log_state_snapshot(d));
  if (const AppLogHandle* log = d.app_log()) {
    if (!app_log_locked_by_this_thread(*log)) append_log_lines(lines, "voxmerin.jsonl", app_log_state_snapshot(*log));
  } else {
    lines.push_back("voxmerin.jsonl: журнал не инициализирован");
  }
  auto& impl = StartupDiagnosticsAccess::impl(d);
  if (!impl.record_mutex.held_by_this_thread()) {
    std::lock_guard lock(impl.record_mutex);
    if (impl.latest_startup_record) lines.push_back(impl.latest_startup_record->second);
  }
  if (startup_log_state_snapshot(d).sink == LogSink::Memory) {
    bool truncated = false;
    std::vector<std::string> ring = d.ring_lines(&truncated);
    lines.push_back(fmt::format("Отчёт запуска из памяти; обрезка: {}", truncated ? "true" : "false"));
    lines.insert(lines.end(), ring.begin(), ring.end());
  }
  return join_lines(lines);
}

void attach_startup_context(StartupDiagnostics& d, const DiagnosticValue& diagnostic, std::string_view text) {
  auto& impl = StartupDiagnosticsAccess::impl(d);
  std::lock_guard lock(impl.record_mutex);
  impl.latest_startup_record = std::make_pair(diagnostic, std::string(text));
}

std::optional<std::string> capture_startup_failure(StartupDiagnostics& d, std::string_view operation,
                                                   std::string_view error_text) {
  DiagnosticValue diagnostic = message_diagnostic_value(operation, error_text);
  {
    auto& impl = StartupDiagnosticsAccess::impl(d);
    std::lock_guard lock(impl.last_failure_mutex);
    impl.last_failure = diagnostic;
  }
  return capture_diagnostic_value(diagnostic, ReportLevel::fatal);
}

std::optional<std::string> capture_startup_failure_shared(StartupDiagnostics& d, std::string_view error_text) {
  return capture_startup_failure(d, d.failed_step().value_or("setup"), error_text);
}

std::string format_code_or_unavailable(std::optional<std::int32_t> code) {
  return code ? std::to_string(*code) : std::string("недоступен");
}

std::string format_startup_failure_report(const AppError& error, std::optional<std::uint16_t> http_status,
                                          std::optional<std::string_view> details) {
  std::vector<std::string> lines;
  lines.push_back(error.message);
  if (error.recovery) lines.push_back(*error.recovery);
  lines.push_back("Код операции: " + error.code);
  if (error.diagnostic) {
    if (const json::Value* op = error.diagnostic->find("operation"); op && op->is_string()) {
      lines.push_back("Этап: " + op->as_string());
    }
  }
  if (error.kind == AppErrorKind::Unexpected && error.event_id) {
    const std::string id = trim_ascii(*error.event_id);
    if (!id.empty()) lines.push_back("ID события Sentry: " + id);
  }
  if (http_status) lines.push_back(fmt::format("HTTP: {}", *http_status));
  if (details && !trim_ascii(*details).empty()) lines.emplace_back(*details);
  return join_lines(lines);
}

}  // namespace voxmerin
