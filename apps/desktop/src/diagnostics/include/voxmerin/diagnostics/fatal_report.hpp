#pragma once

// Fatal errors: the panic hook of the start-up diagnostics, the one fatal
// report per kind (start-up failure before the ready event, runtime failure
// after it), the in-memory start-up report, and the failure report text the
// native error dialog shows.
//
//   install_startup_panic_hook(diagnostics);           // right after the reporting set-up
//   auto built = guard_app_build_phase(*diagnostics, "shell_build", [&] { return build_shell(); });
//
// The dialog itself belongs to the application core; until it registers
// itself with set_native_error_dialog_presenter, reports go to stderr.

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostic_model/describe.hpp"
#include "voxmerin/diagnostic_model/startup_facts.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostics/panic.hpp"
#include "voxmerin/diagnostics/startup_diagnostics.hpp"

namespace voxmerin {

enum class FatalKind { startup, runtime };

// Shows the native error dialog: title, report text, details (may be empty).
using NativeErrorDialogPresenter =
    std::function<void(std::string_view title, std::string_view report, std::string_view details)>;
void set_native_error_dialog_presenter(NativeErrorDialogPresenter presenter);
void show_native_error_dialog(std::string_view title, std::string_view report, std::string_view details);

// Installs the hook that holds the diagnostics and the hook installed before.
void install_startup_panic_hook(SharedStartupDiagnostics diagnostics);
void handle_startup_panic(StartupDiagnostics& d, const PanicInfo& info, const PanicHook* previous);

void report_fatal_error(StartupDiagnostics& d, std::string_view event, FatalKind kind,
                        std::optional<std::string> event_id);
void report_fatal_panic_once(StartupDiagnostics& d, std::string_view phase);
void report_startup_fatal_once(StartupDiagnostics& d, std::string_view event, std::optional<std::string> event_id);

std::string build_startup_memory_report(StartupDiagnostics& d);

// Fills the start-up context of `diagnostic` (when it carries one) with the
// log states, system facts and log root, and keeps a copy with its failure
// text for the fatal report.
void attach_startup_context(StartupDiagnostics& d, Diagnostic& diagnostic, std::string_view text);
// Captures a fatal start failure: keeps its diagnostic for the fatal report
// and sends it at level fatal; returns the event id.
std::optional<std::string> capture_startup_failure(StartupDiagnostics& d, std::string_view operation,
                                                   const AnyError& error,
                                                   std::source_location where = std::source_location::current());
// The same under the name of the step that failed fatally ("setup" when none).
std::optional<std::string> capture_startup_failure_shared(StartupDiagnostics& d, const AnyError& error,
                                                          std::source_location where = std::source_location::current());

// The first `limit` failures of a log in their serialised form.
std::vector<LogFailure> collect_log_failure_facts(const std::vector<LogFailureEntry>& failures, std::size_t limit);
LogState log_state_facts(const LogStatus& status);
template <class Int>
std::vector<std::string> format_numbers_as_strings(std::span<const Int> numbers) {
  std::vector<std::string> out;
  for (Int n : numbers) out.push_back(std::to_string(n));
  return out;
}

// The failure report: message, recovery, operation code, the diagnostic's
// stage, causes and context records, the event id of an unexpected error,
// the HTTP status and details; lines joined by line feeds.
std::string format_startup_failure_report(const AppError& error,
                                          std::optional<std::uint16_t> http_status = std::nullopt,
                                          std::optional<std::string_view> details = std::nullopt);

// Runs a start-up phase; a panic inside is logged as the phase's failure
// (with a line on stderr), reported once as a start-up failure, and then
// passed on unchanged.
template <class Work>
auto guard_phase(StartupDiagnostics& d, std::string_view phase, Work&& work) -> decltype(work()) {
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    const std::string text = panic_payload_text(std::current_exception());
    log_startup_phase_failed_text(d, phase, text, true);
    report_fatal_panic_once(d, phase);
    throw;
  }
}
template <class Work>
auto guard_context_prepare_phase(StartupDiagnostics& d, std::string_view phase, Work&& work) {
  return guard_phase(d, phase, std::forward<Work>(work));
}
template <class Work>
auto guard_app_build_phase(StartupDiagnostics& d, std::string_view phase, Work&& work) {
  return guard_phase(d, phase, std::forward<Work>(work));
}
template <class Work>
auto guard_event_loop_phase(StartupDiagnostics& d, std::string_view phase, Work&& work) {
  return guard_phase(d, phase, std::forward<Work>(work));
}

}  // namespace voxmerin
