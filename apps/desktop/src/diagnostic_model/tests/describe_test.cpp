// The Russian description lines of causes.

#include <gtest/gtest.h>

#include "voxmerin/diagnostic_model/describe.hpp"

namespace voxmerin {
namespace {

using Lines = std::vector<std::string>;

// An HRESULT is shown twice, as eight hex digits of its unsigned bit pattern and as the signed
// number, so -2147024891 becomes 0x80070005. Zero keeps its leading zeros.
TEST(DescribeCause, LinesByCategory) {
  // Pairs a cause with its complete list of lines, so an extra, missing or reordered line fails
  // the row.
  struct Case {
    Cause cause;
    Lines lines;
  };
  // A missing code is treated by category: io, admin and process_exit say that it is unavailable,
  // while a frontend cause simply has no code line. For key_output the stage or the read failure
  // is added to the first line, and a worker failure gets its own line. Recorded clipboard
  // attempts are numbered from 1. A lone snapshot_attempt gives one line with its step and format;
  // its duration and codes are not shown, as the last row's 9, 5 and 7 demonstrate.
  const Case cases[] = {
      {Cause::io(IoKind::NotFound, 2), {"Причина: io / not_found", "Исходный код ОС: 2"}},
      {Cause::io(IoKind::NotFound), {"Причина: io / not_found", "Исходный код ОС: недоступен"}},
      {Cause::hresult(-2147024891), {"HRESULT: 0x80070005 (-2147024891)"}},
      {Cause::hresult(0), {"HRESULT: 0x00000000 (0)"}},
      {Cause::process_exit(std::nullopt), {"Код завершения процесса: недоступен"}},
      {Cause::process_exit(-1073741819), {"Код завершения процесса: -1073741819"}},
      {Cause::json(JsonKind::Syntax, 3, 14), {"JSON: syntax; строка: 3; столбец: 14"}},
      {Cause::http(503), {"HTTP: 503"}},
      {Cause::unknown(LossBoundary::OpaqueError), {"Причина недоступна: opaque_error"}},
      {Cause::unknown(LossBoundary::StringReportingBoundary), {"Причина недоступна: string_reporting_boundary"}},
      {Cause::channel_closed(), {"Причина: channel_closed"}},
      {Cause::window(WindowStage::NativeHandle), {"Причина: window / native_handle"}},
      {Cause::handoff_io(HandoffStep::DecisionWrite, IoKind::PermissionDenied, 5),
       {"Причина: handoff_io / permission_denied / decision_write", "Исходный код ОС: 5"}},
      {Cause::admin(AdminReason::Launch, 4294967295u), {"Причина: admin / launch", "Исходный код ОС: 4294967295"}},
      {Cause::admin(AdminReason::Cancelled), {"Причина: admin / cancelled", "Исходный код ОС: недоступен"}},
      {Cause::frontend(FrontendKind::DOMException, 20),
       {"Причина: frontend / DOMException", "Исходный код DOMException: 20"}},
      {Cause::frontend(FrontendKind::DOMException), {"Причина: frontend / DOMException"}},
      {Cause::update(UpdateFailureKind::http(503)), {"Причина: update / Http: 503"}},
      {Cause::update({UpdateFailureVariant::Tls, 0}), {"Причина: update / Tls"}},
      {Cause::runner(RunnerKind::VadFailed), {"Причина: runner / vad_failed"}},
      {Cause::key_output({.kind = KeyOutputErrorKind::ClipboardOpenFailed,
                          .stage = ClipboardStage::PrepareText,
                          .worker_failure = ClipboardWorkerFailure::ResponseTimeout}),
       {"Причина: key_output / clipboard_open_failed / prepare_text", "Clipboard worker: response_timeout"}},
      {Cause::key_output(
           {.kind = KeyOutputErrorKind::ClipboardSetFailed, .read_failure = ClipboardReadFailure::InvalidUnicode}),
       {"Причина: key_output / clipboard_set_failed / invalid_unicode"}},
      {Cause::key_output(
           {.kind = KeyOutputErrorKind::ClipboardRestoreFailed,
            .clipboard = ClipboardDiagnostic{ClipboardOperation::TextPaste,
                                             ClipboardOutcome::SnapshotRecovered,
                                             {{ClipboardSnapshotFailure::Lock, 13, 4, 0, std::nullopt},
                                              {std::nullopt, std::nullopt, 6, std::nullopt, std::nullopt}}},
            .stage = ClipboardStage::Restore}),
       {"Причина: key_output / clipboard_restore_failed / restore", "Буфер: text_paste; исход: snapshot_recovered",
        "Попытка снимка 1: GlobalLock; формат: 13; 4 мс", "Исходный код ОС: 0",
        "Глубинная причина неизвестна: Windows не предоставила поясняющий код.",
        "Попытка снимка 2: success; формат: недоступен; 6 мс"}},
      {Cause::key_output(
           {.kind = KeyOutputErrorKind::ClipboardSnapshotFailed, .snapshot_attempt = ClipboardSnapshotAttempt{}}),
       {"Причина: key_output / clipboard_snapshot_failed", "Вызов буфера: unknown; формат: недоступен"}},
      {Cause::key_output(
           {.kind = KeyOutputErrorKind::ClipboardSnapshotFailed,
            .snapshot_attempt = ClipboardSnapshotAttempt{ClipboardSnapshotFailure::EmptyData, 1, 9, 5, 7}}),
       {"Причина: key_output / clipboard_snapshot_failed", "Вызов буфера: GlobalSize; формат: 1"}},
  };
  for (const auto& c : cases) {
    // The debug text names the failing row, since the rows have no labels of their own.
    EXPECT_EQ(describe_diagnostic_causes(c.cause), c.lines) << cause_debug_text(c.cause);
  }
}

// The line about an unknown underlying cause belongs to four of the failure steps, and just when
// neither code explains the failure. The cases vary the step first and then the codes.
TEST(DescribeCause, UnexplainedSnapshotSteps) {
  // Wraps one attempt in a full key_output cause. The empty snapshot_attempt is set on purpose:
  // the expected lines at the end of this test show that it adds nothing when the clipboard record
  // is present.
  auto lines_for = [](ClipboardSnapshotAttempt attempt) {
    ClipboardDiagnostic clip{ClipboardOperation::SelectionCopy, ClipboardOutcome::FallbackWithoutRestore, {attempt}};
    return describe_diagnostic_causes(Cause::key_output({.kind = KeyOutputErrorKind::ClipboardSnapshotFailed,
                                                         .clipboard = clip,
                                                         .snapshot_attempt = ClipboardSnapshotAttempt{}}));
  };
  const std::string unexplained = "Глубинная причина неизвестна: Windows не предоставила поясняющий код.";
  // Compares whole lines, so the sentence has to match exactly and not merely occur within a
  // longer line.
  auto has = [&](const Lines& l) { return std::find(l.begin(), l.end(), unexplained) != l.end(); };
  using F = ClipboardSnapshotFailure;
  for (F f : {F::Enumeration, F::ReadUnavailable, F::EmptyData, F::Lock}) {
    EXPECT_TRUE(has(lines_for({f, std::nullopt, 1, std::nullopt, std::nullopt})));
    // Zero codes count as no explanation, the same as missing ones.
    EXPECT_TRUE(has(lines_for({f, std::nullopt, 1, 0, 0})));
  }
  // For these three steps the sentence is left out even though both codes are missing.
  for (F f : {F::SizeLimit, F::UnsupportedStorage, F::Allocation}) {
    EXPECT_FALSE(has(lines_for({f, std::nullopt, 1, std::nullopt, std::nullopt})));
  }
  // A single non-zero OS code is enough to suppress the sentence.
  EXPECT_FALSE(has(lines_for({F::Lock, std::nullopt, 1, 5, std::nullopt})));
  // With just an HRESULT present, the attempt gets an HRESULT line and no line about an
  // unavailable OS code, which differs from how an io cause treats a missing code.
  const Lines both = lines_for({F::Lock, 3, 1, std::nullopt, -2147024891});
  EXPECT_EQ(both, (Lines{"Причина: key_output / clipboard_snapshot_failed",
                         "Буфер: selection_copy; исход: fallback_without_restore",
                         "Попытка снимка 1: GlobalLock; формат: 3; 1 мс", "HRESULT: 0x80070005 (-2147024891)"}));
}

TEST(DescribeCause, ListsAndCodes) {
  // Lines follow the order of the causes in the list.
  EXPECT_EQ(collect_cause_descriptions({Cause::channel_closed(), Cause::http(404)}),
            (Lines{"Причина: channel_closed", "HTTP: 404"}));
  EXPECT_EQ(format_code_or_unavailable(std::nullopt), "недоступен");
  // The top of the unsigned range must print as it is; passing through a signed 32-bit type would
  // turn it into -1.
  EXPECT_EQ(format_code_or_unavailable(4294967295u), "4294967295");
  EXPECT_EQ(format_code_or_unavailable(-5), "-5");
  // INT32_MIN is the edge case for a formatter that negates first, because its positive
  // counterpart does not fit in 32 bits.
  EXPECT_EQ(format_code_or_unavailable(std::optional<std::int32_t>(INT32_MIN)), "-2147483648");
}

}  // namespace
}  // namespace voxmerin
