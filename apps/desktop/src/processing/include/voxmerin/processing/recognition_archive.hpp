#pragma once

// The recognition archive: with `recognitionArchiveEnabled` on, every
// dictation leaves a folder under "<data folder>/recognition-archive" (the
// folder of the data file; folders 0700, files 0600) named
// after its start time ("2026-03-05 14-07-09", then " (2)" … " (9999)"),
// holding `audio.wav` (32-bit float, written before recognition) and
// `session.log` (both texts, times, microphone, audio and speech-detection
// figures, status, error; written after the job). Failures never stop the
// job: they come back as texts, which the job reports.
//
//   auto opened = open_recognition_archive(root, job.started_clock.file_time, job.audio);
//   ... recognise ...
//   if (opened) (void)write_session_log(*opened, record);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/audio_input/spill.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/json/enums.hpp"
#include "voxmerin/model_runner/live_recognition.hpp"

namespace voxmerin::processing {

inline constexpr std::string_view kRecognitionArchiveFolder = "recognition-archive";

enum class ArchiveStage { directory, audio, log };
std::string_view archive_stage_name(ArchiveStage stage);
// "recognition archive <stage> stage failed: <reason>"
std::string archive_failure_text(ArchiveStage stage, std::string_view reason);

enum class ArchiveStatus { recognized, empty_result, no_audio, recognition_error, cancelled };
std::string_view archive_status_word(ArchiveStatus status);

struct ArchiveFolder {
  std::string name;
  std::filesystem::path path;
};

struct OpenedArchive {
  ArchiveFolder folder;
  std::uint64_t sample_count = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channel_count = 0;
  // Texts of the audio stage (already in the "recognition archive audio
  // stage failed: …" form).
  std::vector<std::string> audio_failures;
};

// What session.log shows besides the folder and the audio facts.
struct ArchiveRecord {
  std::string raw_text;
  std::string final_text;
  std::string start_display_time;
  std::uint64_t start_unix_ms = 0;
  std::string end_display_time;
  std::uint64_t end_unix_ms = 0;
  std::optional<std::string> microphone;
  HotkeyMode hotkey_mode = HotkeyMode::Hold;
  std::uint64_t hold_duration_ms = 0;
  std::uint64_t captured_audio_duration_ms = 0;  // for the start loss
  std::optional<std::uint64_t> recognition_duration_ms;
  // The segmentation report; absent when recognition did not run.
  std::optional<model_runner::LiveRecognitionOutcome> segmentation;
  ArchiveStatus status = ArchiveStatus::recognized;
  std::optional<std::string> error;
};

// Creates the root and the first free folder of `base_name` (exclusively).
Result<ArchiveFolder, std::string> choose_archive_folder(const std::filesystem::path& root, std::string_view base_name);

// The folder, and `audio.wav` when the audio has samples; a failure of the
// folder is the result's error, failures of the audio are in the archive.
Result<OpenedArchive, std::string> open_recognition_archive(const std::filesystem::path& root,
                                                            std::string_view base_name, const RecordedAudio& audio);

// The text of session.log.
std::string session_log_text(const OpenedArchive& archive, const ArchiveRecord& record);
// Writes session.log into the folder, replacing one that is there.
Result<void, std::string> write_session_log(const OpenedArchive& archive, const ArchiveRecord& record);

}  // namespace voxmerin::processing
