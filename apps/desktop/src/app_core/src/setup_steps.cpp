#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "voxmerin/app_core/app.hpp"
#include "voxmerin/app_core/basic_runtimes.hpp"
#include "voxmerin/app_core/file_processing_wiring.hpp"
#include "voxmerin/app_core/model_runner_wiring.hpp"
#include "voxmerin/app_core/update_service.hpp"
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

std::vector<std::string> runtime_layout_files() {
  return {"voxmerin-model-runner",
          "models/gigaam/encoder.onnx",
          "models/gigaam/decoder.onnx",
          "models/gigaam/joiner.onnx",
          "models/gigaam/tokens.txt",
          "models/gigaam/silero_vad.onnx",
          "libonnxruntime.so",
          "libsherpa-onnx-c-api.so"};
}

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
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return Err(IoError::from_errno(errno));
  ::closedir(listing);
  auto uuid = Uuid::new_v4();
  if (!uuid) return Err(IoError::custom(IoErrorKind::Other, uuid.error()));
  const std::filesystem::path probe = folder / (".voxmerin-write-check-" + uuid->to_string());
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Err(IoError::from_errno(errno));
  std::optional<IoError> first;
  for (;;) {
    const ssize_t n = ::write(fd.get(), "1", 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    first = n < 0 ? IoError::from_errno(errno)
                  : IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer");
    break;
  }
  fd.reset();
  if (::unlink(probe.c_str()) != 0 && !first) first = IoError::from_errno(errno);
  if (first) return Err(std::move(*first));
  return Ok{};
}

Result<void, IoError> check_webview_data_directories(std::vector<std::filesystem::path> candidates) {
  for (auto& c : candidates) c = c.lexically_normal();
  for (auto& c : candidates) {
    // "a/b/" and "a//b" are the folder "a/b".
    if (!c.has_filename() && c.has_parent_path() && c != c.root_path()) c = c.parent_path();
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (const auto& folder : candidates) {
    if (auto r = ensure_writable_directory(folder); !r) return r;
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

std::string model_runner_failure_message(std::string_view code) {
  if (code == "model_runner_exited" || code == "model_runner_status_failed") {
    return "Работа распознавания была неожиданно прервана.";
  }
  if (code == "model_runner_start_failed") return "Не удалось инициализировать распознавание.";
  if (code == "model_runner_restart_failed") return "Не удалось перезапустить распознавание.";
  return "Произошла ошибка в работе распознавания.";
}

std::optional<std::string_view> clipboard_report_operation(const ClipboardOutcomeReport& report) {
  if (report.prepared_content_expired && report.clipboard) return "clipboard_preparation_expired";
  if (report.clipboard == ClipboardOutcome::FallbackWithoutRestore) return "clipboard_snapshot_fallback";
  if (report.clipboard == ClipboardOutcome::SnapshotRecovered) return "clipboard_snapshot_recovered";
  if (report.restore_failed) return "clipboard_restore_failed";
  return std::nullopt;
}

// ---- the least runtimes -------------------------------------------------------------------

AppFactories basic_app_factories() {
  AppFactories f;
  f.model_runner = start_app_model_runner_worker;
  f.processing_worker = [](App& app) {
    // Until recognition plugs in, a job is logged with what it carries and
    // counted as finished, so that the next dictation may begin.
    return make_basic_processing_worker([&app](std::uint64_t job_id, RecognitionJob job) {
      const std::uint64_t samples = std::visit(
          [](const auto& audio) -> std::uint64_t {
            if constexpr (requires { audio.samples; }) {
              return audio.samples.size();
            } else {
              return audio.sample_count;
            }
          },
          job.audio);
      LogFields fields;
      fields.emplace("job_id", json::Value(job_id));
      fields.emplace("recording_id", json::Value(job.recording_id));
      fields.emplace("samples", json::Value(samples));
      fields.emplace("duration_ms", json::Value(job.recording_duration_ms));
      if (const auto& core = app.core_services()) {
        core->log(AppLogLevel::info, "recognition_job_received", "job_id=" + std::to_string(job_id), fields);
      }
      if (auto state = app.app_state()) state->record_recording_job_finished(job_id);
    });
  };
  f.file_processing_worker = start_app_file_processing_worker;
  f.recording_runtime = [](App& app) {
    return make_basic_recording_runtime([&app]() -> std::optional<std::string> {
      auto store = app.data_store();
      return store ? desktop_data_store_settings(*store).microphoneId : std::nullopt;
    });
  };
  f.prepared_microphone = [](App&) { return std::shared_ptr<PreparedMicrophoneSlot>(); };
  f.update_service = make_app_update_service;
  f.updater_plugin = []() -> Result<void, std::string> { return Ok{}; };
  f.register_commands = [](App&, CommandDispatcher&) {};
  return f;
}

}  // namespace voxmerin::app_core
