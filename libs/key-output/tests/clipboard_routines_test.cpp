/*
 * Tests the routines that put text or a marker on the clipboard and later bring the former content
 * back, run directly on the calling thread against the fixture's fake clipboard. A preparation
 * writes to the clipboard and returns a state that may hold a snapshot; a matching restore or read
 * consumes that state by move. Between the two calls a test plays the user or another application
 * by replacing the contents, or scripts a failure. The fake clock moves when the code under test
 * waits, so waits are checked to the millisecond. Problems that do not fail a call arrive in the
 * report log, the others in the returned error.
 */
#include <gtest/gtest.h>

#include "clipboard_fixture.hpp"

namespace voxmerin {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardReadStatus;
using platform::FakeClipboard;
using testing::bytes_data;
using testing::previous_content;

// Starts with two formats on the clipboard, text and format 49300, so a test can make one of them
// fail and watch what happens to the other.
struct PasteRoutines : testing::ClipboardFixture {
  void SetUp() override { clipboard.set_contents(previous_content()); }
};

// The result has two layers: the outer one says whether the text was written, the inner optional
// holds the restore state if a snapshot was taken. The CRLF in the input is gone both from the
// clipboard and from the state's text, so the two agree when the restore looks for its own text.
TEST_F(PasteRoutines, PreparedPasteRestoresEveryFormatByteForByte) {
  auto prepared = prepare_paste_text(context, "line one\r\nline two", 700ms, later());
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(*prepared);
  EXPECT_EQ((*prepared)->text, "line one\nline two");
  EXPECT_EQ((*prepared)->restore_delay, 700ms);
  EXPECT_EQ(clipboard.text(), "line one\nline two");
  EXPECT_TRUE(reports.taken().empty());
  EXPECT_FALSE(clipboard.counters().double_open);

  // The state is moved in, so a prepared paste is restored at most once. The comparison below
  // covers types, bits and bytes of both formats, not just the text.
  ASSERT_TRUE(restore_prepared_clipboard(std::move(**prepared), *system));
  EXPECT_EQ(clipboard.contents(), previous_content());
}

// Without a delay there will be no restore, so the inner optional is empty although the call
// succeeded. One counted open means the write did not need a separate session for a snapshot.
TEST_F(PasteRoutines, WithoutRestoreDelayNothingIsSavedAndTheTextStays) {
  auto prepared = prepare_paste_text(context, "stay", std::nullopt, later());
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(*prepared);
  EXPECT_EQ(clipboard.text(), "stay");
  EXPECT_EQ(clipboard.counters().opens, 1);
}

// The restore puts the snapshot back only while the pasted text is still there. Finding something
// else is a success, not an error, and nothing is written; otherwise the user's newer copy would
// be lost.
TEST_F(PasteRoutines, RestoreLeavesTheClipboardAloneWhenTheUserCopiedMeanwhile) {
  auto prepared = prepare_paste_text(context, "pasted", 1s, later());
  clipboard.set_contents({{FakeClipboard::kText, platform::fake_text_data("user copied")}});
  EXPECT_TRUE(restore_prepared_clipboard(std::move(**prepared), *system));
  EXPECT_EQ(clipboard.text(), "user copied");
}

// An empty snapshot is not the same as no snapshot: the optional is engaged and its format list is
// empty, so the restore clears the pasted text instead of leaving it.
TEST_F(PasteRoutines, EmptyClipboardIsSavedAndRestoredAsEmpty) {
  clipboard.set_contents({});
  auto prepared = prepare_paste_text(context, "x", 1s, later());
  ASSERT_TRUE(*prepared);
  EXPECT_TRUE((*prepared)->snapshot.formats.empty());
  ASSERT_TRUE(restore_prepared_clipboard(std::move(**prepared), *system));
  EXPECT_TRUE(clipboard.contents().empty());
}

// A format that cannot be copied as bytes gives up the whole snapshot rather than saving half of
// it. The paste still goes through, the inner optional is empty, and the reason goes to the
// reporter because the call itself returns success.
TEST_F(PasteRoutines, HandleFormatFallsBackWithoutRestoreAndReportsIt) {
  clipboard.script([](auto& s) {
    s.handle_formats.insert(49300);
    s.names[49300] = "image/x-handle";
  });
  auto prepared = prepare_paste_text(context, "new", 1s, later());
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(*prepared);
  EXPECT_EQ(clipboard.text(), "new");
  auto reported = reports.taken();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].message,
            "clipboard format 49300 uses an unsupported handle-backed storage policy; local format name: "
            "image/x-handle");
  ASSERT_TRUE(reported[0].clipboard);
  EXPECT_EQ(reported[0].clipboard->outcome, ClipboardOutcome::fallback_without_restore);
  // One attempt only: the storage kind would not change on a second look, unlike an unavailable
  // format, which is tried again.
  ASSERT_EQ(reported[0].clipboard->attempts.size(), 1u);
  EXPECT_EQ(reported[0].clipboard->attempts[0].failure, ClipboardSnapshotFailure::unsupported_storage);
  EXPECT_EQ(reported[0].clipboard->attempts[0].format, 49300u);
}

// A skipped format does not spoil the snapshot as a handle format does. It is simply absent, so of
// the two formats only the text is saved and would come back.
TEST_F(PasteRoutines, SkippedFormatsAreLeftOutOfTheSnapshot) {
  clipboard.script([](auto& s) { s.skip_formats.insert(49300); });
  auto prepared = prepare_paste_text(context, "new", 1s, later());
  ASSERT_TRUE(*prepared);
  ASSERT_EQ((*prepared)->snapshot.formats.size(), 1u);
  EXPECT_EQ((*prepared)->snapshot.formats[0].format, FakeClipboard::kText);
}

TEST_F(PasteRoutines, UnavailableFormatIsRetriedAndRecovered) {
  // The count is the number of reads that fail before the format becomes readable: the first
  // attempt fails, the second succeeds.
  clipboard.script([](auto& s) { s.unavailable_reads[49300] = 1; });
  auto prepared = prepare_paste_text(context, "new", 1s, later());
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(*prepared);
  // A recovered snapshot is still reported, although the paste has its restore state. The attempt
  // list keeps the failed try first and ends with an entry without a failure, and the top-level
  // attempt carries the code of the failed read.
  auto reported = reports.taken();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].clipboard->outcome, ClipboardOutcome::snapshot_recovered);
  ASSERT_EQ(reported[0].clipboard->attempts.size(), 2u);
  EXPECT_EQ(reported[0].clipboard->attempts[0].failure, ClipboardSnapshotFailure::read_unavailable);
  EXPECT_EQ(reported[0].clipboard->attempts[1].failure, std::nullopt);
  EXPECT_EQ(reported[0].snapshot_attempt->hresult, 1168);
  ASSERT_TRUE(restore_prepared_clipboard(std::move(**prepared), *system));
  EXPECT_EQ(clipboard.contents(), previous_content());
}

TEST_F(PasteRoutines, AlwaysUnavailableFormatStopsAtFourAttemptsInsideTheWindow) {
  clipboard.script([](auto& s) {
    // A negative count never runs out, so the read fails on each attempt and the retries have to
    // end by their own limit.
    s.unavailable_reads[49300] = -1;
    s.names[49300] = "image/png";
  });
  // Taken before the call so that the difference below holds just the waits between the attempts.
  const auto start = clock.now_monotonic();
  auto prepared = prepare_paste_text(context, "new", 1s, later());
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(*prepared);
  auto reported = reports.taken();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].clipboard->outcome, ClipboardOutcome::fallback_without_restore);
  EXPECT_EQ(reported[0].clipboard->attempts.size(), 4u);
  EXPECT_EQ(reported[0].message,
            "failed to read clipboard format 49300: no data for the format (0x00000490); local format name: image/png");
  // Waits of 20, 60 and 120 ms between the attempts; no wait after the text is written.
  EXPECT_EQ(clock.now_monotonic() - start, 200ms);
}

// The budget counts the bytes of all saved formats together, and a total equal to it is still
// accepted.
TEST_F(PasteRoutines, SnapshotBudgetAcceptsExactlyTheLimitAndRefusesMore) {
  const std::size_t budget = clipboard_limits::kSnapshotBudget;
  clipboard.set_contents({{49300, bytes_data(49300, std::vector<std::uint8_t>(budget, 7))}});
  auto exact = prepare_paste_text(context, "x", 1s, later());
  ASSERT_TRUE(*exact);
  EXPECT_EQ((*exact)->snapshot.formats[0].data.bytes.size(), budget);

  // Each format fits on its own, but with an even budget the two add up to budget / 2 + 1 + budget
  // / 2 = budget + 1. The error therefore names the second one, 49301, at which the sum passes the
  // limit.
  clipboard.set_contents({{49300, bytes_data(49300, std::vector<std::uint8_t>(budget / 2 + 1, 1))},
                          {49301, bytes_data(49301, std::vector<std::uint8_t>(budget / 2, 2))}});
  auto over = prepare_paste_text(context, "x", 1s, later());
  EXPECT_FALSE(*over);
  // Reading the log does not empty it, so a single entry here also shows that the paste at exactly
  // the limit reported nothing.
  auto reported = reports.taken();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].message, "clipboard format 49301 exceeds the safe snapshot size");
  EXPECT_EQ(reported[0].snapshot_attempt->failure, ClipboardSnapshotFailure::size_limit);
}

// Calls the reading and capturing routines directly, without a paste around them, so each status
// can be checked before retries or a fallback turn it into a report.
TEST_F(PasteRoutines, ReadFailuresBecomeTheirSnapshotErrors) {
  struct Case {
    ClipboardReadStatus status;
    std::string message;
    ClipboardSnapshotFailure failure;
  };
  const Case cases[] = {
      {ClipboardReadStatus::empty, "clipboard format 49300 has no readable bytes",
       ClipboardSnapshotFailure::empty_data},
      {ClipboardReadStatus::allocation, "not enough memory to preserve clipboard format 49300",
       ClipboardSnapshotFailure::allocation},
      {ClipboardReadStatus::lock, "failed to lock clipboard format 49300 (1)", ClipboardSnapshotFailure::lock},
  };
  for (const Case& c : cases) {
    // Assigning to the same key replaces the failure of the previous round, so the cases do not
    // add up.
    clipboard.script([&](auto& s) { s.read_failures[49300] = c.status; });
    auto read = read_clipboard_format(*system, 49300, 100);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, KeyOutputErrorKind::clipboard_snapshot_failed);
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(read.error().snapshot_attempt->failure, c.failure);
    // The duration is measured on the fake clock, which does not move during a single read.
    EXPECT_EQ(read.error().snapshot_attempt->duration_ms, 0u);
  }
  // The read failure from the last round is still scripted, but listing the formats fails first,
  // so the enumeration error is the one returned. A capture hands back its failure inside the
  // snapshot rather than as a failed result.
  clipboard.script([](auto& s) { s.enumerate_failure = 1010; });
  auto snapshot = capture_clipboard_snapshot(*system);
  ASSERT_TRUE(snapshot.failure);
  EXPECT_EQ(snapshot.failure->message, "clipboard format enumeration failed (1010)");
  EXPECT_EQ(snapshot.failure->snapshot_attempt->failure, ClipboardSnapshotFailure::enumeration);
}

// The text is read back after writing and compared with what was asked for. When they differ, the
// snapshot is put back before the error is returned, so a failed paste does not cost the user the
// old content.
TEST_F(PasteRoutines, VerificationFailureIsUndone) {
  // The explicit length of 5 keeps the zero byte inside the string. The text read back ends at
  // that byte, which leaves "ab", hence expectedLength=5 and actualLength=2.
  auto cut = prepare_paste_text(context, std::string("ab\0cd", 5), 1s, later());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, KeyOutputErrorKind::clipboard_verify_failed);
  EXPECT_EQ(cut.error().message, "temporary clipboard verification failed: expectedLength=5, actualLength=2");
  EXPECT_EQ(cut.error().clipboard_stage, ClipboardStage::prepare_text);
  ASSERT_TRUE(cut.error().clipboard);
  EXPECT_EQ(cut.error().clipboard->outcome, ClipboardOutcome::preparation_failed);
  EXPECT_EQ(cut.error().clipboard->attempts.size(), 1u);
  EXPECT_EQ(clipboard.contents(), previous_content());
}

// The clipboard diagnostic describes snapshot attempts, so without a restore delay there is none
// to attach. The failure travels in the returned error alone, and the reporter hears nothing.
TEST_F(PasteRoutines, WriteFailureWithoutSnapshotCarriesNoDiagnostic) {
  clipboard.script([](auto& s) { s.fail_text_writes = 1; });
  auto failed = prepare_paste_text(context, "new", std::nullopt, later());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, KeyOutputErrorKind::clipboard_set_failed);
  EXPECT_EQ(failed.error().message, "failed to set clipboard data for format 13: write refused (0x0000058A)");
  EXPECT_EQ(failed.error().hresult, 1418);
  EXPECT_FALSE(failed.error().clipboard);
  EXPECT_TRUE(reports.taken().empty());
}

TEST_F(PasteRoutines, WriteAndUndoBothFailing) {
  clipboard.script([](auto& s) {
    // The single refusal is spent on the new text, so the undo can write the old text again.
    // Format 49300 is refused for as long as it stays in the set, which makes the undo fail too.
    s.fail_text_writes = 1;
    s.failing_writes.insert(49300);
  });
  auto failed = prepare_paste_text(context, "new", 1s, later());
  ASSERT_FALSE(failed);
  // The outer error joins both messages. Its cause chain lists the failed write first and then the
  // failed undo with its own causes, so neither of the two failures hides the other.
  EXPECT_EQ(key_output_error_display(failed.error()),
            "ClipboardRestoreFailed: failed to set clipboard data for format 13: write refused (0x0000058A); "
            "clipboard restore also failed: failed to restore clipboard after temporary write failure: failed "
            "to set clipboard data for format 49300: write refused (0x0000058A)"
            "; caused by: ClipboardSetFailed: failed to set clipboard data for format 13: write refused "
            "(0x0000058A) (HRESULT 1418)"
            "; caused by: ClipboardRestoreFailed: failed to restore clipboard after temporary write failure: "
            "failed to set clipboard data for format 49300: write refused (0x0000058A)"
            "; caused by: ClipboardRestoreFailed: failed to set clipboard data for format 49300: write refused "
            "(0x0000058A)"
            "; caused by: ClipboardRestoreFailed: failed to set clipboard data for format 49300: write refused "
            "(0x0000058A) (HRESULT 1418)");
  // The format that could be written back is there again.
  EXPECT_EQ(clipboard.text(), "previous");
}

TEST_F(PasteRoutines, OneFormatFailingToComeBackDoesNotStopTheOthers) {
  auto prepared = prepare_paste_text(context, "new", 1s, later());
  // Scripted after the preparation, so the snapshot is already complete and only the write back
  // can fail.
  clipboard.script([](auto& s) { s.failing_writes.insert(49300); });
  auto restored = restore_prepared_clipboard(std::move(**prepared), *system);
  ASSERT_FALSE(restored);
  // A failed restore may still have done part of its work: the error names format 49300 while the
  // text is already back.
  EXPECT_EQ(restored.error().message, "failed to set clipboard data for format 49300: write refused (0x0000058A)");
  EXPECT_EQ(restored.error().clipboard_stage, ClipboardStage::restore);
  EXPECT_EQ(clipboard.text(), "previous");
}

TEST_F(PasteRoutines, PassedDeadlineNeverOpensTheClipboard) {
  // A deadline equal to the current time counts as expired. The check comes before the first open,
  // so neither a snapshot nor a write has started and there is nothing to undo.
  auto expired = prepare_paste_text(context, "new", 1s, clock.now_monotonic());
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "clipboard preparation deadline expired before mutation");
  EXPECT_EQ(expired.error().worker_failure, ClipboardWorkerFailure::deadline_expired);
  EXPECT_EQ(clipboard.counters().open_attempts, 0);
  EXPECT_EQ(clipboard.contents(), previous_content());
}

TEST_F(PasteRoutines, BusyClipboardIsTriedTenTimesWithNineWaits) {
  // Exactly as many refusals as there are tries; one more try would have succeeded. Nine waits in
  // 180 ms make 20 ms each, with no wait after the last refusal.
  clipboard.script([](auto& s) { s.fail_opens = 10; });
  const auto start = clock.now_monotonic();
  auto busy = prepare_paste_text(context, "new", 1s, later());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, KeyOutputErrorKind::clipboard_open_failed);
  EXPECT_EQ(busy.error().message, "failed to open clipboard (HRESULT 5)");
  EXPECT_EQ(busy.error().hresult, 5);
  EXPECT_EQ(clipboard.counters().open_attempts, 10);
  EXPECT_EQ(clock.now_monotonic() - start, 180ms);
}

struct SelectionRoutines : testing::ClipboardFixture {
  void SetUp() override { clipboard.set_contents(previous_content()); }

  // Puts a marker on the clipboard and returns the state that belongs to it. Each state is moved
  // into one read or one restore, so a test that needs a second round prepares again.
  SelectionCopyState prepare() {
    auto state = prepare_selection_copy(context, later());
    EXPECT_TRUE(state);
    return std::move(state).value();
  }
};

TEST_F(SelectionRoutines, MarkersCountUpPerProcess) {
  std::string first = next_selection_marker();
  std::string second = next_selection_marker();
  std::string prefix = "__VOXMERIN_AI_SELECTION_COPY_" + std::to_string(getpid()) + "_";
  ASSERT_EQ(first.rfind(prefix, 0), 0u);
  // The number stops at the closing underscores, which stoull does not parse. Only the difference
  // of two markers is checked, because the counter is shared by the process and earlier tests may
  // have moved it.
  auto number = [&](const std::string& m) { return std::stoull(m.substr(prefix.size())); };
  EXPECT_EQ(number(second), number(first) + 1);
  EXPECT_EQ(first.substr(first.size() - 2), "__");
}

// Three outcomes must stay apart: text, a copy that is blank after trimming, and no copy at all. A
// blank copy gives an empty string, and the no-break space is trimmed like a tab.
TEST_F(SelectionRoutines, CopiedTextIsReturnedTrimmedAndTheClipboardComesBack) {
  struct Case {
    std::optional<std::string> copied;  // none: nothing copied
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"  selected text\n", "selected text"},
      {" \u00A0\t ", ""},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SelectionCopyState state = prepare();
    EXPECT_EQ(clipboard.text(), state.marker);
    // With nothing copied the marker stays on the clipboard, and the read takes that as "no
    // selection" and returns no value.
    if (c.copied) clipboard.set_contents({{FakeClipboard::kText, platform::fake_text_data(*c.copied)}});
    auto read = read_copied_selection(std::move(state), *system);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.result);
    EXPECT_EQ(clipboard.contents(), previous_content());
  }
}

// The marker is gone, so something was copied, but there is no text to return. That is an error
// and not an empty selection, and the old content is put back before it is returned.
TEST_F(SelectionRoutines, ImageOnlyCopyIsAnErrorAndTheClipboardStillComesBack) {
  SelectionCopyState state = prepare();
  clipboard.set_contents({{49300, bytes_data(49300, {1, 2, 3})}});
  auto read = read_copied_selection(std::move(state), *system);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "clipboard marker was replaced without readable Unicode text");
  EXPECT_EQ(read.error().read_failure, ClipboardReadFailure::unavailable_unicode);
  EXPECT_EQ(read.error().clipboard_stage, ClipboardStage::read_selection);
  EXPECT_EQ(clipboard.contents(), previous_content());
}

TEST_F(SelectionRoutines, AfterAFallbackCopiedTextStaysAndAnUnusedMarkerIsRemoved) {
  // The handle format stops the snapshot in both halves of this test, so neither state has
  // anything to put back.
  clipboard.script([](auto& s) { s.handle_formats.insert(49300); });
  SelectionCopyState copied = prepare();
  EXPECT_FALSE(copied.snapshot);
  clipboard.set_contents({{FakeClipboard::kText, platform::fake_text_data("copied")}});
  EXPECT_EQ(*read_copied_selection(std::move(copied), *system), "copied");
  EXPECT_EQ(clipboard.text(), "copied");

  clipboard.set_contents(previous_content());
  SelectionCopyState unused = prepare();
  // The marker must not stay behind for the user to paste. With no snapshot the clipboard can only
  // be emptied, so the content set above does not return.
  EXPECT_EQ(*read_copied_selection(std::move(unused), *system), std::nullopt);
  EXPECT_TRUE(clipboard.contents().empty());
}

TEST_F(SelectionRoutines, WriteBackFailingOnceIsRetried) {
  SelectionCopyState state = prepare();
  clipboard.set_contents({{FakeClipboard::kText, platform::fake_text_data("sel")}});
  // One refused emptying makes the first write back fail; the retry succeeds, and the caller gets
  // the selection as if nothing had happened.
  clipboard.script([](auto& s) { s.fail_empties = 1; });
  EXPECT_EQ(*read_copied_selection(std::move(state), *system), "sel");
  EXPECT_EQ(clipboard.contents(), previous_content());

  SelectionCopyState failing = prepare();
  clipboard.set_contents({{FakeClipboard::kText, platform::fake_text_data("sel")}});
  // This refusal does not wear off, so the retry fails as well. The selection was read, but the
  // call returns an error that joins the messages of both tries.
  clipboard.script([](auto& s) { s.failing_writes.insert(49300); });
  auto failed = read_copied_selection(std::move(failing), *system);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().clipboard_stage, ClipboardStage::restore);
  EXPECT_EQ(failed.error().message,
            "failed to restore clipboard after selection copy: failed to set clipboard data for format 49300: "
            "write refused (0x0000058A); clipboard restore retry after selection copy also failed: failed to "
            "restore clipboard after selection copy retry: failed to set clipboard data for format 49300: write "
            "refused (0x0000058A)");
}

TEST_F(SelectionRoutines, LockedClipboardWhileReading) {
  SelectionCopyState state = prepare();
  clipboard.script([](auto& s) { s.fail_opens = 100; });
  const int before = clipboard.counters().open_attempts;
  auto read = read_copied_selection(std::move(state), *system);
  ASSERT_FALSE(read);
  // The failed read and the failed restore after it use up all 100 refusals between them, each
  // trying more than once.
  EXPECT_EQ(clipboard.counters().open_attempts - before, 100);
  EXPECT_EQ(read.error().message,
            "failed to open clipboard (HRESULT 5); clipboard restore after selection read-open failure also "
            "failed: failed to open clipboard (HRESULT 5)");
  // The outer error speaks of both failures; its cause is the original one, still marked with the
  // reading stage.
  ASSERT_TRUE(read.error().cause);
  EXPECT_EQ(read.error().cause->clipboard_stage, ClipboardStage::read_selection);
}

TEST_F(SelectionRoutines, CopyFailureRestoreRetriesOnce) {
  SelectionCopyState state = prepare();
  clipboard.script([](auto& s) { s.fail_opens = 50; });  // the first restore cannot open
  EXPECT_TRUE(restore_after_copy_failure(std::move(state), *system));
  EXPECT_EQ(clipboard.contents(), previous_content());

  SelectionCopyState again = prepare();
  // Enough refusals for the first restore and its retry; with 50, as above, the retry already
  // finds the clipboard open.
  clipboard.script([](auto& s) { s.fail_opens = 100; });
  auto failed = restore_after_copy_failure(std::move(again), *system);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "failed to open clipboard (HRESULT 5); clipboard restore retry after selection copy also failed: "
            "failed to open clipboard (HRESULT 5)");
}

// This restore is for a state nobody received. Unlike the read of a copied selection, which puts
// the snapshot back over the copied text, it leaves any replacement of the marker alone and
// reports success.
TEST_F(SelectionRoutines, UndeliveredStateIsUndoneOnlyWhileTheMarkerIsThere) {
  SelectionCopyState state = prepare();
  EXPECT_TRUE(restore_selection_state(std::move(state), *system));
  EXPECT_EQ(clipboard.contents(), previous_content());

  SelectionCopyState replaced = prepare();
  clipboard.set_contents({{FakeClipboard::kText, platform::fake_text_data("user")}});
  EXPECT_TRUE(restore_selection_state(std::move(replaced), *system));
  EXPECT_EQ(clipboard.text(), "user");
}

TEST(NormalizeLineBreaks, CrLfBecomesLfForX11Clients) {
  // Only the pair is changed: the lone CR between c and d stays. The second check runs the result
  // through again and finds nothing left to change.
  EXPECT_EQ(normalize_line_breaks_to_lf("a\nb\r\nc\rd\r\n"), "a\nb\nc\rd\n");
  EXPECT_EQ(normalize_line_breaks_to_lf(normalize_line_breaks_to_lf("\r\n\r\n")), "\n\n");
}

}  // namespace
}  // namespace voxmerin
