/*
 * Ties fixed sets of states, kinds and stages to the exact strings that stand for them in JSON.
 * Each list macro is expanded once into enumerators and once into a name table, so a value's
 * number, counted from 0, is also the index of its string. json::enum_name goes from value to
 * string by that index, and json::enum_from_name searches the same table for an exact match. The
 * tables are compile-time constants, and a static_assert stops the build if a table holds an empty
 * or repeated string. UpdateFailureKind adds a status number to one such enumeration for the case
 * that a string alone can't carry.
 */
#pragma once

// The enumerations of the program's records and diagnostics with their
// serialised names, in variant order. Writers write exactly these strings and
// readers accept exactly these strings (case counts, no trimming, no aliases).
//
// The records that hold these enumerations live in their own modules; the
// names are kept here, in one place, so that every writer and reader agrees.
// The one enumeration with a payload, UpdateFailureKind, is a small struct
// (its Http variant carries the HTTP status).

#include <cstdint>

#include "voxmerin/json/enum_traits.hpp"

namespace voxmerin {

// ---- records of the data file and of the front end ----

#define VOXMERIN_HOTKEY_MODE(X) X(Hold, "hold") X(Toggle, "toggle")
// Hold becomes 0 and Toggle 1, with names[0] "hold" and names[1] "toggle", so
// enum_name(HotkeyMode::Toggle) reads names[1]. A string such as "Hold" matches neither entry and
// reads as nullopt, not as a default mode.
VOXMERIN_JSON_ENUM(HotkeyMode, VOXMERIN_HOTKEY_MODE);

#define VOXMERIN_TEXT_INSERTION_MODE(X) X(Clipboard, "clipboard") X(Keyboard, "keyboard")
// The macro ends in a static_assert without its semicolon, so the semicolon here is part of the
// declaration. The macro also specialises json::EnumTraits by a name relative to voxmerin, so this
// line has to stay inside that namespace.
VOXMERIN_JSON_ENUM(TextInsertionMode, VOXMERIN_TEXT_INSERTION_MODE);

// The second name is camelCase while the diagnostics further down use snake_case. The string is
// the stored form, so changing its style makes text that holds the old spelling unreadable through
// this table.
#define VOXMERIN_LAST_DICTATION_STATUS(X) X(Inserted, "inserted") X(InsertionFailed, "insertionFailed")
VOXMERIN_JSON_ENUM(LastDictationStatus, VOXMERIN_LAST_DICTATION_STATUS);

// Renaming an enumerator touches only C++ code, but renaming its string changes the JSON. A new
// kind needs just one new pair here, since the enumerator and its table entry both come from it.
#define VOXMERIN_COMMAND_KIND(X) \
  X(Program, "program") X(Shell, "shell") X(Directory, "directory") X(Keys, "keys")
VOXMERIN_JSON_ENUM(CommandKind, VOXMERIN_COMMAND_KIND);

// The backslashes join these lines before comments are removed, so a // comment placed inside a
// list would swallow the pairs after it. The last line must have no backslash, or the declaration
// below would become part of the macro.
#define VOXMERIN_REPLACEMENT_KIND(X)                                              \
  X(Phrase, "phrase") X(Punctuation, "punctuation") X(Line, "line") X(Paragraph, "paragraph") \
  X(Regexp, "regexp")
VOXMERIN_JSON_ENUM(ReplacementKind, VOXMERIN_REPLACEMENT_KIND);

// The enumerators are scoped, so Error, Processing and Cancelled can appear again in other
// enumerations without a clash.
#define VOXMERIN_FILE_TRANSCRIPTION_STATUS(X)                                  \
  X(Queued, "queued") X(Processing, "processing") X(Completed, "completed") \
  X(Error, "error") X(Cancelled, "cancelled")
VOXMERIN_JSON_ENUM(FileTranscriptionStatus, VOXMERIN_FILE_TRANSCRIPTION_STATUS);

// Values such as PermissionDenied exist in other enumerations under another spelling:
// "permissionDenied" here, "permission_denied" in IoKind and AudioInputErrorKind. A string has to
// be read with the enumeration it was written from.
#define VOXMERIN_DICTATION_STATE(X)                                               \
  X(Ready, "ready") X(Recording, "recording") X(Processing, "processing")      \
  X(NoMicrophone, "noMicrophone") X(PermissionDenied, "permissionDenied")      \
  X(HotkeyConflict, "hotkeyConflict") X(Error, "error")
VOXMERIN_JSON_ENUM(DictationState, VOXMERIN_DICTATION_STATE);

// "ai-processing" has a hyphen, so it can't be a C++ identifier and this list needs the quoted
// form of the macro. The debug name drops the hyphen and gives "AiProcessing".
#define VOXMERIN_WIDGET_STATUS(X)                                              \
  X(Hidden, "hidden") X(Preparing, "preparing") X(Listening, "listening") \
  X(Recognizing, "recognizing") X(AiProcessing, "ai-processing")
VOXMERIN_JSON_ENUM(WidgetStatus, VOXMERIN_WIDGET_STATUS);

// Hidden comes first, so a value-initialised NotificationWindowStatus{} is Hidden.
#define VOXMERIN_NOTIFICATION_WINDOW_STATUS(X) \
  X(Hidden, "hidden") X(Visible, "visible") X(Closing, "closing")
VOXMERIN_JSON_ENUM(NotificationWindowStatus, VOXMERIN_NOTIFICATION_WINDOW_STATUS);

// Scoped enumerations compare by position, so this order makes Info < Warning < Error hold. A new
// severity placed out of rank would change the result of such comparisons.
#define VOXMERIN_NOTIFICATION_SEVERITY(X) X(Info, "info") X(Warning, "warning") X(Error, "error")
VOXMERIN_JSON_ENUM(NotificationSeverity, VOXMERIN_NOTIFICATION_SEVERITY);

// With two names, json::expected_names gives "`expected` or `unexpected`"; from three names on,
// the text takes the "one of" form.
#define VOXMERIN_APP_ERROR_KIND(X) X(Expected, "expected") X(Unexpected, "unexpected")
VOXMERIN_JSON_ENUM(AppErrorKind, VOXMERIN_APP_ERROR_KIND);

// Unavailable is 0 and Available is 3 here, while MetadataState has them the other way round. A
// cast between the two would turn one meaning into its opposite.
#define VOXMERIN_APP_UPDATE_STATUS(X)                                                      \
  X(Unavailable, "unavailable") X(Idle, "idle") X(Checking, "checking")                 \
  X(Available, "available") X(Downloading, "downloading") X(Downloaded, "downloaded") \
  X(Installing, "installing") X(Error, "error")
VOXMERIN_JSON_ENUM(AppUpdateStatus, VOXMERIN_APP_UPDATE_STATUS);

// ---- start-up and window diagnostics ----
// (X11 defines a `Success` macro, so the success variants are `Succeeded`.)

#define VOXMERIN_STARTUP_OUTCOME(X) X(Succeeded, "success") X(Recovered, "recovered") X(Fatal, "fatal")
// The debug name is built from the string, not from the enumerator, so
// enum_debug_name(StartupOutcome::Succeeded) gives "Success".
VOXMERIN_JSON_ENUM(StartupOutcome, VOXMERIN_STARTUP_OUTCOME);

#define VOXMERIN_LOG_SINK(X) X(Primary, "primary") X(Temp, "temp") X(Memory, "memory")
VOXMERIN_JSON_ENUM(LogSink, VOXMERIN_LOG_SINK);

#define VOXMERIN_LOG_STAGE(X) X(Initialize, "initialize") X(Reset, "reset") X(Append, "append")
VOXMERIN_JSON_ENUM(LogStage, VOXMERIN_LOG_STAGE);

// "temp" is also a LogSink name, but at another position: LogSink::Temp is 1 and
// LogRootSource::Temp is 2.
#define VOXMERIN_LOG_ROOT_SOURCE(X) \
  X(KnownFolder, "known_folder") X(Environment, "environment") X(Temp, "temp")
VOXMERIN_JSON_ENUM(LogRootSource, VOXMERIN_LOG_ROOT_SOURCE);

// Available is the zero value, so a value-initialised MetadataState{} claims that the metadata is
// there. Set the state explicitly where nothing has been queried yet.
#define VOXMERIN_METADATA_STATE(X)                                  \
  X(Available, "available") X(QueryFailed, "query_failed")         \
  X(InvalidFormat, "invalid_format") X(Unavailable, "unavailable")
VOXMERIN_JSON_ENUM(MetadataState, VOXMERIN_METADATA_STATE);

#define VOXMERIN_WIDGET_MODE(X) X(Transparent, "transparent") X(Opaque, "opaque")
VOXMERIN_JSON_ENUM(WidgetMode, VOXMERIN_WIDGET_MODE);

#define VOXMERIN_ATTEMPT_RESULT(X) X(Succeeded, "success") X(Failed, "failed")
VOXMERIN_JSON_ENUM(AttemptResult, VOXMERIN_ATTEMPT_RESULT);

// Four of these stages are also in WindowStage, one position later: WebviewBuild is 0 here and 1
// there. Convert by name or by an explicit switch, not by a cast; "ready" has no counterpart
// there, so a lookup by name gives nullopt for it.
#define VOXMERIN_ATTEMPT_STAGE(X)                                           \
  X(WebviewBuild, "webview_build") X(NativeHandle, "native_handle")        \
  X(NativeStyles, "native_styles") X(NativePosition, "native_position") \
  X(Ready, "ready")
VOXMERIN_JSON_ENUM(AttemptStage, VOXMERIN_ATTEMPT_STAGE);

#define VOXMERIN_CAPTURE_STATE(X) \
  X(Captured, "captured") X(NoMessage, "no_message") X(LoggerUnavailable, "logger_unavailable")
VOXMERIN_JSON_ENUM(CaptureState, VOXMERIN_CAPTURE_STATE);

// Timeout and Cancelled are separate results from RequestFailed and ContinuationFailed, so code
// that looks for an unsuccessful cleanup has to name each value it means; the type has no grouping
// of its own.
#define VOXMERIN_CLEANUP_STATE(X)                                                        \
  X(NotNeeded, "not_needed") X(NoHandle, "no_handle") X(Requested, "requested")         \
  X(Destroyed, "destroyed") X(RequestFailed, "request_failed") X(Timeout, "timeout") \
  X(ContinuationFailed, "continuation_failed") X(Cancelled, "cancelled")
VOXMERIN_JSON_ENUM(CleanupState, VOXMERIN_CLEANUP_STATE);

// Started takes position 0, so Succeeded is 1 and Failed 2, against 0 and 1 in AttemptResult. The
// strings "success" and "failed" agree, but the numbers don't.
#define VOXMERIN_NOTIFICATION_ATTEMPT_RESULT(X) \
  X(Started, "started") X(Succeeded, "success") X(Failed, "failed")
VOXMERIN_JSON_ENUM(NotificationAttemptResult, VOXMERIN_NOTIFICATION_ATTEMPT_RESULT);

// This is a smaller set than CleanupState with its own numbering: Destroyed is 2 here and 3 there.
// "failed" has no entry in CleanupState, which tells its failures apart.
#define VOXMERIN_NOTIFICATION_CLEANUP_STATE(X) \
  X(NotStarted, "not_started") X(NoHandle, "no_handle") X(Destroyed, "destroyed") X(Failed, "failed")
VOXMERIN_JSON_ENUM(NotificationCleanupState, VOXMERIN_NOTIFICATION_CLEANUP_STATE);

#define VOXMERIN_NOTIFICATION_RECOVERY_OUTCOME(X) X(Recovered, "recovered") X(Failed, "failed")
VOXMERIN_JSON_ENUM(NotificationRecoveryOutcome, VOXMERIN_NOTIFICATION_RECOVERY_OUTCOME);

// Names are compared whole, so "cleanup" finds Cleanup (9) and never CleanupTimeout (10), though
// one string is the start of the other.
#define VOXMERIN_NOTIFICATION_STAGE(X)                                                    \
  X(Position, "position") X(Create, "create") X(Configure, "configure")                \
  X(Prepare, "prepare") X(Emit, "emit") X(Show, "show") X(Resize, "resize")          \
  X(Repaint, "repaint") X(ReadyTimeout, "ready_timeout") X(Cleanup, "cleanup")       \
  X(CleanupTimeout, "cleanup_timeout") X(TargetOccupied, "target_occupied")          \
  X(Spawn, "spawn") X(Dispatch, "dispatch") X(Timer, "timer")
VOXMERIN_JSON_ENUM(NotificationStage, VOXMERIN_NOTIFICATION_STAGE);

// ---- the diagnostic record and its causes ----

// The categories of a diagnostic cause, in declaration order.
#define VOXMERIN_CAUSE_CATEGORY(X)                                                         \
  X(Io, "io") X(Json, "json") X(Encoding, "encoding") X(Window, "window")                \
  X(HandleUnavailable, "handle_unavailable") X(WebviewRuntimeMissing, "webview_runtime_missing") \
  X(ChannelClosed, "channel_closed") X(WindowCreationFailed, "window_creation_failed")    \
  X(TaskCancelled, "task_cancelled") X(Hresult, "hresult") X(ProcessExit, "process_exit") \
  X(Http, "http") X(Audio, "audio") X(AudioBackend, "audio_backend") X(Hotkey, "hotkey") \
  X(KeyOutput, "key_output") X(Ipc, "ipc") X(Runner, "runner") X(Frontend, "frontend")   \
  X(Update, "update") X(Admin, "admin") X(HandoffIo, "handoff_io")                       \
  X(PanicPayloadHidden, "panic_payload_hidden") X(InvalidJsonRecovery, "invalid_json_recovery") \
  X(IncompatibleSchemaRecovery, "incompatible_schema_recovery") X(Unknown, "unknown")
// The 26 categories run from Io at 0 to Unknown at 25, well within the 256 values of the
// std::uint8_t underneath. Unknown is an ordinary entry with its own string: enum_from_name gives
// nullopt for text it doesn't find, and does not fall back to Unknown.
VOXMERIN_JSON_ENUM(CauseCategory, VOXMERIN_CAUSE_CATEGORY);

#define VOXMERIN_STACK_ORIGIN(X) X(Capture, "capture") X(Panic, "panic")
VOXMERIN_JSON_ENUM(StackOrigin, VOXMERIN_STACK_ORIGIN);

// The strings have to match this table exactly: "timed_out" finds TimedOut, but "timeout", the
// spelling in CleanupState and AdminReason, gives nullopt. Other is found only by the text
// "other".
#define VOXMERIN_IO_KIND(X)                                                               \
  X(PermissionDenied, "permission_denied") X(NotFound, "not_found")                      \
  X(AlreadyExists, "already_exists") X(InvalidData, "invalid_data")                      \
  X(InvalidInput, "invalid_input") X(TimedOut, "timed_out") X(Interrupted, "interrupted") \
  X(UnexpectedEof, "unexpected_eof") X(BrokenPipe, "broken_pipe")                        \
  X(WouldBlock, "would_block") X(Other, "other")
VOXMERIN_JSON_ENUM(IoKind, VOXMERIN_IO_KIND);

// The class of a JSON reading failure.
#define VOXMERIN_JSON_KIND(X) X(Io, "io") X(Syntax, "syntax") X(Data, "data") X(Eof, "eof")
// json::ReadError starts with the kind Data, the third entry, while a bare JsonKind{} would be Io.
VOXMERIN_JSON_ENUM(JsonKind, VOXMERIN_JSON_KIND);

#define VOXMERIN_ENCODING_KIND(X)                                          \
  X(InvalidByte, "invalid_byte") X(InvalidLength, "invalid_length")       \
  X(InvalidLastSymbol, "invalid_last_symbol") X(InvalidPadding, "invalid_padding")
VOXMERIN_JSON_ENUM(EncodingKind, VOXMERIN_ENCODING_KIND);

// Monitor comes before the stages shared with AttemptStage and Unknown after them, so the
// positions in the two enumerations differ.
#define VOXMERIN_WINDOW_STAGE(X)                                            \
  X(Monitor, "monitor") X(WebviewBuild, "webview_build")                   \
  X(NativeHandle, "native_handle") X(NativeStyles, "native_styles")        \
  X(NativePosition, "native_position") X(Unknown, "unknown")
VOXMERIN_JSON_ENUM(WindowStage, VOXMERIN_WINDOW_STAGE);

#define VOXMERIN_IPC_FAILURE(X) \
  X(StateNotManaged, "state_not_managed") X(UnknownStringRejection, "unknown_string_rejection")
VOXMERIN_JSON_ENUM(IpcFailure, VOXMERIN_IPC_FAILURE);

#define VOXMERIN_LOSS_BOUNDARY(X) \
  X(StringReportingBoundary, "string_reporting_boundary") X(OpaqueError, "opaque_error")
VOXMERIN_JSON_ENUM(LossBoundary, VOXMERIN_LOSS_BOUNDARY);

// "handoff_io" is also a CauseCategory name, at 21 there and at 2 here. Timeout and AbortTimeout
// are distinct reasons with distinct strings, so a check for one misses the other.
#define VOXMERIN_ADMIN_REASON(X)                                                    \
  X(Cancelled, "cancelled") X(Launch, "launch") X(HandoffIo, "handoff_io")         \
  X(InvalidToken, "invalid_token") X(InvalidDecision, "invalid_decision")          \
  X(ChildExited, "child_exited") X(Timeout, "timeout") X(MissingHandle, "missing_handle") \
  X(Wait, "wait") X(AbortTimeout, "abort_timeout")
VOXMERIN_JSON_ENUM(AdminReason, VOXMERIN_ADMIN_REASON);

// As in CauseCategory, Unknown has to be chosen by the code that records the step; a failed name
// lookup doesn't produce it.
#define VOXMERIN_HANDOFF_STEP(X)                                                 \
  X(DirectoryCreate, "directory_create") X(StaleDecisionRemove, "stale_decision_remove") \
  X(DecisionAbsenceCheck, "decision_absence_check") X(DecisionRead, "decision_read")   \
  X(DecisionCreate, "decision_create") X(DecisionWrite, "decision_write")              \
  X(CurrentExecutable, "current_executable") X(Unknown, "unknown")
VOXMERIN_JSON_ENUM(HandoffStep, VOXMERIN_HANDOFF_STEP);

#define VOXMERIN_HOTKEY_LISTENER_ERROR_KIND(X)                                          \
  X(InvalidHotkey, "invalid_hotkey") X(UnsupportedPlatform, "unsupported_platform")    \
  X(AlreadyActiveListener, "already_active_listener")                                  \
  X(BackendStartFailed, "backend_start_failed") X(BackendStopFailed, "backend_stop_failed") \
  X(ReadyTimeout, "ready_timeout") X(HeartbeatLost, "heartbeat_lost")                  \
  X(CaptureFailed, "capture_failed")
VOXMERIN_JSON_ENUM(HotkeyListenerErrorKind, VOXMERIN_HOTKEY_LISTENER_ERROR_KIND);

// NoMicrophone is written "no_microphone" here and "noMicrophone" in DictationState, so passing
// one enumeration's string to the other's reader gives nullopt.
#define VOXMERIN_AUDIO_INPUT_ERROR_KIND(X)                                              \
  X(NoMicrophone, "no_microphone") X(MicrophoneNotFound, "microphone_not_found")       \
  X(PermissionDenied, "permission_denied") X(DeviceBusy, "device_busy")                \
  X(UnsupportedFormat, "unsupported_format") X(InvalidAudioData, "invalid_audio_data") \
  X(RecordingStartFailed, "recording_start_failed")                                    \
  X(RecordingRuntimeFailed, "recording_runtime_failed")                                \
  X(RecordingLimitExceeded, "recording_limit_exceeded")                                \
  X(DeviceEnumerationFailed, "device_enumeration_failed")
VOXMERIN_JSON_ENUM(AudioInputErrorKind, VOXMERIN_AUDIO_INPUT_ERROR_KIND);

// "unsupported_platform" also appears in HotkeyListenerErrorKind and KeyOutputErrorKind. The
// duplicate check looks at one table at a time, so the string alone doesn't tell which enumeration
// it belongs to.
#define VOXMERIN_AUDIO_BACKEND_ERROR_KIND(X)                                              \
  X(DeviceNotAvailable, "device_not_available") X(InvalidArgument, "invalid_argument")   \
  X(StreamIdOverflow, "stream_id_overflow")                                              \
  X(StreamConfigNotSupported, "stream_config_not_supported")                             \
  X(StreamTypeNotSupported, "stream_type_not_supported")                                 \
  X(UnsupportedPlatform, "unsupported_platform") X(BackendSpecific, "backend_specific")  \
  X(StreamInvalidated, "stream_invalidated") X(BufferUnderrun, "buffer_underrun")
VOXMERIN_JSON_ENUM(AudioBackendErrorKind, VOXMERIN_AUDIO_BACKEND_ERROR_KIND);

// The second item of each pair is a bare identifier, because the macro uses it both as a second
// enumerator and, turned into text, as the serialised name. It therefore can't be a C++ keyword or
// hold a hyphen.
#define VOXMERIN_KEY_OUTPUT_ERROR_KIND(X)                                                   \
  X(ClipboardWindowCreateFailed, clipboard_window_create_failed)                         \
  X(ClipboardOpenFailed, clipboard_open_failed)                                          \
  X(ClipboardSnapshotFailed, clipboard_snapshot_failed)                                  \
  X(ClipboardEmptyFailed, clipboard_empty_failed)                                        \
  X(ClipboardAllocFailed, clipboard_alloc_failed)                                        \
  X(ClipboardLockFailed, clipboard_lock_failed) X(ClipboardSetFailed, clipboard_set_failed) \
  X(ClipboardVerifyFailed, clipboard_verify_failed)                                      \
  X(ClipboardRestoreFailed, clipboard_restore_failed)                                    \
  X(InputStateConflict, input_state_conflict) X(SendInputFailed, send_input_failed)    \
  X(PartialSendInput, partial_send_input) X(InvalidShortcut, invalid_shortcut)         \
  X(EmptyShortcut, empty_shortcut) X(UnicodeTypingFailed, unicode_typing_failed)       \
  X(UnsupportedPlatform, unsupported_platform)
// The aliases follow the full list and each repeats an existing value: PartialSendInput and
// partial_send_input are both 11. The name table has one entry per pair, so enum_count gives 16,
// not 32. A switch can't have a case for both spellings, since their values are equal.
VOXMERIN_JSON_ENUM_SNAKE(KeyOutputErrorKind, VOXMERIN_KEY_OUTPUT_ERROR_KIND);

// For a single word the two spellings differ only in case: Restore and restore are the same value,
// and "restore" is the string.
#define VOXMERIN_CLIPBOARD_STAGE(X)                                                \
  X(PrepareText, prepare_text) X(PrepareSelection, prepare_selection)         \
  X(ReadSelection, read_selection) X(Restore, restore) X(CleanupMarker, cleanup_marker)
VOXMERIN_JSON_ENUM_SNAKE(ClipboardStage, VOXMERIN_CLIPBOARD_STAGE);

// ResponseTimeout is in RunnerKind too, but only this declaration also allows the spelling
// ClipboardWorkerFailure::response_timeout; RunnerKind is declared from quoted strings and has no
// aliases.
#define VOXMERIN_CLIPBOARD_WORKER_FAILURE(X)                                        \
  X(ResponseTimeout, response_timeout) X(ChannelDisconnected, channel_disconnected) \
  X(DeadlineExpired, deadline_expired)
VOXMERIN_JSON_ENUM_SNAKE(ClipboardWorkerFailure, VOXMERIN_CLIPBOARD_WORKER_FAILURE);

#define VOXMERIN_CLIPBOARD_READ_FAILURE(X) \
  X(UnavailableUnicode, unavailable_unicode) X(InvalidUnicode, invalid_unicode)
VOXMERIN_JSON_ENUM_SNAKE(ClipboardReadFailure, VOXMERIN_CLIPBOARD_READ_FAILURE);

#define VOXMERIN_CLIPBOARD_OPERATION(X) X(TextPaste, text_paste) X(SelectionCopy, selection_copy)
VOXMERIN_JSON_ENUM_SNAKE(ClipboardOperation, VOXMERIN_CLIPBOARD_OPERATION);

#define VOXMERIN_CLIPBOARD_OUTCOME(X)                                                    \
  X(FallbackWithoutRestore, fallback_without_restore)                                 \
  X(SnapshotRecovered, snapshot_recovered) X(PreparationFailed, preparation_failed)
VOXMERIN_JSON_ENUM_SNAKE(ClipboardOutcome, VOXMERIN_CLIPBOARD_OUTCOME);

// Renaming a snake_case item changes the C++ alias and the JSON string together, so code that
// compiles after such a rename can still meet the old string in existing text.
#define VOXMERIN_CLIPBOARD_SNAPSHOT_FAILURE(X)                                      \
  X(Enumeration, enumeration) X(ReadUnavailable, read_unavailable)             \
  X(UnsupportedStorage, unsupported_storage) X(EmptyData, empty_data)          \
  X(SizeLimit, size_limit) X(Allocation, allocation) X(Lock, lock)
VOXMERIN_JSON_ENUM_SNAKE(ClipboardSnapshotFailure, VOXMERIN_CLIPBOARD_SNAPSHOT_FAILURE);

#define VOXMERIN_RUNNER_KIND(X)                                                         \
  X(SpawnFailed, "spawn_failed") X(RequestWriteFailed, "request_write_failed")         \
  X(RequestWriteTimeout, "request_write_timeout") X(ResponseTimeout, "response_timeout") \
  X(ResponseReadFailed, "response_read_failed")                                        \
  X(ResponseReaderStopped, "response_reader_stopped")                                  \
  X(WorkerUnavailable, "worker_unavailable") X(NotStarted, "not_started")              \
  X(UnexpectedResponse, "unexpected_response") X(DecodeFailed, "decode_failed")        \
  X(VadFailed, "vad_failed") X(RuntimeMissing, "runtime_missing")                      \
  X(RecognizerUnavailable, "recognizer_unavailable") X(ResultUnavailable, "result_unavailable")
VOXMERIN_JSON_ENUM(RunnerKind, VOXMERIN_RUNNER_KIND);

// Here the strings are the PascalCase names themselves, following the error names of JavaScript
// and the DOM. Capitals count: "TypeError" is found, "type_error" is not.
#define VOXMERIN_FRONTEND_KIND(X)                                                        \
  X(Error, "Error") X(TypeError, "TypeError") X(RangeError, "RangeError")              \
  X(ReferenceError, "ReferenceError") X(SyntaxError, "SyntaxError")                    \
  X(URIError, "URIError") X(EvalError, "EvalError") X(AggregateError, "AggregateError") \
  X(DOMException, "DOMException") X(AbortError, "AbortError")                          \
  X(NotAllowedError, "NotAllowedError") X(NotFoundError, "NotFoundError")              \
  X(SecurityError, "SecurityError") X(QuotaExceededError, "QuotaExceededError")        \
  X(InvalidStateError, "InvalidStateError") X(NetworkError, "NetworkError")            \
  X(TimeoutError, "TimeoutError") X(UnknownError, "UnknownError")                      \
  X(NonErrorRejection, "NonErrorRejection")
VOXMERIN_JSON_ENUM(FrontendKind, VOXMERIN_FRONTEND_KIND);

// The variants of UpdateFailureKind; `Http` carries a status (see below).
#define VOXMERIN_UPDATE_FAILURE_VARIANT(X)                                             \
  X(Network, "Network") X(Timeout, "Timeout") X(Dns, "Dns") X(Tls, "Tls")              \
  X(AccessDenied, "AccessDenied") X(Proxy, "Proxy")                                    \
  X(ServerUnreachable, "ServerUnreachable")                                            \
  X(ConnectivityUnconfirmed, "ConnectivityUnconfirmed") X(Http, "Http")                \
  X(InvalidManifest, "InvalidManifest") X(InvalidPolicy, "InvalidPolicy")              \
  X(InvalidBlockmap, "InvalidBlockmap") X(InvalidRange, "InvalidRange")                \
  X(InvalidSignature, "InvalidSignature") X(Io, "Io") X(Internal, "Internal")
// "Http" is in this table like the rest, so a lookup by name yields the variant (8) but no status.
// The status exists only in UpdateFailureKind, which is why the object form {"Http":404} can't be
// handled by the table alone.
VOXMERIN_JSON_ENUM(UpdateFailureVariant, VOXMERIN_UPDATE_FAILURE_VARIANT);

// An update failure kind: a plain variant, or Http with its status. Written as
// the variant's string, or as {"Http":404} for an HTTP status.
struct UpdateFailureKind {
  // The default is Internal, the last entry, and not the zero value Network, so a kind that was
  // never set doesn't pass for a network failure.
  UpdateFailureVariant variant = UpdateFailureVariant::Internal;
  // It stays 0 for the other variants. Equality compares it as well, so a leftover status on a
  // Network value would make it unequal to a plain Network value.
  std::uint16_t http_status = 0;  // meaningful for Http only

  // Sets both fields together: http(404) gives {Http, 404}. The braces fill the fields in the
  // order they are declared, so variant has to stay before http_status. The status is stored as
  // given, with no check of its range.
  static UpdateFailureKind http(std::uint16_t status) {
    return {UpdateFailureVariant::Http, status};
  }
  // Compares the variant and the status, so http(404) and http(500) differ. To ask only whether a
  // failure is an HTTP one, compare variant alone.
  bool operator==(const UpdateFailureKind&) const = default;
};

}  // namespace voxmerin
