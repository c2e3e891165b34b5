// Classification of typed errors and of failure messages.

#include <gtest/gtest.h>

#include <cerrno>

#include "voxmerin/diagnostic_model/classify.hpp"

namespace voxmerin {
namespace {

// Only the causes are compared as text; the operation and capture location are checked separately.
std::string causes_of(const Diagnostic& d) { return cause_list_debug_text(d.causes); }

// A chain of errors, the first given being the outermost.
AnyError chain(std::vector<AnyError> links) {
  // Built from the innermost error outwards, because each error needs its source when it is
  // constructed. The list must not be empty, as back() is taken unconditionally.
  AnyError error = std::move(links.back());
  // The decrement in the condition skips the last link and still reaches index 0 without wrapping:
  // three links visit 1 and then 0, and a single link skips the loop.
  for (std::size_t i = links.size() - 1; i-- > 0;) {
    // The visit recovers the concrete type, so the new AnyError holds the typed error itself with
    // the chain built so far as its source. Classification depends on that type.
    error = std::visit([&](auto e) { return AnyError(std::move(e), error); }, links[i].value());
  }
  return error;
}

// Several codes share a kind, for example 2, 3 and 67 for NotFound. Codes outside the table,
// including 0 and negative ones, must fall back to Other instead of failing.
TEST(OsCodes, WindowsTable) {
  struct Case {
    std::int32_t code;
    IoKind kind;
  };
  const Case cases[] = {
      {2, IoKind::NotFound},
      {3, IoKind::NotFound},
      {67, IoKind::NotFound},
      {5, IoKind::PermissionDenied},
      {10013, IoKind::PermissionDenied},
      {80, IoKind::AlreadyExists},
      {183, IoKind::AlreadyExists},
      {109, IoKind::BrokenPipe},
      {232, IoKind::BrokenPipe},
      {87, IoKind::InvalidInput},
      {10022, IoKind::InvalidInput},
      {10035, IoKind::WouldBlock},
      {121, IoKind::TimedOut},
      {15403, IoKind::TimedOut},
      {10060, IoKind::TimedOut},
      {32, IoKind::Other},
      {0, IoKind::Other},
      {-5, IoKind::Other},
  };
  // The code is printed on failure because the kinds alone would not identify the row.
  for (const auto& c : cases) EXPECT_EQ(io_kind_from_windows_code(c.code), c.kind) << c.code;
}

// One errno gives one kind on every path: the error built from it, the
// class a diagnostic carries for it, and a bare OS code met in an audio error.
TEST(OsCodes, OneErrnoOneKindEverywhere) {
  // The error's own kind is finer than the one in a diagnostic. A full disk, a read-only
  // filesystem and a busy resource are distinct on the error but all become Other in the
  // diagnostic, where the OS code still tells them apart.
  struct Case {
    int errno_value;
    IoErrorKind kind;
    IoKind diagnostic_kind;
  };
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound, IoKind::NotFound},
      {EACCES, IoErrorKind::PermissionDenied, IoKind::PermissionDenied},
      {EPERM, IoErrorKind::PermissionDenied, IoKind::PermissionDenied},
      {EEXIST, IoErrorKind::AlreadyExists, IoKind::AlreadyExists},
      {EINVAL, IoErrorKind::InvalidInput, IoKind::InvalidInput},
      {ETIMEDOUT, IoErrorKind::TimedOut, IoKind::TimedOut},
      {EINTR, IoErrorKind::Interrupted, IoKind::Interrupted},
      {EPIPE, IoErrorKind::BrokenPipe, IoKind::BrokenPipe},
      {EAGAIN, IoErrorKind::WouldBlock, IoKind::WouldBlock},
      {ENOSPC, IoErrorKind::StorageFull, IoKind::Other},
      {EROFS, IoErrorKind::ReadOnlyFilesystem, IoKind::Other},
      {EBUSY, IoErrorKind::ResourceBusy, IoKind::Other},
      {EIO, IoErrorKind::Uncategorized, IoKind::Other},
      {0, IoErrorKind::Uncategorized, IoKind::Other},
  };
  for (const Case& c : cases) {
    // Names the errno in every failure message of this pass, since the checks below look the same
    // for each row.
    SCOPED_TRACE(c.errno_value);
    const IoError error = IoError::from_errno(c.errno_value);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.os_code, c.errno_value);
    EXPECT_EQ(io_error_kind_from_errno(c.errno_value), c.kind);
    EXPECT_EQ(io_kind_of(error.kind), c.diagnostic_kind);
    EXPECT_EQ(io_kind_from_os_code(c.errno_value), c.diagnostic_kind);
    // For ENOENT this gives "[Io { kind: NotFound, os_code: Some(2) }]". The code is kept even for
    // 0, which must show as Some(0) and not as None.
    const std::string expected = "[Io { kind: " + json::enum_debug_name(c.diagnostic_kind) + ", os_code: Some(" +
                                 std::to_string(c.errno_value) + ") }]";
    EXPECT_EQ(causes_of(diagnostic_from_error("op", error)), expected);
  }
  // An error built from errno shows the system text with the number, whereas a custom one shows
  // just its own message. The 32 is the Linux value of EPIPE.
  EXPECT_EQ(IoError::from_errno(EPIPE).display(), "Broken pipe (os error 32)");
  EXPECT_EQ(IoError::custom(IoErrorKind::WriteZero, "short").display(), "short");
}

TEST(ClassifyError, IoErrors) {
  EXPECT_EQ(causes_of(diagnostic_from_error("op", IoError::from_errno(EACCES))),
            "[Io { kind: PermissionDenied, os_code: Some(13) }]");
  // An I/O error wrapping a JSON reader error: the wrapped error is the next link.
  json::ReadError syntax{JsonKind::Syntax, "expected value", json::Position{3, 7}};
  EXPECT_EQ(causes_of(diagnostic_from_error("op", AnyError(IoError{IoErrorKind::InvalidData, "bad"}, syntax))),
            "[Io { kind: InvalidData, os_code: None }, Json { kind: Syntax, line: 3, column: 7 }]");
}

TEST(ClassifyError, ChainsStopAtEightCauses) {
  // Ten identical links give eight equal causes: the limit cuts the chain, and repeats are not
  // merged.
  std::vector<AnyError> links(10, AnyError(OpaqueError{"x"}));
  const Diagnostic d = diagnostic_from_error("op", chain(links));
  EXPECT_EQ(d.causes, CauseList(8, Cause::unknown(LossBoundary::OpaqueError)));

  // The limit also covers causes carried inside one error. The update failure itself takes the
  // first place, so seven of its ten carried causes fit and index 7 is still an http(500).
  UpdateFailure update{UpdateFailureKind::http(503), "m", CauseList(10, Cause::http(500))};
  const Diagnostic u = diagnostic_from_error("op", update);
  ASSERT_EQ(u.causes.size(), 8u);
  EXPECT_EQ(u.causes[0], Cause::update(UpdateFailureKind::http(503)));
  EXPECT_EQ(u.causes[7], Cause::http(500));
}

TEST(ClassifyError, ExtraCausesOfRecords) {
  // One record yields three causes in a fixed order: the audio kind, then the backend kind, then
  // the OS code as an Io cause.
  AudioInputError audio{AudioInputErrorKind::MicrophoneNotFound, "m", ENOENT,
                        AudioBackendErrorKind::DeviceNotAvailable};
  EXPECT_EQ(causes_of(diagnostic_from_error("op", audio)),
            "[Audio { kind: MicrophoneNotFound }, AudioBackend { kind: DeviceNotAvailable }, "
            "Io { kind: NotFound, os_code: Some(2) }]");
  // As the eighth link, only its main cause fits.
  std::vector<AnyError> links(7, AnyError(OpaqueError{"x"}));
  // Seven opaque links come first, so the audio error fills the eighth and last place, and its
  // backend and Io causes are dropped.
  links.push_back(audio);
  const Diagnostic late = diagnostic_from_error("op", chain(links));
  ASSERT_EQ(late.causes.size(), 8u);
  EXPECT_EQ(late.causes[7], Cause::audio(AudioInputErrorKind::MicrophoneNotFound));

  // The stage goes into the KeyOutput cause itself, while the OS code and the HRESULT follow as
  // causes of their own, in that order.
  KeyOutputError key(KeyOutputErrorKind::ClipboardOpenFailed, "busy");
  key.os_code = EACCES;
  key.hresult = -2147024891;
  key.clipboard_stage = ClipboardStage::PrepareText;
  EXPECT_EQ(causes_of(diagnostic_from_error("op", key)),
            "[KeyOutput { kind: ClipboardOpenFailed, clipboard: None, snapshot_attempt: None, "
            "stage: Some(PrepareText), worker_failure: None, read_failure: None }, "
            "Io { kind: PermissionDenied, os_code: Some(13) }, Hresult { code: -2147024891 }]");

  // The error's own chain of causes is walked, clipboard details copied.
  KeyOutputError outer(KeyOutputErrorKind::ClipboardRestoreFailed, "restore");
  // The inner braces make a list with one default attempt, which is enough to see that the
  // clipboard details reach the cause.
  set_clipboard_diagnostic(outer, {ClipboardOperation::TextPaste, ClipboardOutcome::SnapshotRecovered, {{}}});
  outer = append_cause(std::move(outer), KeyOutputError(KeyOutputErrorKind::SendInputFailed, "x"));
  // The walk finishes the causes appended to the outer error before it moves to the next link, so
  // SendInputFailed comes ahead of the opaque error.
  const Diagnostic chained = diagnostic_from_error("op", chain({outer, OpaqueError{"below"}}));
  ASSERT_EQ(chained.causes.size(), 3u);
  ASSERT_TRUE(chained.causes[0].get_if<cause::KeyOutput>()->clipboard);
  EXPECT_EQ(chained.causes[1], Cause::key_output(KeyOutputErrorKind::SendInputFailed));
  EXPECT_EQ(chained.causes[2], Cause::unknown(LossBoundary::OpaqueError));

  // The stage is given as text and must match a stored name exactly: "native_styles" is known, but
  // the capitalised "Monitor" below becomes Unknown. The carried causes follow in both cases.
  WidgetCreationError widget{"native_styles", "s", {Cause::channel_closed()}};
  EXPECT_EQ(causes_of(diagnostic_from_error("op", widget)), "[Window { stage: NativeStyles }, ChannelClosed]");
  widget.stage = "Monitor";
  EXPECT_EQ(causes_of(diagnostic_from_error("op", widget)), "[Window { stage: Unknown }, ChannelClosed]");
}

TEST(ClassifyError, MainCauseByRecord) {
  struct Case {
    AnyError error;
    Cause cause;
  };
  using C = AdminRestartError::Case;
  // Each error must give exactly one cause. An admin launch code of -1 is reinterpreted as
  // unsigned 4294967295. Handoff operations are matched with case, so "Decision_read" gives the
  // Unknown step, and a missing kind becomes Other. Shell texts are matched whole, after an
  // optional "runtime error: " prefix: a trailing full stop is enough to lose the match, and a
  // prefix with nothing after it is an opaque error.
  const Case cases[] = {
      {Base64Error{EncodingKind::InvalidPadding}, Cause::encoding(EncodingKind::InvalidPadding)},
      {HotkeyListenerError{HotkeyListenerErrorKind::HeartbeatLost, "m"},
       Cause::hotkey(HotkeyListenerErrorKind::HeartbeatLost)},
      {WindowsError{-2147024894}, Cause::hresult(-2147024894)},
      {WindowsError{}, Cause::hresult(0)},
      {json::ReadError{JsonKind::Data, "missing field", json::Position{2, 4}}, Cause::json(JsonKind::Data, 2, 4)},
      {AdminRestartError{.which = C::UacCancelled}, Cause::admin(AdminReason::Cancelled)},
      {AdminRestartError{.which = C::LaunchFailed, .code = -1}, Cause::admin(AdminReason::Launch, 4294967295u)},
      {AdminRestartError{.which = C::ProcessWaitFailed, .code = 6}, Cause::admin(AdminReason::Wait, 6u)},
      {AdminRestartError{.which = C::AbortCleanupTimedOut}, Cause::admin(AdminReason::AbortTimeout)},
      {AdminRestartError{.which = C::HandoffIo, .operation = "decision_read", .kind = IoKind::NotFound, .os_code = 2},
       Cause::handoff_io(HandoffStep::DecisionRead, IoKind::NotFound, 2)},
      {AdminRestartError{.which = C::HandoffIo, .operation = "Decision_read"},
       Cause::handoff_io(HandoffStep::Unknown, IoKind::Other)},
      {ShellError{"runtime error: failed to create window"}, Cause::window_creation_failed()},
      {ShellError{std::string(kShellWebviewRuntimeMissing)}, Cause::webview_runtime_missing()},
      {ShellError{"failed to receive message from webview"}, Cause::channel_closed()},
      {ShellError{"the underlying handle is not available"}, Cause::handle_unavailable()},
      {ShellError{"runtime error: "}, Cause::unknown(LossBoundary::OpaqueError)},
      {ShellError{"failed to create window."}, Cause::unknown(LossBoundary::OpaqueError)},
  };
  for (const auto& c : cases) {
    const Diagnostic d = diagnostic_from_error("op", c.error);
    // Fatal, because the next check reads element 0 and needs it to exist.
    ASSERT_EQ(d.causes.size(), 1u) << cause_debug_text(c.cause);
    EXPECT_EQ(d.causes[0], c.cause) << cause_list_debug_text(d.causes);
  }
}

TEST(ClassifyError, CarriedDiagnosticIsCopiedUnchanged) {
  // The line is overwritten with 7 and the operation differs from the "x" passed below, so
  // rebuilding the diagnostic instead of copying it would show up in the comparison.
  Diagnostic carried = new_diagnostic("notification_window", {Cause::task_cancelled()});
  carried.capture_line = 7;
  carried.notification = NotificationRecoveryContext{};
  const Diagnostic d = diagnostic_from_error("x", NotificationReport{carried, "detail"});
  EXPECT_EQ(d, carried);
  // Further down the chain a report is an unknown error.
  const Diagnostic below = diagnostic_from_error("x", chain({OpaqueError{"a"}, WidgetReport{carried, ""}}));
  EXPECT_EQ(below.causes, CauseList(2, Cause::unknown(LossBoundary::OpaqueError)));
}

TEST(NewDiagnostic, OperationAndCaptureLocation) {
  // The expected line further down is counted back from its own position: __LINE__ - 3 must land
  // on this call. Inserting or removing a line between the two breaks the check. Nine causes are
  // passed so that the cut to eight shows as well.
  const Diagnostic d = new_diagnostic("ok", CauseList(9, Cause::channel_closed()));
  EXPECT_EQ(d.causes.size(), 8u);
  EXPECT_EQ(d.capture_file, "classify_test.cpp");
  EXPECT_EQ(d.capture_line, static_cast<std::uint32_t>(__LINE__ - 3));
  EXPECT_EQ(d.stack_origin, StackOrigin::Capture);

  // Empty, spaced, non-ASCII and overlong names all become "unknown" as a whole. The limit is
  // inclusive: 64 letters pass and 65 do not. Dot, hyphen and underscore are allowed.
  EXPECT_EQ(sanitize_diagnostic_token(""), "unknown");
  EXPECT_EQ(sanitize_diagnostic_token("a b"), "unknown");
  EXPECT_EQ(sanitize_diagnostic_token("ошибка"), "unknown");
  EXPECT_EQ(sanitize_diagnostic_token(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(sanitize_diagnostic_token(std::string(65, 'a')), "unknown");
  EXPECT_EQ(sanitize_diagnostic_token("widget.cleanup-timer_2"), "widget.cleanup-timer_2");

  // A path with nothing after its last separator has no file name, so it gets the same placeholder
  // as an empty one.
  EXPECT_EQ(capture_file_name("src/dir/"), "<path>");
  EXPECT_EQ(capture_file_name(""), "<path>");
  EXPECT_EQ(capture_file_name(R"(C:\src\main.rs)"), "main.rs");
  EXPECT_EQ(capture_file_name("a/" + std::string(200, 'f')), std::string(128, 'f'));
  // Each letter takes two bytes in UTF-8, so keeping 128 of the 200 characters leaves 256 bytes. A
  // limit counted in bytes would give 128 here.
  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "ф";
  EXPECT_EQ(capture_file_name(cyrillic).size(), 256u);
}

// The causes are compared as debug text, which keeps a row readable even when one message gives
// several causes.
struct MessageCase {
  const char* operation;
  std::string message;
  const char* causes;
};

// A message is scanned for known tokens, and the causes follow their position in the text, not a
// fixed order by type: an OS error ahead of DeviceBusy stays first. A message without a usable
// token gives one Unknown cause.
TEST(ClassifyMessage, TokensInTextOrder) {
  // Number tokens must be complete. A plus sign is accepted, but a lone minus, 2147483648 (one
  // above the signed 32-bit maximum), a space before the bracket, a missing bracket and a
  // hexadecimal HRESULT are all ignored. A repeated name such as InvalidHotkey counts once. The
  // recovery reasons apply only under their own operation name, and closed-channel texts must
  // match to the last character, so a trailing space loses them.
  const MessageCase cases[] = {
      {"op", "PermissionDenied: no access (os error 13)",
       "[Audio { kind: PermissionDenied }, Io { kind: PermissionDenied, os_code: Some(13) }]"},
      {"op", "MicrophoneNotFound: gone (audio backend DeviceNotAvailable) (os error 2)",
       "[Audio { kind: MicrophoneNotFound }, AudioBackend { kind: DeviceNotAvailable }, "
       "Io { kind: NotFound, os_code: Some(2) }]"},
      {"op", "ClipboardOpenFailed: busy (os error 13) (HRESULT -2147024891)",
       "[KeyOutput { kind: ClipboardOpenFailed, clipboard: None, snapshot_attempt: None, "
       "stage: None, worker_failure: None, read_failure: None }, "
       "Io { kind: PermissionDenied, os_code: Some(13) }, Hresult { code: -2147024891 }]"},
      {"op", "failed (HRESULT 0x80070005)", "[Unknown { lost_at: StringReportingBoundary }]"},
      {"op", "failed (os error 5", "[Unknown { lost_at: StringReportingBoundary }]"},
      {"op", "bad (os error +7) (os error -) (os error 2147483648) (os error 1 )",
       "[Io { kind: Other, os_code: Some(7) }]"},
      {"op", "UnsupportedPlatform: nothing here", "[Unknown { lost_at: StringReportingBoundary }]"},
      {"op", "model runner VAD failed: model runner is not started",
       "[Runner { kind: VadFailed }, Runner { kind: NotStarted }]"},
      {"op", "model runner decode failed: failed to create recognizer",
       "[Runner { kind: DecodeFailed }, Runner { kind: RecognizerUnavailable }]"},
      {"op", "model runner request writer stopped", "[Runner { kind: RequestWriteFailed }]"},
      {"op", "InvalidHotkey: x InvalidHotkey: y", "[Hotkey { kind: InvalidHotkey }]"},
      {"op", "(os error 4) then DeviceBusy: later",
       "[Io { kind: Interrupted, os_code: Some(4) }, Audio { kind: DeviceBusy }]"},
      {"desktop_data_corruption_recovered", "reason=invalid_json; backup=/x", "[InvalidJsonRecovery]"},
      {"desktop_data_corruption_recovered", "reason=incompatible_schema; backup=/x", "[IncompatibleSchemaRecovery]"},
      {"other", "reason=invalid_json; backup=/x", "[Unknown { lost_at: StringReportingBoundary }]"},
      {"op", "receiving on a closed channel", "[ChannelClosed]"},
      {"op", "sending on a closed channel", "[ChannelClosed]"},
      {"op", "receiving on a closed channel ", "[Unknown { lost_at: StringReportingBoundary }]"},
      {"op", std::string(kShellWebviewRuntimeMissing), "[WebviewRuntimeMissing]"},
      {"op", "the underlying handle is not available", "[HandleUnavailable]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(causes_of(diagnostic_from_message(c.operation, c.message)), c.causes) << c.message;
  }
}

// The audio capture error's text carries its causes to the message classifier.
TEST(ClassifyMessage, AudioErrorTextKeepsItsCauses) {
  // The message contains a colon and brackets of its own, which must not be taken for a token or
  // hide the real ones after it.
  AudioInputError audio{AudioInputErrorKind::DeviceBusy, "in use: (x)", EBUSY,
                        AudioBackendErrorKind::StreamInvalidated};
  const Diagnostic typed = diagnostic_from_error("op", audio);
  // Formatting and classifying must agree: a change to the wording of the error text that the
  // classifier does not follow loses causes here.
  const Diagnostic text = diagnostic_from_message("op", format_audio_input_error(audio));
  EXPECT_EQ(text.causes, typed.causes);
}

TEST(ClassifyMessage, KeyOutputErrorTextKeepsItsCauses) {
  // Carries both an OS code and an HRESULT, so the displayed text has to keep the two numbers and
  // their order for the causes to be equal.
  KeyOutputError key(KeyOutputErrorKind::PartialSendInput, "sent 3 of 5");
  key.os_code = EAGAIN;
  key.hresult = -2147024891;
  EXPECT_EQ(diagnostic_from_message("op", key_output_error_display(key)).causes,
            diagnostic_from_error("op", key).causes);
}

TEST(ClassifyMessage, NumericTokensCappedAtEight) {
  std::string text;
  // Unlike repeated names, repeated numbers are each kept, so ten tokens reach the limit of eight.
  for (int i = 0; i < 10; ++i) text += "(os error 2) ";
  const Diagnostic d = diagnostic_from_message("op", text);
  EXPECT_EQ(d.causes, CauseList(8, Cause::io(IoKind::NotFound, 2)));
  // The capture location is that of the caller, not of the classifier's own source file.
  EXPECT_EQ(d.capture_file, "classify_test.cpp");
}

}  // namespace
}  // namespace voxmerin
