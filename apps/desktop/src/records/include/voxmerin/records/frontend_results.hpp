/*
 * Declares plain value types for snapshots, command answers and event payloads, followed by the
 * tables that give them their JSON keys. Native code fills a struct, and the JSON library walks
 * its table to produce the text a page gets. Where a command can end in several ways its answer is
 * a variant, and a "status" tag tells the page which alternative it holds. How an empty optional
 * looks depends on its table entry: a required one is written as null, one marked
 * omitted_when_absent leaves its key out. A changed member, its table entry and the page's
 * expectation therefore have to move together.
 */
#pragma once

// The records the pages receive: the answers of the front end's commands and
// the payloads of the events the native side sends them. Written compact only:
// json::to_compact(snapshot). The command table of `frontend_contract`
// describes the pages' types from these records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "voxmerin/json/enum_traits.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/records/app_error.hpp"
#include "voxmerin/records/commands.hpp"
#include "voxmerin/records/data_file.hpp"
#include "voxmerin/records/desktop_settings.hpp"
#include "voxmerin/text_insertion/replacement_rule.hpp"

namespace voxmerin {

// One list feeds both the enumerators and their JSON texts, so a new status takes a single row
// here. The pages see only the quoted text.
#define VOXMERIN_FILE_TRANSCRIPTION_STATUS(X) \
  X(Queued, "queued")                         \
  X(Processing, "processing")                 \
  X(Completed, "completed")                   \
  X(Error, "error")                           \
  X(Cancelled, "cancelled")
VOXMERIN_JSON_ENUM(FileTranscriptionStatus, VOXMERIN_FILE_TRANSCRIPTION_STATUS);

// One value answers two questions: what dictation is doing (ready, recording, processing) and,
// failing that, what stands in its way. A page needs no second field for the reason.
#define VOXMERIN_DICTATION_STATE(X)       \
  X(Ready, "ready")                       \
  X(Recording, "recording")               \
  X(Processing, "processing")             \
  X(NoMicrophone, "noMicrophone")         \
  X(PermissionDenied, "permissionDenied") \
  X(HotkeyConflict, "hotkeyConflict")     \
  X(Error, "error")
VOXMERIN_JSON_ENUM(DictationState, VOXMERIN_DICTATION_STATE);

// The last text is hyphenated, not camel case like "noMicrophone" above. A page that compares with
// "aiProcessing" would miss that state.
#define VOXMERIN_WIDGET_STATUS(X) \
  X(Hidden, "hidden")             \
  X(Preparing, "preparing")       \
  X(Listening, "listening")       \
  X(Recognizing, "recognizing")   \
  X(AiProcessing, "ai-processing")
VOXMERIN_JSON_ENUM(WidgetStatus, VOXMERIN_WIDGET_STATUS);

// Closing is a state of its own, so a page can tell a notice that is on its way out from a window
// that is already hidden.
#define VOXMERIN_NOTIFICATION_WINDOW_STATUS(X) \
  X(Hidden, "hidden")                          \
  X(Visible, "visible")                        \
  X(Closing, "closing")
VOXMERIN_JSON_ENUM(NotificationWindowStatus, VOXMERIN_NOTIFICATION_WINDOW_STATUS);

#define VOXMERIN_NOTIFICATION_SEVERITY(X) \
  X(Info, "info")                         \
  X(Warning, "warning")                   \
  X(Error, "error")
VOXMERIN_JSON_ENUM(NotificationSeverity, VOXMERIN_NOTIFICATION_SEVERITY);

// A stretch of audio as positions counted in samples, not milliseconds. The sample rate is not
// part of the record, so whoever turns it into time has to know the rate: at 16000 samples a
// second, 32000 to 48000 would be second 2 to second 3. The segment carries no text of its own
// either.
struct SubtitleSegment {
  std::uint64_t startSample = 0;
  std::uint64_t endSample = 0;
  bool operator==(const SubtitleSegment&) const = default;
};

// One file with its state and outcome side by side. The type does not tie them together: whoever
// changes `status` also has to keep `text`, `error` and the two times in step with it.
struct FileTranscriptionItem {
  std::string id;
  std::string path;
  std::string name;
  FileTranscriptionStatus status = FileTranscriptionStatus::Queued;
  float progress = 0.0f;  // percent; written null when not finite
  // Optional, because a plain 0 could not be told from a real time. Both times are empty in a
  // fresh item.
  std::optional<std::uint64_t> startedAtMs;
  std::optional<std::uint64_t> finishedAtMs;
  std::string text;
  std::vector<SubtitleSegment> subtitleSegments;
  std::optional<AppError> error;
  std::uint64_t attempt = 0;
  bool operator==(const FileTranscriptionItem&) const = default;
};

// Carries the full list and not the changes since the last one, so a receiver can replace what it
// holds. The revision belongs to the list as a whole, not to single items.
struct FilesSnapshot {
  std::uint64_t revision = 0;
  std::vector<FileTranscriptionItem> items;
  bool operator==(const FilesSnapshot&) const = default;
};

// The two counters differ in lifetime. DesktopDataFile stores importGeneration, so it outlives a
// restart, while historyRevision is kept in memory only. Revisions from two runs of the program
// must not be compared with each other.
struct HistoryResult {
  HistorySnapshot history;
  std::uint64_t importGeneration = 0;
  std::uint64_t historyRevision = 0;
  bool operator==(const HistoryResult&) const = default;
};

// The result of the settings page's microphone test.
struct MicrophoneTestResult {
  // The default stands for a test of three seconds.
  std::uint64_t durationMs = 3000;
  float signalLevel = 0.0f;
  // The whole recording travels inside the text, and base64 makes four characters out of three
  // bytes: 96000 bytes of audio become 128000 characters. Longer recordings make this answer grow
  // accordingly.
  std::string audioUrl;  // "data:audio/wav;base64,..."
  bool operator==(const MicrophoneTestResult&) const = default;
};

template <>
struct json::Record<SubtitleSegment> {
  using T = SubtitleSegment;
  static constexpr std::string_view name = "SubtitleSegment";
  static constexpr auto fields =
      std::tuple{json::required("startSample", &T::startSample), json::required("endSample", &T::endSample)};
};

template <>
struct json::Record<FileTranscriptionItem> {
  using T = FileTranscriptionItem;
  static constexpr std::string_view name = "FileTranscriptionItem";
  // Mixed on purpose of reading: the two times and the error are defaulted, so an item without
  // those keys still reads and leaves them empty. An item that lacks one of the other keys is
  // refused.
  static constexpr auto fields = std::tuple{json::required("id", &T::id),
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
      std::tuple{json::required("history", &T::history), json::required("importGeneration", &T::importGeneration),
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

// ---- the main window's answers -------------------------------------------------------------

// desktop_get_home (and desktop_retry_last_insertion): whether dictation can
// start now and why not, the hotkey, the microphone a recording would use, the
// last dictation and today's figures.
struct HomeSnapshot {
  DictationState dictationState = DictationState::Ready;
  std::string hotkey;
  HotkeyMode hotkeyMode = HotkeyMode::Hold;
  // A name to show, Russian for "Russian", and not a language code to compare with.
  std::string recognitionLanguage = "Русский";
  // Starts empty, unlike the label in DesktopSettings, so whoever builds the snapshot has to fill
  // it in.
  std::string microphoneLabel;
  std::optional<LastDictation> lastDictation;
  // Counts today's words only, in contrast to totalWords of PersistedOverviewTotals.
  std::uint64_t todayWords = 0;
  std::uint64_t todaySavedTimeMs = 0;
  bool operator==(const HomeSnapshot&) const = default;
};

// The stored settings with their import generation.
struct SettingsSnapshot {
  // The settings stay an object of their own under this key and are not merged with the generation
  // beside them: {"settings":{…},"importGeneration":2}.
  DesktopSettings settings;
  std::uint64_t importGeneration = 0;
  bool operator==(const SettingsSnapshot&) const = default;
};

// The voice commands with their switch and the AI settings, with the import generation.
struct CommandsResult {
  CommandsSnapshot commands;
  std::uint64_t importGeneration = 0;
  bool operator==(const CommandsResult&) const = default;
};

// One microphone of the list offered to the user. `isDefault` starts false, so the code that
// builds the list has to mark the default device itself.
struct MicrophoneEntry {
  std::string id;
  std::string label;
  bool isDefault = false;
  bool operator==(const MicrophoneEntry&) const = default;
};

// One faulty regexp rule of an unsaved list: the field the user should fix.
struct ReplacementValidationIssue {
  // Ties the issue to its rule by id and not by position, so the page can still find the rule
  // after the unsaved list has been reordered.
  std::string ruleId;
  RegexpRuleProblem kind = RegexpRuleProblem::pattern;
  bool operator==(const ReplacementValidationIssue&) const = default;
};

// The formats a transcription is exported in (desktop_export_file's `format`).
#define VOXMERIN_TRANSCRIPT_EXPORT_FORMAT(X) \
  X(Txt, "txt")                              \
  X(Srt, "srt")
// The texts are the values of the `format` argument, so a further format needs a row here as well
// as code that writes it.
VOXMERIN_JSON_ENUM(TranscriptExportFormat, VOXMERIN_TRANSCRIPT_EXPORT_FORMAT);

// The user closed the dialog or cancelled the capture: nothing was done.
struct UserCancelled {
  // Shared by the capture, export and import answers below. It has no members, since the tag says
  // it all, and that tag comes from the union holding it, not from this type.
  bool operator==(const UserCancelled&) const = default;
};

struct HotkeyCaptured {
  std::string hotkey;  // accelerator text
  bool operator==(const HotkeyCaptured&) const = default;
};
// Kept apart from UserCancelled so that the page can tell a capture that ran out of time from one
// the user gave up.
struct HotkeyCaptureTimedOut {
  bool operator==(const HotkeyCaptureTimedOut&) const = default;
};
// {"status":"captured","hotkey":…}, {"status":"timeout"} or {"status":"cancelled"}.
using HotkeyCaptureResult = std::variant<HotkeyCaptured, HotkeyCaptureTimedOut, UserCancelled>;

struct SettingsExported {
  std::string path;
  bool operator==(const SettingsExported&) const = default;
};
// {"status":"exported","path":…} or {"status":"cancelled"}.
using SettingsExportResult = std::variant<SettingsExported, UserCancelled>;

// What the page needs after an import in one answer: the settings now in force, so that it need
// not ask for them again, and what to tell the user about the import.
struct SettingsImportApplied {
  std::string backupPath;
  SettingsSnapshot settings;
  // Repeats settings.importGeneration at the top level. Nothing in the type keeps the two equal,
  // so both have to be filled from the same value: if one is 4, so is the other.
  std::uint64_t importGeneration = 0;  // the one of `settings`
  // An empty list is still written, as [], so the page can loop over it without testing for null.
  std::vector<std::string> unsupportedLegacyFields;
  bool operator==(const SettingsImportApplied&) const = default;
};
// {"status":"cancelled"} or {"status":"applied",…}.
using SettingsImportResult = std::variant<UserCancelled, SettingsImportApplied>;

struct AiProviderTestPassed {
  bool operator==(const AiProviderTestPassed&) const = default;
};
// Both the words for the user (title, recovery) and the particulars (status, raw answer, code) are
// here, so the page does not have to work one out from the other.
struct AiProviderTestFailure {
  std::string title;
  std::string recovery;
  // Empty when there is no status to report. A page must therefore be able to show a failure
  // without a number.
  std::optional<std::uint16_t> httpStatus;
  std::optional<std::string> raw;
  std::string code;
  bool operator==(const AiProviderTestFailure&) const = default;
};
// {"status":"ok"} or {"status":"failed", title, recovery, httpStatus, raw, code} (nulls written).
using AiProviderTestResult = std::variant<AiProviderTestPassed, AiProviderTestFailure>;

// The selection the quick addition of a replacement rule hands to the main window.
struct QuickAddReplacementRequest {
  // Part of the comparison, so two requests with the same copied text still count as different
  // ones.
  std::string id;    // a random version-4 UUID, lower-case hyphenated
  std::string text;  // the copied selection, possibly empty
  bool operator==(const QuickAddReplacementRequest&) const = default;
};

// The full details of an AppError a small window asks the main window to show.
struct ErrorDetails {
  // Both members can be empty at once. The record is then written as {}, which a page has to
  // accept.
  std::optional<std::uint16_t> httpStatus;
  std::optional<std::string> responseText;
  bool operator==(const ErrorDetails&) const = default;
};

// Puts an error and its further details under one id. The error is written by its own codec in
// app_error.hpp, so its diagnostic appears only when it is present.
struct ErrorDetailsEntry {
  std::uint64_t id = 0;
  AppError error;
  ErrorDetails details;
  bool operator==(const ErrorDetailsEntry&) const = default;
};

// ---- the widget's and the notification window's ----------------------------------------------

// One sample of the widget's level bar (event "widget-audio-level").
struct WidgetAudioLevelSample {
  std::uint64_t sequence = 0;
  // Lets a receiver recognise a late sample of an earlier recording by comparing it with the
  // stream it is showing.
  std::uint64_t streamId = 0;  // the recording id the sample belongs to
  float barLevel = 0.0f;       // written as null when not finite
  bool voiceActive = false;
  std::uint64_t emittedAtMs = 0;
  // Written out by hand because of barLevel: a NaN is unequal to itself, so a defaulted comparison
  // would call a sample different from its own copy. WidgetSnapshot compares its latest sample
  // through this operator and would inherit that. A member added to the struct has to be added
  // here too, since the language does not do it for a hand-written operator.
  bool operator==(const WidgetAudioLevelSample& o) const {
    // `barLevel != barLevel` holds only for NaN. Two NaN levels fail the first test and pass the
    // second, so they are equal; 0.5 against NaN fails both, so they differ; 0.5 against 0.5
    // passes the first.
    return sequence == o.sequence && streamId == o.streamId &&
           (barLevel == o.barLevel || (barLevel != barLevel && o.barLevel != o.barLevel)) &&
           voiceActive == o.voiceActive && emittedAtMs == o.emittedAtMs;
  }
};

// What the widget shows (event "widget-state", answer of get_widget_snapshot).
struct WidgetSnapshot {
  std::uint64_t revision = 0;
  WidgetStatus status = WidgetStatus::Hidden;
  // Names the stream whose levels the widget should follow, separately from the sample below,
  // which has its own streamId. A stream can thus be announced before its first sample exists.
  std::optional<std::uint64_t> audioLevelStreamId;
  std::optional<WidgetAudioLevelSample> latestAudioLevel;
  bool operator==(const WidgetSnapshot&) const = default;
};

// The widget page's level channel; its id 0 when refused.
struct AudioLevelChannelRegistration {
  // As 0 means refusal, an accepted channel has to get an id of 1 or more.
  std::uint64_t registrationId = 0;
  bool operator==(const AudioLevelChannelRegistration&) const = default;
};

// What a click on a notice does: {"type"}, with "version" for openAppUpdate.
#define VOXMERIN_NOTIFICATION_ACTION_KIND(X) \
  X(openAppUpdate, "openAppUpdate")          \
  X(openMain, "openMain")                    \
  X(openSettings, "openSettings")            \
  X(restartApp, "restartApp")
// These enumerators are spelled exactly like their JSON texts, unlike the capitalised ones of the
// other enums here.
VOXMERIN_JSON_ENUM(NotificationActionKind, VOXMERIN_NOTIFICATION_ACTION_KIND);

struct NotificationAction {
  NotificationActionKind type = NotificationActionKind::openMain;
  // The type does not enforce the pairing with openAppUpdate: the code that makes an action sets
  // the version for that kind and leaves it empty for the others.
  std::optional<std::string> version;  // openAppUpdate
  bool operator==(const NotificationAction&) const = default;
};

// The notice on screen.
struct NotificationItem {
  std::string id;  // "notification-<n>"
  std::string title = "Voxmerin";
  std::string message;
  std::optional<AppError> error;
  NotificationSeverity severity = NotificationSeverity::Info;
  bool persistent = false;
  // Empty when a click has nothing to carry out.
  std::optional<NotificationAction> action;
  bool operator==(const NotificationItem&) const = default;
};

// What the notification window shows (event "notification-state", answer of get_notification_snapshot).
struct NotificationSnapshot {
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  NotificationWindowStatus status = NotificationWindowStatus::Hidden;
  // The type does not tie this to `status`, so a reader should test the item itself before using
  // it.
  std::optional<NotificationItem> item;
  // Together with remainingMs this gives the share still to run: 1500 of 6000 is a quarter. The
  // default is 0, so test for that before dividing.
  std::uint64_t totalDurationMs = 0;
  std::uint64_t remainingMs = 0;
  // Two switches, because a bar can be on screen and stand still: visible true with running false.
  bool progressVisible = false;
  bool progressRunning = false;
  bool operator==(const NotificationSnapshot&) const = default;
};

// ---- event payloads ---------------------------------------------------------------------------

// "desktop-file-batch-completed": how the files of a batch ended.
struct FileBatchResult {
  // FileTranscriptionStatus also knows cancelled files, but this payload has no separate count for
  // them.
  std::uint64_t completedCount = 0;
  std::uint64_t failedCount = 0;
  bool operator==(const FileBatchResult&) const = default;
};

// "desktop-recognition-completed": the recognised text before the rules.
struct RecognizedText {
  // Wrapped in an object, {"text":"…"}, and not sent as a bare string, so a further key can be
  // added without changing the shape.
  std::string text;
  bool operator==(const RecognizedText&) const = default;
};

// "desktop-update-dialog-requested": the version whose update dialog opens.
struct UpdateDialogRequest {
  std::string version;
  bool operator==(const UpdateDialogRequest&) const = default;
};

// "desktop-section-requested": the section to show, and where in the settings.
struct SectionRequest {
  std::string section;
  // Written as null when no particular place is meant, so the page finds the key either way.
  std::optional<std::string> settingsTarget;
  bool operator==(const SectionRequest&) const = default;
};

// ---- JSON forms -------------------------------------------------------------------------------

template <>
struct json::Record<HomeSnapshot> {
  using T = HomeSnapshot;
  static constexpr std::string_view name = "HomeSnapshot";
  // lastDictation is required here although it is optional: before the first dictation the page
  // gets "lastDictation":null and not a missing key. The data file marks the same member as
  // defaulted, since there an absent key has to be readable.
  static constexpr auto fields = std::tuple{json::required("dictationState", &T::dictationState),
                                            json::required("hotkey", &T::hotkey),
                                            json::required("hotkeyMode", &T::hotkeyMode),
                                            json::required("recognitionLanguage", &T::recognitionLanguage),
                                            json::required("microphoneLabel", &T::microphoneLabel),
                                            json::required("lastDictation", &T::lastDictation),
                                            json::required("todayWords", &T::todayWords),
                                            json::required("todaySavedTimeMs", &T::todaySavedTimeMs)};
};

template <>
struct json::Record<SettingsSnapshot> {
  using T = SettingsSnapshot;
  static constexpr std::string_view name = "SettingsSnapshot";
  static constexpr auto fields =
      std::tuple{json::required("settings", &T::settings), json::required("importGeneration", &T::importGeneration)};
};

template <>
struct json::Record<CommandsResult> {
  using T = CommandsResult;
  static constexpr std::string_view name = "CommandsResult";
  // Uses the ordinary form of CommandsSnapshot, not FileCommandsCodec, so the AI key goes out as
  // it stands in memory. This answer is meant for the page and must not be written to a file or a
  // log.
  static constexpr auto fields =
      std::tuple{json::required("commands", &T::commands), json::required("importGeneration", &T::importGeneration)};
};

template <>
struct json::Record<MicrophoneEntry> {
  using T = MicrophoneEntry;
  static constexpr std::string_view name = "MicrophoneEntry";
  static constexpr auto fields = std::tuple{json::required("id", &T::id), json::required("label", &T::label),
                                            json::required("isDefault", &T::isDefault)};
};

template <>
struct json::Record<ReplacementValidationIssue> {
  using T = ReplacementValidationIssue;
  static constexpr std::string_view name = "ReplacementValidationIssue";
  static constexpr auto fields = std::tuple{json::required("ruleId", &T::ruleId), json::required("kind", &T::kind)};
};

template <>
struct json::Record<UserCancelled> {
  static constexpr std::string_view name = "UserCancelled";
  // No keys of its own. As an alternative of a union the object still gets the tag, which makes
  // {"status":"cancelled"}.
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Record<HotkeyCaptured> {
  static constexpr std::string_view name = "HotkeyCaptured";
  static constexpr auto fields = std::tuple{json::required("hotkey", &HotkeyCaptured::hotkey)};
};

template <>
struct json::Record<HotkeyCaptureTimedOut> {
  static constexpr std::string_view name = "HotkeyCaptureTimedOut";
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Union<HotkeyCaptureResult> {
  static constexpr std::string_view name = "HotkeyCaptureResult";
  static constexpr std::string_view tag = "status";
  // Matched with the variant by position: HotkeyCaptured is "captured", HotkeyCaptureTimedOut
  // "timeout", UserCancelled "cancelled". Reordering one list without the other would send a valid
  // answer under the wrong status.
  static constexpr std::array<std::string_view, 3> tags{"captured", "timeout", "cancelled"};
};

template <>
struct json::Record<SettingsExported> {
  static constexpr std::string_view name = "SettingsExported";
  static constexpr auto fields = std::tuple{json::required("path", &SettingsExported::path)};
};

template <>
struct json::Union<SettingsExportResult> {
  static constexpr std::string_view name = "SettingsExportResult";
  static constexpr std::string_view tag = "status";
  // The same order as in the variant: SettingsExported first, then UserCancelled.
  static constexpr std::array<std::string_view, 2> tags{"exported", "cancelled"};
};

template <>
struct json::Record<SettingsImportApplied> {
  using T = SettingsImportApplied;
  static constexpr std::string_view name = "SettingsImportApplied";
  static constexpr auto fields =
      std::tuple{json::required("backupPath", &T::backupPath), json::required("settings", &T::settings),
                 json::required("importGeneration", &T::importGeneration),
                 json::required("unsupportedLegacyFields", &T::unsupportedLegacyFields)};
};

template <>
struct json::Union<SettingsImportResult> {
  static constexpr std::string_view name = "SettingsImportResult";
  static constexpr std::string_view tag = "status";
  // Here the cancelled case comes first, the reverse of the export answer, because the variant
  // lists UserCancelled first. A default-constructed import result is therefore "cancelled", while
  // a default-constructed export result would be "exported" with an empty path.
  static constexpr std::array<std::string_view, 2> tags{"cancelled", "applied"};
};

template <>
struct json::Record<AiProviderTestPassed> {
  static constexpr std::string_view name = "AiProviderTestPassed";
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Record<AiProviderTestFailure> {
  using T = AiProviderTestFailure;
  static constexpr std::string_view name = "AiProviderTestFailure";
  // The optional members are required entries, so a failure without an HTTP answer still has
  // "httpStatus":null and "raw":null.
  static constexpr auto fields = std::tuple{
      json::required("title", &T::title), json::required("recovery", &T::recovery),
      json::required("httpStatus", &T::httpStatus), json::required("raw", &T::raw), json::required("code", &T::code)};
};

template <>
struct json::Union<AiProviderTestResult> {
  static constexpr std::string_view name = "AiProviderTestResult";
  static constexpr std::string_view tag = "status";
  // Position 0 is AiProviderTestPassed, position 1 AiProviderTestFailure; the failure's keys stand
  // beside the tag in the same object.
  static constexpr std::array<std::string_view, 2> tags{"ok", "failed"};
};

template <>
struct json::Record<QuickAddReplacementRequest> {
  using T = QuickAddReplacementRequest;
  static constexpr std::string_view name = "QuickAddReplacementRequest";
  static constexpr auto fields = std::tuple{json::required("id", &T::id), json::required("text", &T::text)};
};

template <>
struct json::Record<ErrorDetails> {
  using T = ErrorDetails;
  static constexpr std::string_view name = "ErrorDetails";
  // Here an empty member drops its key, unlike most optionals in these tables: a status of 404
  // without a text gives {"httpStatus":404}.
  static constexpr auto fields = std::tuple{json::omitted_when_absent("httpStatus", &T::httpStatus),
                                            json::omitted_when_absent("responseText", &T::responseText)};
};

template <>
struct json::Record<ErrorDetailsEntry> {
  using T = ErrorDetailsEntry;
  static constexpr std::string_view name = "ErrorDetailsEntry";
  static constexpr auto fields = std::tuple{json::required("id", &T::id), json::required("error", &T::error),
                                            json::required("details", &T::details)};
};

template <>
struct json::Record<WidgetAudioLevelSample> {
  using T = WidgetAudioLevelSample;
  static constexpr std::string_view name = "WidgetAudioLevelSample";
  static constexpr auto fields =
      std::tuple{json::required("sequence", &T::sequence), json::required("streamId", &T::streamId),
                 json::required("barLevel", &T::barLevel), json::required("voiceActive", &T::voiceActive),
                 json::required("emittedAtMs", &T::emittedAtMs)};
};

template <>
struct json::Record<WidgetSnapshot> {
  using T = WidgetSnapshot;
  static constexpr std::string_view name = "WidgetSnapshot";
  // The two optional members are written as null when empty. A fresh snapshot is
  // {"revision":0,"status":"hidden","audioLevelStreamId":null,"latestAudioLevel":null}.
  static constexpr auto fields =
      std::tuple{json::required("revision", &T::revision), json::required("status", &T::status),
                 json::required("audioLevelStreamId", &T::audioLevelStreamId),
                 json::required("latestAudioLevel", &T::latestAudioLevel)};
};

template <>
struct json::Record<AudioLevelChannelRegistration> {
  static constexpr std::string_view name = "AudioLevelChannelRegistration";
  static constexpr auto fields =
      std::tuple{json::required("registrationId", &AudioLevelChannelRegistration::registrationId)};
};

template <>
struct json::Record<NotificationAction> {
  using T = NotificationAction;
  static constexpr std::string_view name = "NotificationAction";
  // Without a version the action is just {"type":"openMain"}; the key is left out, not set to
  // null.
  static constexpr auto fields =
      std::tuple{json::required("type", &T::type), json::omitted_when_absent("version", &T::version)};
};

template <>
struct json::Record<NotificationItem> {
  using T = NotificationItem;
  static constexpr std::string_view name = "NotificationItem";
  // `error` and `action` are written as null when empty, while inside an action an empty version
  // has no key at all. The page has to handle both forms.
  static constexpr auto fields = std::tuple{json::required("id", &T::id),
                                            json::required("title", &T::title),
                                            json::required("message", &T::message),
                                            json::required("error", &T::error),
                                            json::required("severity", &T::severity),
                                            json::required("persistent", &T::persistent),
                                            json::required("action", &T::action)};
};

template <>
struct json::Record<NotificationSnapshot> {
  using T = NotificationSnapshot;
  static constexpr std::string_view name = "NotificationSnapshot";
  // With no notice to show, "item" is null and the other keys are still there, so the page can
  // read the status and the counters without testing for them.
  static constexpr auto fields = std::tuple{json::required("revision", &T::revision),
                                            json::required("generation", &T::generation),
                                            json::required("status", &T::status),
                                            json::required("item", &T::item),
                                            json::required("totalDurationMs", &T::totalDurationMs),
                                            json::required("remainingMs", &T::remainingMs),
                                            json::required("progressVisible", &T::progressVisible),
                                            json::required("progressRunning", &T::progressRunning)};
};

template <>
struct json::Record<FileBatchResult> {
  using T = FileBatchResult;
  static constexpr std::string_view name = "FileBatchResult";
  static constexpr auto fields =
      std::tuple{json::required("completedCount", &T::completedCount), json::required("failedCount", &T::failedCount)};
};

template <>
struct json::Record<RecognizedText> {
  static constexpr std::string_view name = "RecognizedText";
  static constexpr auto fields = std::tuple{json::required("text", &RecognizedText::text)};
};

template <>
struct json::Record<UpdateDialogRequest> {
  static constexpr std::string_view name = "UpdateDialogRequest";
  static constexpr auto fields = std::tuple{json::required("version", &UpdateDialogRequest::version)};
};

template <>
struct json::Record<SectionRequest> {
  using T = SectionRequest;
  static constexpr std::string_view name = "SectionRequest";
  static constexpr auto fields =
      std::tuple{json::required("section", &T::section), json::required("settingsTarget", &T::settingsTarget)};
};

// The compact forms the commands answer with and the events carry.
inline std::string serialize_files_snapshot(const FilesSnapshot& s) { return *json::to_compact(s); }
inline std::string serialize_history_result(const HistoryResult& r) { return *json::to_compact(r); }
// A bar level that is not finite comes out as null here, since JSON has no number for it.
inline std::string serialize_widget_snapshot(const WidgetSnapshot& s) { return *json::to_compact(s); }
inline std::string serialize_notification_snapshot(const NotificationSnapshot& s) { return *json::to_compact(s); }

}  // namespace voxmerin
