/*
 * Runs the start-up steps with their begin and closing records, and holds checks and message
 * choices for them. run_startup_steps passes each step to run_startup_step, which writes the begin
 * record, does the work and closes it, until an outcome carries an error or an exit code. The
 * checks cover the runtime files and the web views' data folders, which are tested by really
 * writing to them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "startup_steps.hpp"
#include "wiring.hpp"
#include "voxmerin/common/private_folder.hpp"
#include "voxmerin/common/shared_helpers.hpp"
#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/common/uuid.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/diagnostics/app_error.hpp"

namespace voxmerin::app_core {

StepError StepError::of(const IoError& error) {
  StepError e;
  e.text = error.display();
  e.error.emplace(error);
  return e;
}

StepError StepError::admin(const AdminRestartError& error) {
  StepError e;
  e.text = admin_restart_error_text(error);
  e.error.emplace(error);
  return e;
}

// Paths are relative to the folder given to validate_runtime_layout_in; a file added here becomes
// required at that check.
std::vector<std::string> runtime_layout_files() {
  return {"voxmerin-model-runner",     "models/gigaam/encoder.onnx", "models/gigaam/decoder.onnx",
          "models/gigaam/joiner.onnx", "models/gigaam/tokens.txt",   "models/gigaam/silero_vad.onnx",
          "libonnxruntime.so",         "libsherpa-onnx-c-api.so"};
}

// Nothing returned means the layout is complete. Otherwise all missing entries go into one text:
// entries a and b give "portable runtime files are missing: a, b".
std::optional<std::string> validate_runtime_layout_in(const std::filesystem::path& folder) {
  const std::vector<std::string> files = runtime_layout_files();
  const std::vector<std::string> missing = collect_runtime_layout_entries(folder, std::span<const std::string>(files));
  if (missing.empty()) return std::nullopt;
  std::string text = "portable runtime files are missing: ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i) text += ", ";
    text += missing[i];
  }
  return text;
}

// ---- web-view data folders --------------------------------------------------------------

Result<void, IoError> ensure_writable_directory(const std::filesystem::path& folder) {
  // The web views keep the pages' storage here: only the user may enter.
  if (auto made = create_private_folders(folder); !made) return Err(IoError::from_errno(made.error()));
  // Opening the listing tests the right to read the folder, which the write probe below would not
  // show.
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return Err(IoError::from_errno(errno));
  ::closedir(listing);
  auto uuid = Uuid::new_v4();
  if (!uuid) return Err(IoError::custom(IoErrorKind::Other, uuid.error()));
  // A fresh UUID in the name keeps two checks of the same folder at the same time from meeting on
  // one file.
  const std::filesystem::path probe = folder / (".voxmerin-write-check-" + uuid->to_string());
  // O_EXCL makes an existing name an error, so the probe never truncates or later removes a file
  // it did not create; a symbolic link at that name is refused as well.
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Err(IoError::from_errno(errno));
  std::optional<IoError> first;
  // Creating an empty file can succeed on a full disk, so one byte is really written. An
  // interrupted write is tried again, and a write of 0 bytes counts as a failure.
  for (;;) {
    const ssize_t n = ::write(fd.get(), "1", 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    first =
        n < 0 ? IoError::from_errno(errno) : IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer");
    break;
  }
  // The probe is closed and removed even after a failed write. The first error wins: a failed
  // removal is reported only when the write went well.
  fd.reset();
  if (::unlink(probe.c_str()) != 0 && !first) first = IoError::from_errno(errno);
  if (first) return Err(std::move(*first));
  return Ok{};
}

// Brings the paths to one spelling and tests each folder once, stopping at the first failure. The
// comparison is by text only, so two links to the same folder are tested twice.
Result<void, IoError> check_webview_data_directories(std::vector<std::filesystem::path> candidates) {
  for (auto& c : candidates) c = c.lexically_normal();
  for (auto& c : candidates) {
    // "a/b/" and "a//b" are the folder "a/b".
    if (!c.has_filename() && c.has_parent_path() && c != c.root_path()) c = c.parent_path();
  }
  // std::unique drops only neighbouring duplicates, so the list has to be sorted first.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (const auto& folder : candidates) {
    if (auto r = ensure_writable_directory(folder); !r) return r;
    // The subfolder is created by this check if it is not there, and is tested on its own, as its
    // rights may differ from its parent's.
    if (auto r = ensure_writable_directory(folder / "EBWebView"); !r) return r;
  }
  return Ok{};
}

AppError webview_data_unavailable_error(const IoError& error) {
  return app_error_with_diagnostic(
      app_error_with_recovery(
          expected_app_error("webview_data_unavailable", "Voxmerin не удалось открыть каталог данных интерфейса."),
          "Проверьте права на чтение и запись в каталог данных приложения и свободное место на диске, затем "
          "запустите Voxmerin снова."),
      diagnostic_from_error("webview_data_directory", error));
}

// An unknown code falls through to the general message, so the user has a text for every code.
std::string model_runner_failure_message(std::string_view code) {
  if (code == "model_runner_exited" || code == "model_runner_status_failed") {
    return "Работа распознавания была неожиданно прервана.";
  }
  if (code == "model_runner_start_failed") return "Не удалось инициализировать распознавание.";
  if (code == "model_runner_restart_failed") return "Не удалось перезапустить распознавание.";
  return "Произошла ошибка в работе распознавания.";
}

// A report can meet several conditions and the order picks one: an expired preparation with
// FallbackWithoutRestore gives "clipboard_preparation_expired". Expiry counts only when there is a
// clipboard outcome.
std::optional<std::string_view> clipboard_report_operation(const ClipboardOutcomeReport& report) {
  if (report.prepared_content_expired && report.clipboard) return "clipboard_preparation_expired";
  if (report.clipboard == ClipboardOutcome::FallbackWithoutRestore) return "clipboard_snapshot_fallback";
  if (report.clipboard == ClipboardOutcome::SnapshotRecovered) return "clipboard_snapshot_recovered";
  if (report.restore_failed) return "clipboard_restore_failed";
  return std::nullopt;
}

// ---- the start-up steps ----------------------------------------------------------------

StepOutcome StepOutcome::ok(std::function<void()> then) {
  StepOutcome o;
  o.then = std::move(then);
  return o;
}

// Neither error nor exit_code is set, so ends() stays false and the next step runs.
StepOutcome StepOutcome::soft_failure(std::string text, std::function<void()> then) {
  StepOutcome o;
  o.failure = std::move(text);
  o.then = std::move(then);
  return o;
}

// The text goes into the failed record; the error is what makes ends() true and stops the
// start-up.
StepOutcome StepOutcome::fatal_failure(std::string text, StepError error) {
  StepOutcome o;
  o.failure = std::move(text);
  o.fatal = true;
  o.error = std::move(error);
  return o;
}

StepOutcome StepOutcome::unrecorded_failure(StepError error) {
  StepOutcome o;
  o.recorded = false;
  o.error = std::move(error);
  return o;
}

StepOutcome StepOutcome::exit(int code) {
  StepOutcome o;
  o.recorded = false;
  o.exit_code = code;
  return o;
}

// Writes no record and does not end the start-up. The begin record stays open until
// close_startup_step is called with the real outcome.
StepOutcome StepOutcome::open() {
  StepOutcome o;
  o.recorded = false;
  return o;
}

void begin_startup_step(StartupDiagnostics& d, StepRecord record, std::string_view name) {
  if (record == StepRecord::step) log_startup_step_begin(d, name);
  if (record == StepRecord::phase) log_startup_phase_begin(d, name);
}

// The failure text alone decides between the ok and the failed record. `record` must be the value
// given to begin_startup_step, or the pair of records will not match.
void close_startup_step(StartupDiagnostics& d, StepRecord record, std::string_view name, const StepOutcome& outcome) {
  if (outcome.recorded && record == StepRecord::step) {
    if (outcome.failure) {
      log_startup_step_failed(d, name, *outcome.failure, outcome.fatal);
    } else {
      log_startup_step_ok(d, name);
    }
  } else if (outcome.recorded && record == StepRecord::phase) {
    if (outcome.failure) {
      log_startup_phase_failed(d, name, *outcome.failure, outcome.fatal);
    } else {
      log_startup_phase_ok(d, name);
    }
  }
  // Runs after failures and for unrecorded outcomes too, and only after the record is written, so
  // what it logs comes later in the log.
  if (outcome.then) outcome.then();
}

StepOutcome run_startup_step(StartupDiagnostics& d, const StartupStep& step) {
  begin_startup_step(d, step.record, step.name);
  StepOutcome outcome = step.run();
  close_startup_step(d, step.record, step.name, outcome);
  return outcome;
}

StepOutcome run_startup_steps(StartupDiagnostics& d, std::span<const StartupStep> steps) {
  for (const StartupStep& step : steps) {
    StepOutcome outcome = run_startup_step(d, step);
    // Steps after this one are not run; the caller finds the error or exit code in the returned
    // outcome.
    if (outcome.ends()) return outcome;
  }
  return StepOutcome::ok();
}

}  // namespace voxmerin::app_core
