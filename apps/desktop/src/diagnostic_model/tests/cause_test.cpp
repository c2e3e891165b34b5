// Written, value and debug forms of causes and diagnostics, byte for byte.

#include <gtest/gtest.h>

#include "voxmerin/diagnostic_model/diagnostic.hpp"

namespace voxmerin {
namespace {

// Compact text of a value tree. Object keys come out sorted here, so the expected texts differ in
// key order from those of the direct writer.
std::string value_text(const Result<json::Value, json::WriteError>& v) {
  EXPECT_TRUE(v.ok());
  return *json::to_compact(*v);
}

// Two tries: the first failed at the lock on format 13 after 4 ms, the second had no failure and
// took 6 ms. The first carries os_code 0 on purpose, since zero must be written as 0 and only an
// absent code as null.
ClipboardDiagnostic recovered_paste() {
  return {ClipboardOperation::TextPaste,
          ClipboardOutcome::SnapshotRecovered,
          {{ClipboardSnapshotFailure::Lock, 13, 4, 0, std::nullopt},
           {std::nullopt, std::nullopt, 6, std::nullopt, std::nullopt}}};
}

// Compares whole strings, so key order, spelling and the treatment of absent fields are all part
// of the checked format. Changing any of them breaks a row here.
TEST(CauseWrittenForm, ExamplesOfEachShape) {
  struct Case {
    Cause cause;
    const char* text;
  };
  // Absent values follow two rules, depending on the field. An io, admin or process_exit cause
  // writes a missing code as null, while a frontend cause leaves the key out, as key_output does
  // with its optional details. The rows also pin the number ranges: line and column reach the
  // largest 64-bit value without rounding, an admin code is unsigned up to 4294967295, and an
  // HRESULT is signed, so 0x80070002 is written as -2147024894.
  const Case cases[] = {
      {Cause::io(IoKind::NotFound, 2), R"({"category":"io","kind":"not_found","os_code":2})"},
      {Cause::io(IoKind::Other), R"({"category":"io","kind":"other","os_code":null})"},
      {Cause::json(JsonKind::Syntax, 1, 7), R"({"category":"json","kind":"syntax","line":1,"column":7})"},
      {Cause::json(JsonKind::Eof, UINT64_MAX, UINT64_MAX),
       R"({"category":"json","kind":"eof","line":18446744073709551615,"column":18446744073709551615})"},
      {Cause::channel_closed(), R"({"category":"channel_closed"})"},
      {Cause::frontend(FrontendKind::TypeError), R"({"category":"frontend","kind":"TypeError"})"},
      {Cause::frontend(FrontendKind::DOMException, 20), R"({"category":"frontend","kind":"DOMException","code":20})"},
      {Cause::update(UpdateFailureKind::http(503)), R"({"category":"update","kind":{"Http":503}})"},
      {Cause::update({UpdateFailureVariant::Timeout, 0}), R"({"category":"update","kind":"Timeout"})"},
      {Cause::unknown(LossBoundary::OpaqueError), R"({"category":"unknown","lost_at":"opaque_error"})"},
      {Cause::process_exit(std::nullopt), R"({"category":"process_exit","code":null})"},
      {Cause::admin(AdminReason::Timeout), R"({"category":"admin","reason":"timeout","os_code":null})"},
      {Cause::admin(AdminReason::Launch, 4294967295u),
       R"({"category":"admin","reason":"launch","os_code":4294967295})"},
      {Cause::hresult(static_cast<std::int32_t>(0x80070002u)), R"({"category":"hresult","code":-2147024894})"},
      {Cause::http(42), R"({"category":"http","status":42})"},
      {Cause::handoff_io(HandoffStep::DecisionWrite, IoKind::PermissionDenied, 5),
       R"({"category":"handoff_io","step":"decision_write","kind":"permission_denied","os_code":5})"},
      {Cause::window(WindowStage::Unknown), R"({"category":"window","stage":"unknown"})"},
      {Cause::key_output(KeyOutputErrorKind::SendInputFailed),
       R"({"category":"key_output","kind":"send_input_failed"})"},
      {Cause::key_output({.kind = KeyOutputErrorKind::ClipboardRestoreFailed,
                          .clipboard = recovered_paste(),
                          .stage = ClipboardStage::Restore}),
       R"({"category":"key_output","kind":"clipboard_restore_failed","clipboard":{"operation":"text_paste","outcome":"snapshot_recovered","attempts":[{"failure":"lock","format":13,"duration_ms":4,"os_code":0,"hresult":null},{"failure":null,"format":null,"duration_ms":6,"os_code":null,"hresult":null}]},"stage":"restore"})"},
      {Cause::key_output({.kind = KeyOutputErrorKind::ClipboardOpenFailed,
                          .snapshot_attempt = ClipboardSnapshotAttempt{},
                          .stage = ClipboardStage::PrepareText}),
       R"({"category":"key_output","kind":"clipboard_open_failed","snapshot_attempt":{"failure":null,"format":null,"duration_ms":0,"os_code":null,"hresult":null},"stage":"prepare_text"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_cause_json(c.cause), c.text);
  }
}

// The value form sorts its keys but must keep the same choice between null and omission as the
// written form: os_code stays as null, the frontend code stays out.
TEST(CauseValueForm, KeysSortedAndOmissionsKept) {
  EXPECT_EQ(value_text(cause_to_json_value(Cause::io(IoKind::NotFound))),
            R"({"category":"io","kind":"not_found","os_code":null})");
  EXPECT_EQ(value_text(cause_to_json_value(Cause::frontend(FrontendKind::Error))),
            R"({"category":"frontend","kind":"Error"})");
  EXPECT_EQ(value_text(cause_to_json_value(Cause::hresult(-2147024891))),
            R"({"category":"hresult","code":-2147024891})");
  // Every optional detail is set, so no key is left out and the full sorted list can be compared.
  // Sorting puts read_failure before stage, although it is given last here.
  auto all = Cause::key_output({KeyOutputErrorKind::ClipboardSetFailed, recovered_paste(), ClipboardSnapshotAttempt{},
                                ClipboardStage::Restore, ClipboardWorkerFailure::ResponseTimeout,
                                ClipboardReadFailure::InvalidUnicode});
  auto v = cause_to_json_value(all);
  ASSERT_TRUE(v.ok());
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"category", "clipboard", "kind", "read_failure", "snapshot_attempt",
                                            "stage", "worker_failure"}));
}

// A kind on its own becomes a plain string, except for the Http update failure, which needs an
// object to carry its status.
TEST(CauseValueForm, KindValues) {
  EXPECT_EQ(kind_to_json_value(IoKind::WouldBlock), json::Value("would_block"));
  EXPECT_EQ(kind_to_json_value(FrontendKind::URIError), json::Value("URIError"));
  EXPECT_EQ(*json::to_compact(kind_to_json_value(UpdateFailureKind::http(404))), R"({"Http":404})");
  EXPECT_EQ(kind_to_json_value(UpdateFailureKind{UpdateFailureVariant::Dns, 0}), json::Value("Dns"));
}

// Debug text uses the enumerator spelling and wraps optionals in Some or None. An absent frontend
// code therefore shows as None here, although the JSON forms omit it.
TEST(CauseDebugText, PascalCaseNames) {
  EXPECT_EQ(cause_debug_text(Cause::io(IoKind::NotFound, 2)), "Io { kind: NotFound, os_code: Some(2) }");
  EXPECT_EQ(cause_debug_text(Cause::hresult(-2147024894)), "Hresult { code: -2147024894 }");
  EXPECT_EQ(cause_debug_text(Cause::channel_closed()), "ChannelClosed");
  EXPECT_EQ(cause_debug_text(Cause::unknown(LossBoundary::StringReportingBoundary)),
            "Unknown { lost_at: StringReportingBoundary }");
  EXPECT_EQ(cause_debug_text(Cause::frontend(FrontendKind::TypeError)), "Frontend { kind: TypeError, code: None }");
}

// Filled field by field instead of through new_diagnostic, so the capture line is a fixed 120 and
// does not move when this file is edited. The stack origin keeps its default, which the expected
// texts show as capture.
Diagnostic window_diagnostic() {
  Diagnostic d;
  d.operation = "notification_window";
  d.causes = {Cause::window_creation_failed()};
  d.capture_file = "<path>";
  d.capture_line = 120;
  return d;
}

// One diagnostic in three forms. The written form keeps declaration order, the value form sorts
// the keys, and the debug text also shows the two absent contexts, which both JSON forms leave
// out.
TEST(DiagnosticWrittenForm, ExampleAndDebugText) {
  const Diagnostic d = window_diagnostic();
  EXPECT_EQ(
      write_diagnostic_json(d),
      R"({"operation":"notification_window","causes":[{"category":"window_creation_failed"}],"capture_file":"<path>","capture_line":120,"stack_origin":"capture"})");
  EXPECT_EQ(
      diagnostic_debug_text(d),
      R"(Diagnostic { operation: "notification_window", causes: [WindowCreationFailed], capture_file: "<path>", capture_line: 120, stack_origin: Capture, startup: None, notification: None })");
  EXPECT_EQ(
      value_text(diagnostic_to_json_value(d)),
      R"({"capture_file":"<path>","capture_line":120,"causes":[{"category":"window_creation_failed"}],"operation":"notification_window","stack_origin":"capture"})");
}

TEST(DiagnosticWrittenForm, TextsListsAndContexts) {
  Diagnostic d;
  // A quote and a newline must be escaped, while the Cyrillic letters must pass through as they
  // are.
  d.operation = "a\"b\nсбой";
  d.capture_file = "x";
  d.capture_line = 4294967295u;
  d.stack_origin = StackOrigin::Panic;
  // One cause more than new_diagnostic would keep. Assigning the list directly bypasses that
  // limit, which shows that the writer does not shorten it.
  d.causes.assign(9, Cause::task_cancelled());
  const std::string text = write_diagnostic_json(d);
  EXPECT_NE(text.find(R"("operation":"a\"b\nсбой")"), std::string::npos);
  // The closing brace right after the stack origin proves that absent contexts add no keys.
  EXPECT_NE(text.find(R"("capture_line":4294967295,"stack_origin":"panic"})"), std::string::npos);
  // The tenth brace is the one that opens the diagnostic itself.
  EXPECT_EQ(std::count(text.begin(), text.end(), '{'), 10);  // nine causes, written in full
  EXPECT_NE(diagnostic_debug_text(d).find(R"(operation: "a\"b\nсбой", causes: [TaskCancelled, )"), std::string::npos);

  // An empty cause list is still written as [], and inside the notification context the missing
  // cleanup and retry are written as null. Omission applies to the context as a whole, not to
  // these members.
  d.causes.clear();
  d.notification = NotificationRecoveryContext{};
  EXPECT_EQ(
      write_diagnostic_json(d),
      R"({"operation":"a\"b\nсбой","causes":[],"capture_file":"x","capture_line":4294967295,"stack_origin":"panic","notification":{"primary":{"stage":"create","runtime_truncated":false,"causes":[]},"cleanup":null,"cleanup_state":"not_started","retry":null,"outcome":"failed"}})");
}

// Sets both contexts and a cause with nested clipboard tries, so that the parts most likely to be
// held indirectly are all present in the copy.
TEST(DiagnosticCopy, DeepCopySurvivesItsSource) {
  auto source = std::make_unique<Diagnostic>(window_diagnostic());
  source->startup = StartupContext{};
  source->notification = NotificationRecoveryContext{};
  source->causes.push_back(
      Cause::key_output({.kind = KeyOutputErrorKind::ClipboardSetFailed, .clipboard = recovered_paste()}));
  const Diagnostic copy = *source;
  // The text has to be taken before the reset, as the source no longer exists afterwards. If the
  // copy shared any storage with it, the second write would read freed memory or give other text.
  const std::string before = write_diagnostic_json(*source);
  source.reset();
  EXPECT_EQ(write_diagnostic_json(copy), before);
}

// The update failure kind: a variant name, or {"Http":<status>}, from text
// and from a parsed value alike.
TEST(UpdateFailureKindForms, ReadAndWritten) {
  // Parse errors and read errors leave through the same result type, so the checks below need not
  // tell them apart.
  const auto from_value = [](std::string_view text) -> Result<UpdateFailureKind, json::ReadError> {
    auto v = json::parse(text);
    if (!v.ok()) return Err(v.error());
    return json::read_value<UpdateFailureKind>(*v);
  };
  EXPECT_EQ(*from_value(R"({"Http":503})"), UpdateFailureKind::http(503));
  EXPECT_EQ(from_value(R"("Timeout")")->variant, UpdateFailureVariant::Timeout);
  // The one-entry object with a null value is an accepted spelling of a plain name.
  EXPECT_EQ(from_value(R"({"Timeout":null})")->variant, UpdateFailureVariant::Timeout);
  // Http needs a status, so the bare name and null are refused, and 70000 and -1 are out of range.
  // Names are case-sensitive, which refuses "timeout", and a bare number is no kind at all.
  for (const char* refused :
       {R"("Http")", R"({"Http":null})", R"({"Http":70000})", R"({"Http":-1})", R"("timeout")", "5"}) {
    EXPECT_FALSE(from_value(refused).ok()) << refused;
  }
  EXPECT_EQ(*json::read_text<UpdateFailureKind>(R"({"Http":404})"), UpdateFailureKind::http(404));
  EXPECT_EQ(*json::to_compact(UpdateFailureKind::http(503)), R"({"Http":503})");
  // The payload 0 belongs only to Http and must not appear in the output for other variants.
  EXPECT_EQ(*json::to_compact(UpdateFailureKind{UpdateFailureVariant::ConnectivityUnconfirmed, 0}),
            R"("ConnectivityUnconfirmed")");
}

// Stored names that differ from the enumerator, and the debug names.
TEST(DiagnosticEnumerations, StoredAndDebugNames) {
  // Succeeded is stored as "success", so stored names cannot be derived from the enumerators by a
  // rule. They come from a table, and changing an entry changes what is read and written.
  EXPECT_EQ(json::enum_name(StartupOutcome::Succeeded), "success");
  EXPECT_EQ(json::enum_name(FrontendKind::DOMException), "DOMException");
  EXPECT_EQ(json::enum_name(UpdateFailureVariant::ConnectivityUnconfirmed), "ConnectivityUnconfirmed");
  EXPECT_EQ(json::enum_debug_name(KeyOutputErrorKind::ClipboardWindowCreateFailed), "ClipboardWindowCreateFailed");
  EXPECT_EQ(json::enum_debug_name(ClipboardOutcome::FallbackWithoutRestore), "FallbackWithoutRestore");
  EXPECT_EQ(json::enum_debug_name(StackOrigin::Panic), "Panic");
  // The list offers stored names, since those are what a reader accepts, not the debug spelling
  // Panic.
  EXPECT_EQ(json::expected_names<StackOrigin>(), "`capture` or `panic`");
}

}  // namespace
}  // namespace voxmerin
