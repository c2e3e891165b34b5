/*
 * Models a failure reason as a variant of small structs, one struct per category, and declares how
 * such reasons are written, read, printed, filtered and merged. The X-macro lists pair each
 * enumerator with its JSON name, and the structs use those enums as fields. Static constructors on
 * Cause pick the alternative, and the category is derived from the variant's index instead of
 * being stored. The Record tables at the end tie struct members to JSON keys, so a new category
 * with fields needs an entry in the list, the variant and the tables together.
 */
#pragma once

// Cause: one classified reason for a failure. A tagged value whose tag is its
// category and whose fields are small kind enumerations and numbers; a cause
// never holds free text. The key-output cause carries the clipboard details
// of the failed operation.
//
//   Cause c = Cause::io(IoKind::NotFound, 2);
//   write_cause_json(c)          -> {"category":"io","kind":"not_found","os_code":2}
//   cause_to_json_value(c)       -> the same members as a sorted-key value
//   cause_debug_text(c)          -> Io { kind: NotFound, os_code: Some(2) }

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "voxmerin/audio_input/errors.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/hotkey_listener/error.hpp"
#include "voxmerin/json/enum_traits.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/key_output/key_output_error.hpp"

namespace voxmerin {

// The categories of a diagnostic cause, in declaration order.
#define VOXMERIN_CAUSE_CATEGORY(X)                              \
  X(Io, "io")                                                   \
  X(Json, "json")                                               \
  X(Encoding, "encoding")                                       \
  X(Window, "window")                                           \
  X(HandleUnavailable, "handle_unavailable")                    \
  X(WebviewRuntimeMissing, "webview_runtime_missing")           \
  X(ChannelClosed, "channel_closed")                            \
  X(WindowCreationFailed, "window_creation_failed")             \
  X(TaskCancelled, "task_cancelled")                            \
  X(Hresult, "hresult")                                         \
  X(ProcessExit, "process_exit")                                \
  X(Http, "http")                                               \
  X(Audio, "audio")                                             \
  X(AudioBackend, "audio_backend")                              \
  X(Hotkey, "hotkey")                                           \
  X(KeyOutput, "key_output")                                    \
  X(Ipc, "ipc")                                                 \
  X(Runner, "runner")                                           \
  X(Frontend, "frontend")                                       \
  X(Update, "update")                                           \
  X(Admin, "admin")                                             \
  X(HandoffIo, "handoff_io")                                    \
  X(PanicPayloadHidden, "panic_payload_hidden")                 \
  X(InvalidJsonRecovery, "invalid_json_recovery")               \
  X(IncompatibleSchemaRecovery, "incompatible_schema_recovery") \
  X(Unknown, "unknown")
// Cause::category() casts a variant index to this enum, so the entries must run in the same order
// as Cause::Variant. Http, for example, is the twelfth name in both and so has index 11. Inserting
// or moving a name in one place alone would mislabel the causes after it.
VOXMERIN_JSON_ENUM(CauseCategory, VOXMERIN_CAUSE_CATEGORY);

// In this and the lists below, the first argument becomes the enumerator used in code and the
// second the text used in JSON. Renaming an enumerator leaves stored data readable; changing the
// text does not.
#define VOXMERIN_IO_KIND(X)                \
  X(PermissionDenied, "permission_denied") \
  X(NotFound, "not_found")                 \
  X(AlreadyExists, "already_exists")       \
  X(InvalidData, "invalid_data")           \
  X(InvalidInput, "invalid_input")         \
  X(TimedOut, "timed_out")                 \
  X(Interrupted, "interrupted")            \
  X(UnexpectedEof, "unexpected_eof")       \
  X(BrokenPipe, "broken_pipe")             \
  X(WouldBlock, "would_block")             \
  X(Other, "other")
VOXMERIN_JSON_ENUM(IoKind, VOXMERIN_IO_KIND);

#define VOXMERIN_ENCODING_KIND(X)             \
  X(InvalidByte, "invalid_byte")              \
  X(InvalidLength, "invalid_length")          \
  X(InvalidLastSymbol, "invalid_last_symbol") \
  X(InvalidPadding, "invalid_padding")
VOXMERIN_JSON_ENUM(EncodingKind, VOXMERIN_ENCODING_KIND);

// Unknown is what a default-constructed cause::Window holds, so an unset stage does not pass for a
// real one.
#define VOXMERIN_WINDOW_STAGE(X)       \
  X(Monitor, "monitor")                \
  X(WebviewBuild, "webview_build")     \
  X(NativeHandle, "native_handle")     \
  X(NativeStyles, "native_styles")     \
  X(NativePosition, "native_position") \
  X(Unknown, "unknown")
VOXMERIN_JSON_ENUM(WindowStage, VOXMERIN_WINDOW_STAGE);

#define VOXMERIN_IPC_FAILURE(X)           \
  X(StateNotManaged, "state_not_managed") \
  X(UnknownStringRejection, "unknown_string_rejection")
VOXMERIN_JSON_ENUM(IpcFailure, VOXMERIN_IPC_FAILURE);

// Used by the Unknown category alone: it tells where the detail of an error was lost, which is all
// that is known about such a cause.
#define VOXMERIN_LOSS_BOUNDARY(X)                         \
  X(StringReportingBoundary, "string_reporting_boundary") \
  X(OpaqueError, "opaque_error")
VOXMERIN_JSON_ENUM(LossBoundary, VOXMERIN_LOSS_BOUNDARY);

// HandoffIo here is a reason within the admin category and carries only an OS code. The separate
// handoff_io category also names the step and the I/O kind that failed.
#define VOXMERIN_ADMIN_REASON(X)         \
  X(Cancelled, "cancelled")              \
  X(Launch, "launch")                    \
  X(HandoffIo, "handoff_io")             \
  X(InvalidToken, "invalid_token")       \
  X(InvalidDecision, "invalid_decision") \
  X(ChildExited, "child_exited")         \
  X(Timeout, "timeout")                  \
  X(MissingHandle, "missing_handle")     \
  X(Wait, "wait")                        \
  X(AbortTimeout, "abort_timeout")
VOXMERIN_JSON_ENUM(AdminReason, VOXMERIN_ADMIN_REASON);

// The steps tell which file operation of the handoff failed, as the I/O kind beside it, such as
// not_found, could fit several of them.
#define VOXMERIN_HANDOFF_STEP(X)                    \
  X(DirectoryCreate, "directory_create")            \
  X(StaleDecisionRemove, "stale_decision_remove")   \
  X(DecisionAbsenceCheck, "decision_absence_check") \
  X(DecisionRead, "decision_read")                  \
  X(DecisionCreate, "decision_create")              \
  X(DecisionWrite, "decision_write")                \
  X(CurrentExecutable, "current_executable")        \
  X(Unknown, "unknown")
VOXMERIN_JSON_ENUM(HandoffStep, VOXMERIN_HANDOFF_STEP);

#define VOXMERIN_RUNNER_KIND(X)                       \
  X(SpawnFailed, "spawn_failed")                      \
  X(RequestWriteFailed, "request_write_failed")       \
  X(RequestWriteTimeout, "request_write_timeout")     \
  X(ResponseTimeout, "response_timeout")              \
  X(ResponseReadFailed, "response_read_failed")       \
  X(ResponseReaderStopped, "response_reader_stopped") \
  X(WorkerUnavailable, "worker_unavailable")          \
  X(NotStarted, "not_started")                        \
  X(UnexpectedResponse, "unexpected_response")        \
  X(DecodeFailed, "decode_failed")                    \
  X(VadFailed, "vad_failed")                          \
  X(RuntimeMissing, "runtime_missing")                \
  X(RecognizerUnavailable, "recognizer_unavailable")  \
  X(ResultUnavailable, "result_unavailable")
VOXMERIN_JSON_ENUM(RunnerKind, VOXMERIN_RUNNER_KIND);

// These texts keep the CamelCase spelling of JavaScript error names, unlike the snake_case of the
// other kind lists, so enumerator and text are identical. NonErrorRejection stands apart from
// those names, for a rejection that carried no error object.
#define VOXMERIN_FRONTEND_KIND(X)             \
  X(Error, "Error")                           \
  X(TypeError, "TypeError")                   \
  X(RangeError, "RangeError")                 \
  X(ReferenceError, "ReferenceError")         \
  X(SyntaxError, "SyntaxError")               \
  X(URIError, "URIError")                     \
  X(EvalError, "EvalError")                   \
  X(AggregateError, "AggregateError")         \
  X(DOMException, "DOMException")             \
  X(AbortError, "AbortError")                 \
  X(NotAllowedError, "NotAllowedError")       \
  X(NotFoundError, "NotFoundError")           \
  X(SecurityError, "SecurityError")           \
  X(QuotaExceededError, "QuotaExceededError") \
  X(InvalidStateError, "InvalidStateError")   \
  X(NetworkError, "NetworkError")             \
  X(TimeoutError, "TimeoutError")             \
  X(UnknownError, "UnknownError")             \
  X(NonErrorRejection, "NonErrorRejection")
VOXMERIN_JSON_ENUM(FrontendKind, VOXMERIN_FRONTEND_KIND);

// The variants of UpdateFailureKind; `Http` carries a status (see below).
#define VOXMERIN_UPDATE_FAILURE_VARIANT(X)              \
  X(Network, "Network")                                 \
  X(Timeout, "Timeout")                                 \
  X(Dns, "Dns")                                         \
  X(Tls, "Tls")                                         \
  X(AccessDenied, "AccessDenied")                       \
  X(Proxy, "Proxy")                                     \
  X(ServerUnreachable, "ServerUnreachable")             \
  X(ConnectivityUnconfirmed, "ConnectivityUnconfirmed") \
  X(Http, "Http")                                       \
  X(InvalidManifest, "InvalidManifest")                 \
  X(InvalidPolicy, "InvalidPolicy")                     \
  X(InvalidBlockmap, "InvalidBlockmap")                 \
  X(InvalidRange, "InvalidRange")                       \
  X(InvalidSignature, "InvalidSignature")               \
  X(Io, "Io")                                           \
  X(Internal, "Internal")
// This enum holds the bare names only. Http has no meaning in JSON without its status, so values
// travel as UpdateFailureKind, which has a codec of its own below.
VOXMERIN_JSON_ENUM(UpdateFailureVariant, VOXMERIN_UPDATE_FAILURE_VARIANT);

// An update failure kind: a plain variant, or Http with its status. Written as
// the variant's string, or as {"Http":404} for an HTTP status.
struct UpdateFailureKind {
  // A default-constructed kind is Internal with status 0, a pair that is written as a plain name.
  UpdateFailureVariant variant = UpdateFailureVariant::Internal;
  std::uint16_t http_status = 0;  // meaningful for Http only

  // Sets variant and status together, so an Http kind does not end up with the default status 0.
  // The status is not checked here; values outside 100..599 are dropped later by
  // retain_valid_diagnostic_causes.
  static UpdateFailureKind http(std::uint16_t status) { return {UpdateFailureVariant::Http, status}; }
  // Compares http_status for every variant, including those that do not use it. Leave it at 0
  // outside Http: a Network kind with a leftover 404 would differ from a plain Network kind and
  // escape duplicate removal.
  bool operator==(const UpdateFailureKind&) const = default;
};

// ---- clipboard details of a key-output cause ----

// ClipboardSnapshotAttempt and ClipboardDiagnostic are the key output's
// records of its clipboard work (one to four snapshot tries in a record).

// Equality of two snapshot tries: every field equal.
bool cause_payload_eq(const ClipboardSnapshotAttempt& a, const ClipboardSnapshotAttempt& b);

// ---- the fields of each category ----

namespace cause {
// An empty os_code means that no system code is known, which is different from code 0; it is
// written as null and not left out.
struct Io {
  IoKind kind = IoKind::Other;
  std::optional<std::int32_t> os_code;
  bool operator==(const Io&) const = default;
};
// Line and column are 64-bit here, but a cause is kept only while both are at most 2^53-1, the
// largest range in which a JavaScript number holds each integer exactly.
struct Json {
  JsonKind kind = JsonKind::Syntax;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  bool operator==(const Json&) const = default;
};
struct Encoding {
  EncodingKind kind = EncodingKind::InvalidByte;
  bool operator==(const Encoding&) const = default;
};
struct Window {
  WindowStage stage = WindowStage::Unknown;
  bool operator==(const Window&) const = default;
};
// Categories without data still need a type of their own: the variant tells its alternatives apart
// by position, and get_if looks them up by type. Two values of an empty struct compare equal, so a
// cause list keeps one of them when merged.
struct HandleUnavailable {
  bool operator==(const HandleUnavailable&) const = default;
};
struct WebviewRuntimeMissing {
  bool operator==(const WebviewRuntimeMissing&) const = default;
};
struct ChannelClosed {
  bool operator==(const ChannelClosed&) const = default;
};
struct WindowCreationFailed {
  bool operator==(const WindowCreationFailed&) const = default;
};
struct TaskCancelled {
  bool operator==(const TaskCancelled&) const = default;
};
// The code is signed, so a failure HRESULT with its top bit set appears as a negative number in
// JSON.
struct Hresult {
  std::int32_t code = 0;
  bool operator==(const Hresult&) const = default;
};
// The code is optional because a process can end without one, for example when a signal stops it
// on POSIX systems; it is then written as null.
struct ProcessExit {
  std::optional<std::int32_t> code;
  bool operator==(const ProcessExit&) const = default;
};
// A bare HTTP status as a category of its own. A status met during an update goes into
// cause::Update instead, as part of its kind.
struct Http {
  std::uint16_t status = 0;
  bool operator==(const Http&) const = default;
};
// Audio and AudioBackend both have a single field named kind, but of different enums, so the
// category has to be known before the kind text can be read.
struct Audio {
  AudioInputErrorKind kind = AudioInputErrorKind::RecordingRuntimeFailed;
  bool operator==(const Audio&) const = default;
};
struct AudioBackend {
  AudioBackendErrorKind kind = AudioBackendErrorKind::BackendSpecific;
  bool operator==(const AudioBackend&) const = default;
};
struct Hotkey {
  HotkeyListenerErrorKind kind = HotkeyListenerErrorKind::BackendStartFailed;
  bool operator==(const Hotkey&) const = default;
};
// Only kind is always present. The five optionals are left out of the JSON when empty, so a cause
// built from a kind alone is written with just "category" and "kind".
struct KeyOutput {
  KeyOutputErrorKind kind = KeyOutputErrorKind::SendInputFailed;
  std::optional<ClipboardDiagnostic> clipboard = std::nullopt;
  std::optional<ClipboardSnapshotAttempt> snapshot_attempt = std::nullopt;
  std::optional<ClipboardStage> stage = std::nullopt;
  std::optional<ClipboardWorkerFailure> worker_failure = std::nullopt;
  std::optional<ClipboardReadFailure> read_failure = std::nullopt;
  // A defaulted comparison is usable only if every member type can be compared, so the clipboard
  // records must keep their own equality operators.
  bool operator==(const KeyOutput&) const = default;
};
struct Ipc {
  IpcFailure kind = IpcFailure::StateNotManaged;
  bool operator==(const Ipc&) const = default;
};
struct Runner {
  RunnerKind kind = RunnerKind::WorkerUnavailable;
  bool operator==(const Runner&) const = default;
};
// The code belongs to DOMException values and is kept only within 0..25.
struct Frontend {
  FrontendKind kind = FrontendKind::Error;
  std::optional<std::int32_t> code;  // DOMException code; left out when absent
  bool operator==(const Frontend&) const = default;
};
struct Update {
  UpdateFailureKind kind;
  bool operator==(const Update&) const = default;
};
// The reason says what went wrong with the elevation attempt; os_code adds the system's number
// where there is one.
struct Admin {
  AdminReason reason = AdminReason::Cancelled;
  std::optional<std::uint32_t> os_code;  // unsigned, unlike the other OS codes
  bool operator==(const Admin&) const = default;
};
// Works like Io with the failed step added, so the same I/O kind at two steps gives two distinct
// causes.
struct HandoffIo {
  HandoffStep step = HandoffStep::Unknown;
  IoKind kind = IoKind::Other;
  std::optional<std::int32_t> os_code;
  bool operator==(const HandoffIo&) const = default;
};
struct PanicPayloadHidden {
  bool operator==(const PanicPayloadHidden&) const = default;
};
struct InvalidJsonRecovery {
  bool operator==(const InvalidJsonRecovery&) const = default;
};
struct IncompatibleSchemaRecovery {
  bool operator==(const IncompatibleSchemaRecovery&) const = default;
};
struct Unknown {
  LossBoundary lost_at = LossBoundary::OpaqueError;
  bool operator==(const Unknown&) const = default;
};
}  // namespace cause

// ---- the cause ----

// The alternatives stand in the order of CauseCategory.
struct Cause {
  using Variant =
      std::variant<cause::Io, cause::Json, cause::Encoding, cause::Window, cause::HandleUnavailable,
                   cause::WebviewRuntimeMissing, cause::ChannelClosed, cause::WindowCreationFailed,
                   cause::TaskCancelled, cause::Hresult, cause::ProcessExit, cause::Http, cause::Audio,
                   cause::AudioBackend, cause::Hotkey, cause::KeyOutput, cause::Ipc, cause::Runner, cause::Frontend,
                   cause::Update, cause::Admin, cause::HandoffIo, cause::PanicPayloadHidden, cause::InvalidJsonRecovery,
                   cause::IncompatibleSchemaRecovery, cause::Unknown>;
  // A default-constructed Cause holds the first alternative, which is Io with kind Other and no
  // code. There is no empty state, so use std::optional<Cause> where a cause may be missing.
  Variant value;

  // Nothing but the index is consulted, so the result cannot disagree with the fields held.
  // Cause::http(404) holds alternative 11 and gives CauseCategory::Http. This relies on the enum
  // counting up from 0 in list order.
  CauseCategory category() const { return static_cast<CauseCategory>(value.index()); }
  // Returns null when the cause belongs to another category, so test the pointer before use. It
  // points into this object and is valid only while the cause lives and its value is not replaced.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // Two causes are equal when the category and every field match, optionals included:
  // Cause::io(IoKind::NotFound, 2) differs from Cause::io(IoKind::NotFound).
  bool operator==(const Cause&) const = default;

  // One constructor per category.
  static Cause io(IoKind kind, std::optional<std::int32_t> os_code = std::nullopt) {
    return {cause::Io{kind, os_code}};
  }
  // Takes line and column as given; a position beyond the allowed range makes a cause that the
  // later filter removes.
  static Cause json(JsonKind kind, std::uint64_t line, std::uint64_t column) {
    return {cause::Json{kind, line, column}};
  }
  static Cause encoding(EncodingKind kind) { return {cause::Encoding{kind}}; }
  static Cause window(WindowStage stage) { return {cause::Window{stage}}; }
  // The inner braces create the empty struct, which is what selects the alternative; the outer
  // ones fill the value member of Cause.
  static Cause handle_unavailable() { return {cause::HandleUnavailable{}}; }
  static Cause webview_runtime_missing() { return {cause::WebviewRuntimeMissing{}}; }
  static Cause channel_closed() { return {cause::ChannelClosed{}}; }
  static Cause window_creation_failed() { return {cause::WindowCreationFailed{}}; }
  static Cause task_cancelled() { return {cause::TaskCancelled{}}; }
  static Cause hresult(std::int32_t code) { return {cause::Hresult{code}}; }
  static Cause process_exit(std::optional<std::int32_t> code) { return {cause::ProcessExit{code}}; }
  // Any 16-bit number is accepted. Cause::http(700) can be built and compared, but
  // retain_valid_diagnostic_causes takes it out of a list.
  static Cause http(std::uint16_t status) { return {cause::Http{status}}; }
  static Cause audio(AudioInputErrorKind kind) { return {cause::Audio{kind}}; }
  static Cause audio_backend(AudioBackendErrorKind kind) { return {cause::AudioBackend{kind}}; }
  static Cause hotkey(HotkeyListenerErrorKind kind) { return {cause::Hotkey{kind}}; }
  // Takes the details by value and moves them on, so a caller that passes a temporary or a moved
  // object avoids copying the clipboard record with its attempts.
  static Cause key_output(cause::KeyOutput details) { return {std::move(details)}; }
  // For failures without clipboard details: the designated initializer sets kind, and the other
  // members fall back to their empty defaults.
  static Cause key_output(KeyOutputErrorKind kind) { return {cause::KeyOutput{.kind = kind}}; }
  static Cause ipc(IpcFailure kind) { return {cause::Ipc{kind}}; }
  static Cause runner(RunnerKind kind) { return {cause::Runner{kind}}; }
  static Cause frontend(FrontendKind kind, std::optional<std::int32_t> code = std::nullopt) {
    return {cause::Frontend{kind, code}};
  }
  // Cause::update(UpdateFailureKind::http(404)) is written as
  // {"category":"update","kind":{"Http":404}}, whereas Cause::http(404) gives
  // {"category":"http","status":404}.
  static Cause update(UpdateFailureKind kind) { return {cause::Update{kind}}; }
  // The code is unsigned here; passing a negative signed code would wrap to a large positive
  // number.
  static Cause admin(AdminReason reason, std::optional<std::uint32_t> os_code = std::nullopt) {
    return {cause::Admin{reason, os_code}};
  }
  // Step and kind are both required, so a caller that cannot name the step passes
  // HandoffStep::Unknown.
  static Cause handoff_io(HandoffStep step, IoKind kind, std::optional<std::int32_t> os_code = std::nullopt) {
    return {cause::HandoffIo{step, kind, os_code}};
  }
  static Cause panic_payload_hidden() { return {cause::PanicPayloadHidden{}}; }
  static Cause invalid_json_recovery() { return {cause::InvalidJsonRecovery{}}; }
  static Cause incompatible_schema_recovery() { return {cause::IncompatibleSchemaRecovery{}}; }
  static Cause unknown(LossBoundary lost_at) { return {cause::Unknown{lost_at}}; }
};

using CauseList = std::vector<Cause>;

// The most causes a diagnostic or a read cause list holds.
inline constexpr std::size_t kMaxCauses = 8;

// ---- written form ----

// The compact JSON object of one cause: "category" first, then the
// category's fields in declaration order (see the field tables in cause.cpp).
std::string write_cause_json(const Cause& cause);
void serialize_diagnostic_cause(const Cause& cause, std::string& out);
// The clipboard records can also be written on their own, outside a key-output cause, with the
// fields of their Record tables below.
std::string write_clipboard_diagnostic_json(const ClipboardDiagnostic& record);
std::string write_clipboard_snapshot_attempt_json(const ClipboardSnapshotAttempt& attempt);

// ---- value form ----

Result<json::Value, json::WriteError> cause_to_json_value(const Cause& cause);
// The value forms return a Result, unlike the text forms above that return a plain string, so
// callers have to handle a write error before using the value.
Result<json::Value, json::WriteError> clipboard_diagnostic_to_json_value(const ClipboardDiagnostic& record);
Result<json::Value, json::WriteError> clipboard_snapshot_attempt_to_json_value(const ClipboardSnapshotAttempt& attempt);

// A kind value as a JSON string holding its name; an update kind as its
// name, or as {"Http":<status>}.
template <json::NamedEnum E>
json::Value kind_to_json_value(E kind) {
  // Serves every enum made from the lists above that satisfies NamedEnum. UpdateFailureKind is a
  // struct and does not match the template, which is why it has the overload below.
  return json::Value(json::enum_name(kind));
}
json::Value kind_to_json_value(const UpdateFailureKind& kind);

// ---- debug texts ----

std::string cause_debug_text(const Cause& cause);
std::string cause_list_debug_text(const CauseList& causes);
std::string clipboard_diagnostic_debug_text(const ClipboardDiagnostic& record);
std::string clipboard_snapshot_attempt_debug_text(const ClipboardSnapshotAttempt& attempt);

// ---- cause lists ----

// Removes the causes whose values are out of range (json line or column
// above 2^53-1; http status outside 100..599; update Http status outside
// 100..599; frontend code outside 0..25); the others keep their order.
void retain_valid_diagnostic_causes(CauseList& causes);
// Moves every cause of `source` to the end of `target`; nothing is cut.
void append_diagnostic_causes(CauseList& target, CauseList&& source);
bool cause_list_contains(const CauseList& causes, const Cause& cause);
// Copies each new cause, in order, while `target` holds fewer than eight
// causes and no equal cause.
void merge_distinct_causes(CauseList& target, const CauseList& causes);

}  // namespace voxmerin

// ---- JSON descriptions ----

namespace voxmerin::json {

// UpdateFailureKind: a variant name, or {"Http": <status 0..65535>}. "Http"
// as a plain name or with a null value is refused.
template <>
struct Codec<UpdateFailureKind> {
  // A hand-written codec is needed because the JSON is a string for one variant and an object for
  // another, a choice that a Record table cannot express. There is one reader for text and one for
  // a parsed value; they must accept the same forms, or the same data would pass on one path and
  // fail on the other.
  static bool read(TextReader& r, UpdateFailureKind& out);
  static bool read(const Value& v, UpdateFailureKind& out, ReadError& e);
  static void write(Writer& w, const UpdateFailureKind& kind);
};

template <>
struct Record<ClipboardSnapshotAttempt> {
  static constexpr std::string_view name = "ClipboardSnapshotAttempt";
  // An unexpected key makes the read fail, so a misspelt or newer field is not dropped in silence.
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
  // The string is the JSON key and the member pointer the place it is stored, so a member can be
  // renamed without changing stored data. Only the duration is required; a try without a failure
  // or system codes is still a full record.
  static constexpr auto fields = std::tuple{defaulted("failure", &ClipboardSnapshotAttempt::failure),
                                            defaulted("format", &ClipboardSnapshotAttempt::format),
                                            required("duration_ms", &ClipboardSnapshotAttempt::duration_ms),
                                            defaulted("os_code", &ClipboardSnapshotAttempt::os_code),
                                            defaulted("hresult", &ClipboardSnapshotAttempt::hresult)};
};

template <>
struct Record<ClipboardDiagnostic> {
  static constexpr std::string_view name = "ClipboardDiagnostic";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
  // All three fields are required here, so a clipboard record without its list of attempts is
  // refused.
  static constexpr auto fields = std::tuple{required("operation", &ClipboardDiagnostic::operation),
                                            required("outcome", &ClipboardDiagnostic::outcome),
                                            required("attempts", &ClipboardDiagnostic::attempts)};
};

// The fields of each category with fields: `required` for plain fields,
// `defaulted` for optionals written as null, `omitted_when_absent` for
// optionals left out when absent.
// A record of the diagnostic model: named `Name`, unknown keys refused.
#define VOXMERIN_DIAGNOSTIC_RECORD(Type, Name, ...)                  \
  template <>                                                        \
  struct Record<Type> {                                              \
    static constexpr std::string_view name = Name;                   \
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject; \
    static constexpr auto fields = std::tuple{__VA_ARGS__};          \
  }
// #Type turns the struct name into the record name, so cause::Io is called "Io". The field entries
// pass through as variable arguments and become the elements of the tuple. The eight categories
// without fields have no entry below, since there is nothing to map for them.
#define VOXMERIN_CAUSE_RECORD(Type, ...) VOXMERIN_DIAGNOSTIC_RECORD(cause::Type, #Type, __VA_ARGS__)

// Cause::io(IoKind::Other) is written as {"category":"io","kind":"other","os_code":null}: the
// missing code stays visible as null.
VOXMERIN_CAUSE_RECORD(Io, required("kind", &cause::Io::kind), defaulted("os_code", &cause::Io::os_code));
VOXMERIN_CAUSE_RECORD(Json, required("kind", &cause::Json::kind), required("line", &cause::Json::line),
                      required("column", &cause::Json::column));
VOXMERIN_CAUSE_RECORD(Encoding, required("kind", &cause::Encoding::kind));
VOXMERIN_CAUSE_RECORD(Window, required("stage", &cause::Window::stage));
VOXMERIN_CAUSE_RECORD(Hresult, required("code", &cause::Hresult::code));
VOXMERIN_CAUSE_RECORD(ProcessExit, defaulted("code", &cause::ProcessExit::code));
VOXMERIN_CAUSE_RECORD(Http, required("status", &cause::Http::status));
VOXMERIN_CAUSE_RECORD(Audio, required("kind", &cause::Audio::kind));
VOXMERIN_CAUSE_RECORD(AudioBackend, required("kind", &cause::AudioBackend::kind));
VOXMERIN_CAUSE_RECORD(Hotkey, required("kind", &cause::Hotkey::kind));
// Each optional is left out when empty, so a reader has to take a missing key as "no detail" and
// must not wait for a null.
VOXMERIN_CAUSE_RECORD(KeyOutput, required("kind", &cause::KeyOutput::kind),
                      omitted_when_absent("clipboard", &cause::KeyOutput::clipboard),
                      omitted_when_absent("snapshot_attempt", &cause::KeyOutput::snapshot_attempt),
                      omitted_when_absent("stage", &cause::KeyOutput::stage),
                      omitted_when_absent("worker_failure", &cause::KeyOutput::worker_failure),
                      omitted_when_absent("read_failure", &cause::KeyOutput::read_failure));
VOXMERIN_CAUSE_RECORD(Ipc, required("kind", &cause::Ipc::kind));
VOXMERIN_CAUSE_RECORD(Runner, required("kind", &cause::Runner::kind));
// In contrast to the OS codes, an absent code is omitted: a TypeError gives
// {"category":"frontend","kind":"TypeError"}.
VOXMERIN_CAUSE_RECORD(Frontend, required("kind", &cause::Frontend::kind),
                      omitted_when_absent("code", &cause::Frontend::code));
// The kind goes through the codec of UpdateFailureKind above, so this one field can hold either a
// string or an object.
VOXMERIN_CAUSE_RECORD(Update, required("kind", &cause::Update::kind));
VOXMERIN_CAUSE_RECORD(Admin, required("reason", &cause::Admin::reason), defaulted("os_code", &cause::Admin::os_code));
// Has the two fields of Io plus the step; os_code follows the same null rule.
VOXMERIN_CAUSE_RECORD(HandoffIo, required("step", &cause::HandoffIo::step), required("kind", &cause::HandoffIo::kind),
                      defaulted("os_code", &cause::HandoffIo::os_code));
VOXMERIN_CAUSE_RECORD(Unknown, required("lost_at", &cause::Unknown::lost_at));

#undef VOXMERIN_CAUSE_RECORD

// A cause is written as one flat object: "category" and the fields.
template <>
struct Codec<Cause> {
  // Only a parsed value can be read here; there is no text reader as for UpdateFailureKind. The
  // tables above refuse unknown keys and none of them lists "category", so that key has to be
  // handled apart from the fields it selects.
  static bool read(const Value& v, Cause& out, ReadError& e);  // deserialize_diagnostic_cause
  // The category text is not part of any field table, so it is written separately, ahead of the
  // fields of the alternative held.
  static void write(Writer& w, const Cause& cause);
};

}  // namespace voxmerin::json
