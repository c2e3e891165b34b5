/*
 * Gives the two contexts their in-memory shape and their JSON shape side by side. Enum lists pair
 * an enumerator with its JSON text, structs use those enums as fields, and the record tables at
 * the end bind each field to a key and say whether the key is required, defaulted or left out when
 * absent. A filled context sits in a Diagnostic and leaves through the write or value functions.
 * On the way back the lenient readers turn a bad context into none, so the Diagnostic around it
 * still reads. The vectors don't hold their size limits themselves.
 */
#pragma once

// The two context records a Diagnostic can carry: the start-up context of a
// failed start (widget attempts, log states, versions, elevation, log root)
// and the recovery context of a notification window. Plain values; the
// Diagnostic holds, copies and writes them without reading their fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "voxmerin/diagnostic_model/cause.hpp"
#include "voxmerin/json/enum_traits.hpp"

namespace voxmerin {

// (X11 defines a `Success` macro, so the success variants are `Succeeded`.)

#define VOXMERIN_STARTUP_OUTCOME(X) \
  X(Succeeded, "success")           \
  X(Recovered, "recovered")         \
  X(Fatal, "fatal")
// The second column is the text used in JSON and is independent of the C++ name: Succeeded is
// written as "success". Renaming an enumerator leaves the format alone, while changing its text
// makes values written earlier unreadable.
VOXMERIN_JSON_ENUM(StartupOutcome, VOXMERIN_STARTUP_OUTCOME);

#define VOXMERIN_LOG_SINK(X) \
  X(Primary, "primary")      \
  X(Temp, "temp")            \
  X(Memory, "memory")
VOXMERIN_JSON_ENUM(LogSink, VOXMERIN_LOG_SINK);

#define VOXMERIN_LOG_STAGE(X) \
  X(Initialize, "initialize") \
  X(Reset, "reset")           \
  X(Append, "append")
VOXMERIN_JSON_ENUM(LogStage, VOXMERIN_LOG_STAGE);

// Temp is also an enumerator of LogSink, and Failed and Succeeded recur in several lists below.
// They can share a namespace because the enums are scoped, so uses must be qualified.
#define VOXMERIN_LOG_ROOT_SOURCE(X) \
  X(KnownFolder, "known_folder")    \
  X(Environment, "environment")     \
  X(Temp, "temp")
VOXMERIN_JSON_ENUM(LogRootSource, VOXMERIN_LOG_ROOT_SOURCE);

// Fills VersionState::reason. A version text that does not parse gives InvalidFormat, and a
// web-view query that fails gives QueryFailed.
#define VOXMERIN_METADATA_STATE(X)   \
  X(Available, "available")          \
  X(QueryFailed, "query_failed")     \
  X(InvalidFormat, "invalid_format") \
  X(Unavailable, "unavailable")
VOXMERIN_JSON_ENUM(MetadataState, VOXMERIN_METADATA_STATE);

#define VOXMERIN_WIDGET_MODE(X) \
  X(Transparent, "transparent") \
  X(Opaque, "opaque")
VOXMERIN_JSON_ENUM(WidgetMode, VOXMERIN_WIDGET_MODE);

#define VOXMERIN_ATTEMPT_RESULT(X) \
  X(Succeeded, "success")          \
  X(Failed, "failed")
VOXMERIN_JSON_ENUM(AttemptResult, VOXMERIN_ATTEMPT_RESULT);

#define VOXMERIN_ATTEMPT_STAGE(X)      \
  X(WebviewBuild, "webview_build")     \
  X(NativeHandle, "native_handle")     \
  X(NativeStyles, "native_styles")     \
  X(NativePosition, "native_position") \
  X(Ready, "ready")
VOXMERIN_JSON_ENUM(AttemptStage, VOXMERIN_ATTEMPT_STAGE);

#define VOXMERIN_CAPTURE_STATE(X) \
  X(Captured, "captured")         \
  X(NoMessage, "no_message")      \
  X(LoggerUnavailable, "logger_unavailable")
VOXMERIN_JSON_ENUM(CaptureState, VOXMERIN_CAPTURE_STATE);

// Used twice by WidgetAttempt, for the cleanup state itself and for the optional cleanup_issue
// beside it.
#define VOXMERIN_CLEANUP_STATE(X)              \
  X(NotNeeded, "not_needed")                   \
  X(NoHandle, "no_handle")                     \
  X(Requested, "requested")                    \
  X(Destroyed, "destroyed")                    \
  X(RequestFailed, "request_failed")           \
  X(Timeout, "timeout")                        \
  X(ContinuationFailed, "continuation_failed") \
  X(Cancelled, "cancelled")
VOXMERIN_JSON_ENUM(CleanupState, VOXMERIN_CLEANUP_STATE);

// Unlike AttemptResult this has a Started state, which is the default of
// NotificationAttempt::result: an attempt whose result is not yet set reads as begun, not as
// failed.
#define VOXMERIN_NOTIFICATION_ATTEMPT_RESULT(X) \
  X(Started, "started")                         \
  X(Succeeded, "success")                       \
  X(Failed, "failed")
VOXMERIN_JSON_ENUM(NotificationAttemptResult, VOXMERIN_NOTIFICATION_ATTEMPT_RESULT);

// Not interchangeable with CleanupState, although no_handle and destroyed occur in both. There is
// no timeout here; a cleanup that ran out of time has its own NotificationStage, CleanupTimeout.
#define VOXMERIN_NOTIFICATION_CLEANUP_STATE(X) \
  X(NotStarted, "not_started")                 \
  X(NoHandle, "no_handle")                     \
  X(Destroyed, "destroyed")                    \
  X(Failed, "failed")
VOXMERIN_JSON_ENUM(NotificationCleanupState, VOXMERIN_NOTIFICATION_CLEANUP_STATE);

#define VOXMERIN_NOTIFICATION_RECOVERY_OUTCOME(X) \
  X(Recovered, "recovered")                       \
  X(Failed, "failed")
VOXMERIN_JSON_ENUM(NotificationRecoveryOutcome, VOXMERIN_NOTIFICATION_RECOVERY_OUTCOME);

#define VOXMERIN_NOTIFICATION_STAGE(X) \
  X(Position, "position")              \
  X(Create, "create")                  \
  X(Configure, "configure")            \
  X(Prepare, "prepare")                \
  X(Emit, "emit")                      \
  X(Show, "show")                      \
  X(Resize, "resize")                  \
  X(Repaint, "repaint")                \
  X(ReadyTimeout, "ready_timeout")     \
  X(Cleanup, "cleanup")                \
  X(CleanupTimeout, "cleanup_timeout") \
  X(TargetOccupied, "target_occupied") \
  X(Spawn, "spawn")                    \
  X(Dispatch, "dispatch")              \
  X(Timer, "timer")
VOXMERIN_JSON_ENUM(NotificationStage, VOXMERIN_NOTIFICATION_STAGE);

// ---- start-up context ----

struct LogFailure {
  LogSink sink = LogSink::Primary;
  LogStage stage = LogStage::Initialize;
  std::optional<std::int32_t> os_code;
  IoKind kind = IoKind::Other;
  // The defaulted comparison takes in a newly added member by itself. The record table near the
  // end of the header does not: a new field needs an entry there too, or it is missing from the
  // JSON form.
  bool operator==(const LogFailure&) const = default;
};

// The serialised state of one log (the path in use is not part of it).
struct LogState {
  LogSink sink = LogSink::Primary;
  bool written = false;
  // The vector accepts more than two. A third failure puts the whole start-up context beyond its
  // limits, and the lenient reader then gives none for all of it, not just for this log.
  std::vector<LogFailure> failures;  // at most two, oldest first
  bool operator==(const LogState&) const = default;
};

struct LogRootResolution {
  LogRootSource source = LogRootSource::KnownFolder;
  // None means that no code was recorded, which differs from a recorded 0, the HRESULT for
  // success.
  std::optional<std::int32_t> known_folder_hresult;
  bool environment_differs = false;
  bool operator==(const LogRootResolution&) const = default;
};

// Components and reason are separate fields, so whoever fills the record must keep them
// consistent. A default one has no components and the reason Unavailable.
struct VersionState {
  // An empty vector is not the way to say "no version": when present, the list must have 1 to 4
  // numbers. "1.4.2" gives {1, 4, 2}, while "1.4.2.0.1" (five parts) and "1.x" give none. A
  // device-family value is split by 16 bits instead: 281474976710661 is 2^48 + 5 and gives {1, 0,
  // 0, 5}.
  std::optional<std::vector<std::uint32_t>> components;  // 1 to 4 numbers when present
  MetadataState reason = MetadataState::Unavailable;
  // Can be none even with the reason QueryFailed, when the failure of a web-view query yields no
  // hresult cause.
  std::optional<std::int32_t> hresult;
  bool operator==(const VersionState&) const = default;
};

// One attempt to create the widget window.
struct WidgetAttempt {
  WidgetMode mode = WidgetMode::Transparent;
  AttemptResult result = AttemptResult::Failed;
  AttemptStage stage = AttemptStage::WebviewBuild;
  CauseList causes;
  CaptureState capture = CaptureState::NoMessage;
  bool truncated = false;
  CleanupState cleanup = CleanupState::NotNeeded;
  // Kept apart from cleanup so that one attempt can hold both a state and a problem, for example
  // Destroyed together with Timeout. When none, its key is left out, whereas "cleanup" is a
  // required key.
  std::optional<CleanupState> cleanup_issue;
  CauseList cleanup_causes;
  bool operator==(const WidgetAttempt&) const = default;
};

// The defaults describe a failed start: outcome Fatal, no attempts, no logs and both versions
// unavailable. Code that fills the record after a recovery must set the outcome itself.
struct StartupContext {
  std::vector<WidgetAttempt> attempts;  // at most three
  StartupOutcome outcome = StartupOutcome::Fatal;
  std::optional<LogState> startup_log;
  std::optional<LogState> jsonl_log;
  VersionState windows_version;
  VersionState detected_webview_version;
  // May be empty, unlike the components of a VersionState, because this list is not optional and
  // has only an upper limit.
  std::vector<std::uint32_t> build;  // at most four
  // Three states: true, false, and none when the elevation is not known. Don't fold none into
  // false. The pair with elevation_hresult has the same shape as ProcessElevation.
  std::optional<bool> elevated;
  std::optional<std::int32_t> elevation_hresult;
  std::optional<LogRootResolution> log_root;
  bool operator==(const StartupContext&) const = default;
};

// The limits of a start-up context the program makes: at most 3 attempts,
// at most 4 build numbers, 1 to 4 version components when present, at most
// 2 failures per log state.
bool startup_context_within_limits(const StartupContext& context);

// The numbers of a version text "1.4.2": 1 to 4 parts of ASCII digits, each
// fitting 32 bits; anything else gives none.
std::optional<std::vector<std::uint32_t>> parse_version_components(std::string_view text);

// ---- notification recovery context ----

// One failed step of a notification window.
struct NotificationFailureFacts {
  // The default is Create, which is the second stage of the list, not the first.
  NotificationStage stage = NotificationStage::Create;
  std::optional<CaptureState> runtime_capture;
  bool runtime_truncated = false;
  CauseList causes;
  bool operator==(const NotificationFailureFacts&) const = default;
};

// The two optional facts are independent: failure is for the attempt's own failed step, cleanup
// for a failed step while tearing its window down. An attempt may have either, both or neither.
struct NotificationAttempt {
  WidgetMode mode = WidgetMode::Transparent;
  NotificationAttemptResult result = NotificationAttemptResult::Started;
  std::optional<NotificationFailureFacts> failure;
  std::optional<NotificationFailureFacts> cleanup;
  NotificationCleanupState cleanup_state = NotificationCleanupState::NotStarted;
  bool operator==(const NotificationAttempt&) const = default;
};

struct NotificationRecoveryContext {
  // Not optional, so a context always has a primary failure. One left unset reads as a failure at
  // stage Create with no causes.
  NotificationFailureFacts primary;
  std::optional<NotificationFailureFacts> cleanup;
  NotificationCleanupState cleanup_state = NotificationCleanupState::NotStarted;
  std::optional<NotificationFailureFacts> retry;
  NotificationRecoveryOutcome outcome = NotificationRecoveryOutcome::Failed;
  std::vector<NotificationAttempt> attempts;  // at most three
  bool operator==(const NotificationRecoveryContext&) const = default;
};

// Names the bound noted at NotificationRecoveryContext::attempts; the vector itself would take a
// fourth attempt.
inline constexpr std::size_t kMaxNotificationAttempts = 3;

// ---- written and value forms, debug texts ----

void write_startup_context_json(const StartupContext& context, std::string& out);
void write_notification_recovery_context_json(const NotificationRecoveryContext& context, std::string& out);
// The value forms can fail and hand back a WriteError, so the Result must be checked before use.
// The text writers above return void and have no way to report a failure.
Result<json::Value, json::WriteError> startup_context_to_json_value(const StartupContext& context);
Result<json::Value, json::WriteError> notification_recovery_context_to_json_value(
    const NotificationRecoveryContext& context);
std::string startup_context_debug_text(const StartupContext& context);
std::string notification_recovery_context_debug_text(const NotificationRecoveryContext& context);
std::string notification_failure_facts_debug_text(const NotificationFailureFacts& facts);

// ---- lenient readers of a Diagnostic's members ----

// null, an unreadable value and a record beyond its limits give none.
std::optional<StartupContext> deserialize_optional_startup_context(const json::Value& value);
// Since null, unreadable input and an oversized record all look the same here, a caller that needs
// to know why nothing came back must use the strict reader and its ReadError.
std::optional<NotificationRecoveryContext> deserialize_optional_notification_recovery_context(const json::Value& value);

// The strict readers underneath (object or array form, unknown keys refused).
Result<StartupContext, json::ReadError> read_startup_context(const json::Value& value);
Result<NotificationRecoveryContext, json::ReadError> read_notification_recovery_context(const json::Value& value);
Result<NotificationFailureFacts, json::ReadError> read_notification_failure_facts(const json::Value& value);

}  // namespace voxmerin

namespace voxmerin::json {

// The cause lists of the context records: written as arrays of causes; read
// by deserialize_diagnostic_causes (at most eight kept, then out-of-range
// causes removed).
struct CauseListCodec {
  // The cut comes before the range check, so removed causes are not replaced by later ones. From
  // ten causes with one out of range among the first eight, seven remain; the ninth does not move
  // up.
  static bool read(const Value& v, CauseList& out, ReadError& e);
  // Does no cutting or filtering of its own, unlike read. A list of more than eight therefore does
  // not compare equal after being written and read back.
  static void write(Writer& w, const CauseList& causes) { Codec<CauseList>::write(w, causes); }
};

// Passes the type's own name as the record name, so renaming a struct changes that name too. The
// macro is undefined after the last record to keep it out of files that include this header.
#define VOXMERIN_CONTEXT_RECORD(Type, ...) VOXMERIN_DIAGNOSTIC_RECORD(Type, #Type, __VA_ARGS__)

// A record can also be read from an array, where no keys are present, so the order of the fields
// matters as well as their keys. Inner records stand before those that hold them (LogFailure,
// LogState, then StartupContext); keep to this when adding one.
VOXMERIN_CONTEXT_RECORD(LogFailure, required("sink", &LogFailure::sink), required("stage", &LogFailure::stage),
                        defaulted("os_code", &LogFailure::os_code), required("kind", &LogFailure::kind));
VOXMERIN_CONTEXT_RECORD(LogState, required("sink", &LogState::sink), required("written", &LogState::written),
                        required("failures", &LogState::failures));
VOXMERIN_CONTEXT_RECORD(LogRootResolution, required("source", &LogRootResolution::source),
                        defaulted("known_folder_hresult", &LogRootResolution::known_folder_hresult),
                        required("environment_differs", &LogRootResolution::environment_differs));
VOXMERIN_CONTEXT_RECORD(VersionState, defaulted("components", &VersionState::components),
                        required("reason", &VersionState::reason), defaulted("hresult", &VersionState::hresult));
// Both cause lists name CauseListCodec explicitly. Without it they would not get the cut to eight
// and the removal of out-of-range causes on reading.
VOXMERIN_CONTEXT_RECORD(WidgetAttempt, required("mode", &WidgetAttempt::mode),
                        required("result", &WidgetAttempt::result), required("stage", &WidgetAttempt::stage),
                        required<CauseListCodec>("causes", &WidgetAttempt::causes),
                        required("capture", &WidgetAttempt::capture), required("truncated", &WidgetAttempt::truncated),
                        required("cleanup", &WidgetAttempt::cleanup),
                        omitted_when_absent("cleanup_issue", &WidgetAttempt::cleanup_issue),
                        required<CauseListCodec>("cleanup_causes", &WidgetAttempt::cleanup_causes));
// The optional members are treated in two ways: startup_log, jsonl_log and elevated are defaulted,
// while elevation_hresult and log_root lose their key when none. The two versions are required
// even when nothing was detected; their reason field says so.
VOXMERIN_CONTEXT_RECORD(StartupContext, required("attempts", &StartupContext::attempts),
                        required("outcome", &StartupContext::outcome),
                        defaulted("startup_log", &StartupContext::startup_log),
                        defaulted("jsonl_log", &StartupContext::jsonl_log),
                        required("windows_version", &StartupContext::windows_version),
                        required("detected_webview_version", &StartupContext::detected_webview_version),
                        required("build", &StartupContext::build), defaulted("elevated", &StartupContext::elevated),
                        omitted_when_absent("elevation_hresult", &StartupContext::elevation_hresult),
                        omitted_when_absent("log_root", &StartupContext::log_root));
VOXMERIN_CONTEXT_RECORD(NotificationFailureFacts, required("stage", &NotificationFailureFacts::stage),
                        omitted_when_absent("runtime_capture", &NotificationFailureFacts::runtime_capture),
                        defaulted("runtime_truncated", &NotificationFailureFacts::runtime_truncated),
                        required<CauseListCodec>("causes", &NotificationFailureFacts::causes));
VOXMERIN_CONTEXT_RECORD(NotificationAttempt, required("mode", &NotificationAttempt::mode),
                        required("result", &NotificationAttempt::result),
                        defaulted("failure", &NotificationAttempt::failure),
                        defaulted("cleanup", &NotificationAttempt::cleanup),
                        required("cleanup_state", &NotificationAttempt::cleanup_state));
// Here attempts is left out when absent, whereas in StartupContext the key of the same name is
// required. As the member is a plain vector, an empty list is its only way to be absent.
VOXMERIN_CONTEXT_RECORD(NotificationRecoveryContext, required("primary", &NotificationRecoveryContext::primary),
                        defaulted("cleanup", &NotificationRecoveryContext::cleanup),
                        required("cleanup_state", &NotificationRecoveryContext::cleanup_state),
                        defaulted("retry", &NotificationRecoveryContext::retry),
                        required("outcome", &NotificationRecoveryContext::outcome),
                        omitted_when_absent("attempts", &NotificationRecoveryContext::attempts));

#undef VOXMERIN_CONTEXT_RECORD

}  // namespace voxmerin::json
