#pragma once

// The result records of the file-transcription, history and microphone test
// commands (and of the events "desktop-files-changed" and
// "desktop-history-changed"). Written
// compact only: json::to_compact(snapshot).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "voxmerin/json/enum_traits.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/records/app_error.hpp"
#include "voxmerin/records/data_file.hpp"

namespace voxmerin {

#define VOXMERIN_FILE_TRANSCRIPTION_STATUS(X)                                  \
  X(Queued, "queued") X(Processing, "processing") X(Completed, "completed") \
  X(Error, "error") X(Cancelled, "cancelled")
VOXMERIN_JSON_ENUM(FileTranscriptionStatus, VOXMERIN_FILE_TRANSCRIPTION_STATUS);

#define VOXMERIN_DICTATION_STATE(X)                                               \
  X(Ready, "ready") X(Recording, "recording") X(Processing, "processing")      \
  X(NoMicrophone, "noMicrophone") X(PermissionDenied, "permissionDenied")      \
  X(HotkeyConflict, "hotkeyConflict") X(Error, "error")
VOXMERIN_JSON_ENUM(DictationState, VOXMERIN_DICTATION_STATE);

#define VOXMERIN_WIDGET_STATUS(X)                                              \
  X(Hidden, "hidden") X(Preparing, "preparing") X(Listening, "listening") \
  X(Recognizing, "recognizing") X(AiProcessing, "ai-processing")
VOXMERIN_JSON_ENUM(WidgetStatus, VOXMERIN_WIDGET_STATUS);

#define VOXMERIN_NOTIFICATION_WINDOW_STATUS(X) \
  X(Hidden, "hidden") X(Visible, "visible") X(Closing, "closing")
VOXMERIN_JSON_ENUM(NotificationWindowStatus, VOXMERIN_NOTIFICATION_WINDOW_STATUS);

#define VOXMERIN_NOTIFICATION_SEVERITY(X) X(Info, "info") X(Warning, "warning") X(Error, "error")
VOXMERIN_JSON_ENUM(NotificationSeverity, VOXMERIN_NOTIFICATION_SEVERITY);

struct SubtitleSegment {
  std::uint64_t startSample = 0;
  std::uint64_t endSample = 0;
  bool operator==(const SubtitleSegment&) const = default;
};

struct FileTranscriptionItem {
  std::string id;
  std::string path;
  std::string name;
  FileTranscriptionStatus status = FileTranscriptionStatus::Queued;
  float progress = 0.0f;  // percent; written null when not finite
  std::optional<std::uint64_t> startedAtMs;
  std::optional<std::uint64_t> finishedAtMs;
  std::string text;
  std::vector<SubtitleSegment> subtitleSegments;
  std::optional<AppError> error;
  std::uint64_t attempt = 0;
  bool operator==(const FileTranscriptionItem&) const = default;
};

struct FilesSnapshot {
  std::uint64_t revision = 0;
  std::vector<FileTranscriptionItem> items;
  bool operator==(const FilesSnapshot&) const = default;
};

struct HistoryResult {
  HistorySnapshot history;
  std::uint64_t importGeneration = 0;
  std::uint64_t historyRevision = 0;
  bool operator==(const HistoryResult&) const = default;
};

// The result of the settings page's microphone test.
struct MicrophoneTestResult {
  std::uint64_t durationMs = 3000;
  float signalLevel = 0.0f;
  std::string audioUrl;  // "data:audio/wav;base64,..."
  bool operator==(const MicrophoneTestResult&) const = default;
};

template <>
struct json::Record<SubtitleSegment> {
  using T = SubtitleSegment;
  static constexpr std::string_view name = "SubtitleSegment";
  static constexpr auto fields = std::tuple{json::required("startSample", &T::startSample),
                                            json::required("endSample", &T::endSample)};
};

template <>
struct json::Record<FileTranscriptionItem> {
  using T = FileTranscriptionItem;
  static constexpr std::string_view name = "FileTranscriptionItem";
  static constexpr auto fields =
      std::tuple{json::required("id", &T::id),
                 json::required("path", &T::path),
                 json::required("name", &T::name),
                 json::required("status", &T::status),
                 json::required("progress", &T::progress),
                 json::defaulted("startedAtMs", &T::startedAtMs),
                 json::defaulted("finishedAtMs", &T::finishedAtMs),
                 json::required("text", &T::text),
                 json::required("subtitleSegments", &T::subtitleSegments),
                 json::defaulted("error", &T::error),
                 json::required("attempt", &T::attempt)};
};

template <>
struct json::Record<FilesSnapshot> {
  using T = FilesSnapshot;
  static constexpr std::string_view name = "FilesSnapshot";
  static constexpr auto fields =
      std::tuple{json::required("revision", &T::revision), json::required("items", &T::items)};
};

template <>
struct json::Record<HistoryResult> {
  using T = HistoryResult;
  static constexpr std::string_view name = "HistoryResult";
  static constexpr auto fields =
      std::tuple{json::required("history", &T::history),
                 json::required("importGeneration", &T::importGeneration),
                 json::required("historyRevision", &T::historyRevision)};
};

template <>
struct json::Record<MicrophoneTestResult> {
  using T = MicrophoneTestResult;
  static constexpr std::string_view name = "MicrophoneTestResult";
  static constexpr auto fields =
      std::tuple{json::required("durationMs", &T::durationMs), json::required("signalLevel", &T::signalLevel),
                 json::required("audioUrl", &T::audioUrl)};
};

// The compact forms the commands answer with and the events carry.
inline std::string serialize_files_snapshot(const FilesSnapshot& s) { return *json::to_compact(s); }
inline std::string serialize_history_result(const HistoryResult& r) { return *json::to_compact(r); }

}  // namespace voxmerin
