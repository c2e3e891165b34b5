/*
 * Tests the worker thread that owns the clipboard and runs the preparation and restore routines
 * for its callers. A caller queues a request, wakes the worker and waits for the answer on a
 * channel; a restore with a delay is kept by the worker as a timer on the fake clock. Timers
 * therefore move only when a test advances that clock, while start and response time-outs and the
 * waits on notices run in real time. Since the worker acts on its own thread, a test needs a
 * completed request or a stop before it looks at the clipboard.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "clipboard_fixture.hpp"
#include "voxmerin/key_output/clipboard_worker.hpp"

namespace voxmerin {
namespace {

using namespace std::chrono_literals;
using platform::FakeClipboard;
using testing::previous_content;

// Runs a started worker on a fake clipboard that holds the user's content. The worker is declared
// last so that it is destroyed first, while the log, the clipboard and the clock it uses still
// exist.
struct WorkerFixture : ::testing::Test {
  FakeClock clock;
  FakeClipboard clipboard{clock};
  testing::ReportLog reports;
  std::unique_ptr<ClipboardWorker> worker;

  // The content is set before the start, so there is no race with the worker's thread.
  void SetUp() override {
    clipboard.set_contents(previous_content());
    auto started = ClipboardWorker::start(reports.reporter(), clipboard.factory());
    ASSERT_TRUE(started);
    worker = std::move(started).value();
  }

  // Moves the fake clock and gives the worker a moment to notice.
  void advance_and_settle(std::chrono::milliseconds by) {
    // Once the worker is idle in its wait, a due timer fires before the next
    // request is handled; the request's answer proves it has run.
    for (int i = 0; i < 5000 && !clipboard.waiting(); ++i) std::this_thread::sleep_for(1ms);
    // The wait above is bounded to about five seconds, so a worker that never becomes idle makes
    // the test fail instead of hanging it.
    clock.advance(by);
    // The state has no snapshot and its marker is not on the clipboard, so this request changes
    // nothing there. It serves only as a round trip through the worker.
    EXPECT_TRUE(worker->request_restore_after_copy_failure(SelectionCopyState{"unused", std::nullopt}));
  }

  // Prepares a paste and returns its restore state. Nothing is scheduled yet: the text stays until
  // the caller passes the state to request_schedule_restore or another request undoes it.
  PreparedClipboardRestore paste(std::string_view text, std::chrono::nanoseconds delay = 1s) {
    auto prepared = worker->request_prepare_text(text, delay);
    EXPECT_TRUE(prepared && *prepared);
    return std::move(**prepared);
  }
};

// The owner is created on the worker's side, but its failure comes back from start itself, so a
// caller never holds a worker without a clipboard. The code 0x00000578 in the message is the 1400
// in the hresult.
TEST(ClipboardWorkerStart, OwnerThatCannotBeCreatedFailsTheStart) {
  FakeClock clock;
  FakeClipboard clipboard(clock);
  clipboard.script([](auto& s) { s.fail_create = true; });
  auto started = ClipboardWorker::start({}, clipboard.factory());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, KeyOutputErrorKind::clipboard_window_create_failed);
  EXPECT_EQ(started.error().message, "failed to create clipboard owner window: no window for you (0x00000578)");
  EXPECT_EQ(started.error().hresult, 1400);
}

TEST(ClipboardWorkerStart, LateWorkerTimesOutAndEndsWithoutTouchingTheClipboard) {
  FakeClock clock;
  FakeClipboard clipboard(clock);
  auto slow = [&]() {
    // Real time, because the start time-out of 50 ms is real time too; the factory answers 250 ms
    // too late.
    std::this_thread::sleep_for(300ms);
    return clipboard.factory()();
  };
  auto started = ClipboardWorker::start({}, slow, 50ms);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "clipboard worker did not start: timed out waiting on channel");
  // A late start is told apart by its message alone; the worker failure is set when a request
  // times out, not here.
  EXPECT_EQ(started.error().worker_failure, std::nullopt);
  // The worker outlives the failed start for a moment and still uses the local clipboard. Waiting
  // for its system to be destroyed keeps the clipboard alive long enough and shows that the late
  // worker ends by itself.
  for (int i = 0; i < 500 && clipboard.counters().systems_destroyed == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clipboard.counters().systems_created, 1);
  EXPECT_EQ(clipboard.counters().systems_destroyed, 1);
  EXPECT_EQ(clipboard.counters().open_attempts, 0);
}

// The exception does not reach the caller. The worker's end of the channel goes away without an
// answer, so start fails with a closed channel at once instead of waiting for its time-out.
TEST(ClipboardWorkerStart, WorkerThatDiesBeforeAnsweringClosesTheStartChannel) {
  auto failing = []() -> Result<std::unique_ptr<platform::ClipboardSystem>, platform::ClipboardSystemError> {
    throw std::runtime_error("owner set-up crashed");
  };
  auto started = ClipboardWorker::start({}, failing);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, KeyOutputErrorKind::clipboard_restore_failed);
  EXPECT_EQ(started.error().message, "clipboard worker did not start: channel is empty and sending half is closed");
}

// The timer is exact to the millisecond: at 699 ms the text is still there, and the next one
// brings the old content back. A restore that succeeds is not reported.
TEST_F(WorkerFixture, DelayedRestoreFiresOnceAtItsTime) {
  ASSERT_TRUE(worker->request_schedule_restore(paste("pasted", 700ms)));
  advance_and_settle(699ms);
  EXPECT_EQ(clipboard.text(), "pasted");
  advance_and_settle(1ms);
  EXPECT_EQ(clipboard.contents(), previous_content());
  EXPECT_TRUE(reports.taken().empty());
}

// The delay counts from the moment the application asked to paste has taken
// the text; one that is busy for a while is waited for, one that never takes
// it only up to a limit beyond the delay, and nothing is reported either way.
TEST_F(WorkerFixture, RestoreDelayCountsFromWhenTheTargetTookTheText) {
  clipboard.script([](auto& s) { s.paste_target_busy = true; });
  ASSERT_TRUE(worker->request_schedule_restore(paste("pasted", 700ms)));
  EXPECT_EQ(clipboard.counters().paste_targets_followed, 1);
  // Well past the 700 ms delay, yet the text stays, because the delay has not begun while the
  // target is busy.
  advance_and_settle(2s);
  EXPECT_EQ(clipboard.text(), "pasted");
  // From here the full 700 ms run again, in two steps of 699 ms and 1 ms; the two seconds spent
  // waiting do not count.
  clipboard.settle_paste_target();
  advance_and_settle(699ms);
  EXPECT_EQ(clipboard.text(), "pasted");
  advance_and_settle(1ms);
  EXPECT_EQ(clipboard.contents(), previous_content());

  // This target is busy again and is never settled, so only the limit can end the wait. The text
  // is still there 1 ms before 700 ms plus kPasteTargetWait and gone at that point.
  ASSERT_TRUE(worker->request_schedule_restore(paste("never taken", 700ms)));
  advance_and_settle(700ms + clipboard_limits::kPasteTargetWait - 1ms);
  EXPECT_EQ(clipboard.text(), "never taken");
  advance_and_settle(1ms);
  EXPECT_EQ(clipboard.contents(), previous_content());
  EXPECT_TRUE(reports.taken().empty());
}

// A paste's notice is told once the application asked to paste has taken
// the text, and not before, whether the clipboard comes back afterwards or
// keeps the text.
TEST_F(WorkerFixture, APastesNoticeIsToldOnceItsTargetHasTakenTheText) {
  clipboard.script([](auto& s) { s.paste_target_busy = true; });
  // The watch waits in real time, so these limits do not depend on the fake clock. The short one
  // is for a notice that must not come, the long one is just an upper bound for one that must.
  const auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
  const auto later = [] { return std::chrono::steady_clock::now() + 5s; };
  {
    SCOPED_TRACE("restored afterwards");
    auto [notice, watch] = make_text_taken();
    ASSERT_TRUE(worker->request_schedule_restore(paste("pasted", 700ms), {}, std::move(notice)));
    advance_and_settle(2s);
    EXPECT_EQ(watch.wait_until(soon()), TextTakenWait::timed_out);
    clipboard.settle_paste_target();
    EXPECT_EQ(watch.wait_until(later()), TextTakenWait::taken);
    EXPECT_EQ(clipboard.text(), "pasted");  // the delay counts from now
  }
  {
    SCOPED_TRACE("kept on the clipboard");
    auto [notice, watch] = make_text_taken();
    ASSERT_TRUE(worker->request_prepare_text("kept", std::nullopt));
    // A paste that keeps its text has no restore to carry the notice, so the target is followed by
    // a request of its own, made after the text was written.
    ASSERT_TRUE(worker->request_follow_paste_target(std::move(notice)));
    advance_and_settle(1s);
    EXPECT_EQ(watch.wait_until(soon()), TextTakenWait::timed_out);
    clipboard.settle_paste_target();
    EXPECT_EQ(watch.wait_until(later()), TextTakenWait::taken);
  }
}

// A notice that can no longer be told is dropped, which ends its wait at
// once: the text left the clipboard (the restore, the next paste), the
// target never took it, the worker stopped.
TEST_F(WorkerFixture, APastesNoticeIsDroppedOnceItsTargetCanNoLongerTakeTheText) {
  clipboard.script([](auto& s) { s.paste_target_busy = true; });
  // A case with a restore delay goes through the scheduled restore, one without it through
  // following the target; then is the event that makes the notice impossible.
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> restore_delay;
    std::function<void(WorkerFixture&)> then;
  };
  // The order matters for the last case: it stops the fixture's only worker, and no case after it
  // could send a request.
  const Case cases[] = {
      {"restored before it was taken", 700ms,
       [](WorkerFixture& t) { t.advance_and_settle(700ms + clipboard_limits::kPasteTargetWait); }},
      {"never taken", std::nullopt, [](WorkerFixture& t) { t.advance_and_settle(clipboard_limits::kPasteTargetWait); }},
      {"the next paste came first", std::nullopt,
       [](WorkerFixture& t) { ASSERT_TRUE(t.worker->request_prepare_text("next", std::nullopt)); }},
      {"the worker stopped", std::nullopt, [](WorkerFixture& t) { t.worker->stop(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [notice, watch] = make_text_taken();
    if (c.restore_delay) {
      ASSERT_TRUE(worker->request_schedule_restore(paste("pasted", *c.restore_delay), {}, std::move(notice)));
    } else {
      ASSERT_TRUE(worker->request_prepare_text("kept", std::nullopt));
      ASSERT_TRUE(worker->request_follow_paste_target(std::move(notice)));
    }
    advance_and_settle(1ms);
    // The notice must still be open here, so that its end below comes from the event of the case
    // and not from something earlier.
    EXPECT_EQ(watch.wait_until(std::chrono::steady_clock::now() + 20ms), TextTakenWait::timed_out);
    c.then(*this);
    // Untold means the notice was dropped without being told, which differs from a watch that
    // merely ran out of time. The five seconds are not used up when the drop works.
    EXPECT_EQ(watch.wait_until(std::chrono::steady_clock::now() + 5s), TextTakenWait::untold);
  }
}

TEST_F(WorkerFixture, PreparationFlushesAPendingRestoreFirstAndTheOldTimerStaysQuiet) {
  ASSERT_TRUE(worker->request_schedule_restore(paste("first", 500ms)));
  PreparedClipboardRestore second = paste("second");
  // The first restore ran before "second" was written: the second snapshot
  // is the user's content, not "first".
  EXPECT_EQ(second.snapshot.formats.size(), previous_content().size());
  // The snapshot above has two formats, while one taken of "first" would have had only its text.
  // The new delay is the default of 1 s.
  ASSERT_TRUE(worker->request_schedule_restore(std::move(second)));
  // At 600 ms the first paste's timer, due at 500 ms, would have fired if it were still armed. At
  // 1100 ms the second one is past its 1 s.
  advance_and_settle(600ms);
  EXPECT_EQ(clipboard.text(), "second");
  advance_and_settle(500ms);
  EXPECT_EQ(clipboard.contents(), previous_content());
}

TEST_F(WorkerFixture, SecondScheduleIsRefusedAndTheFirstStillFires) {
  PreparedClipboardRestore first = paste("x");
  // A copy, so that the same state can be offered twice.
  PreparedClipboardRestore spare = first;
  ASSERT_TRUE(worker->request_schedule_restore(std::move(first)));
  // The worker keeps one pending restore at a time and refuses another instead of replacing it.
  // The refusal leaves the first timer and its snapshot untouched, as the advance below shows.
  auto refused = worker->request_schedule_restore(std::move(spare));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "clipboard restore is already pending");
  EXPECT_EQ(refused.error().kind, KeyOutputErrorKind::clipboard_restore_failed);
  advance_and_settle(1s);
  EXPECT_EQ(clipboard.contents(), previous_content());
}

TEST_F(WorkerFixture, RestoreDelayLimits) {
  PreparedClipboardRestore prepared = paste("x");
  // One more than the largest 32-bit value. The refused state is passed as a copy, so it can be
  // tried again with 4294967295 ms, which is accepted.
  prepared.restore_delay = 4'294'967'296ms;
  auto too_large = worker->request_schedule_restore(prepared);
  EXPECT_EQ(too_large.error().message, "clipboard restore delay is too large");
  prepared.restore_delay = 4'294'967'295ms;
  EXPECT_TRUE(worker->request_schedule_restore(prepared));

  // A zero delay arms a 1 ms timer (after flushing the long one).
  PreparedClipboardRestore zero = paste("y", 0ms);
  ASSERT_TRUE(worker->request_schedule_restore(std::move(zero)));
  advance_and_settle(1ms);
  EXPECT_EQ(clipboard.contents(), previous_content());
}

TEST_F(WorkerFixture, PreparationAfterItsDeadlineIsRefusedAndLeavesAPendingRestore) {
  // A preparation normally carries out a pending restore first. This one is refused before that
  // step, so the pasted text stays and the timer keeps its original time.
  ASSERT_TRUE(worker->request_schedule_restore(paste("pasted", 300ms)));
  auto [tx, rx] = make_channel<PrepareTextReply>();
  // The request is built by hand so that its deadline can be the current time, which already
  // counts as expired when the worker gets to it.
  ASSERT_TRUE(worker->submit_clipboard_request(ClipboardWorkerRequest{
      ClipboardWorkerRequest::PrepareText{"late", std::nullopt, clock.now_monotonic(), std::move(tx), {}}}));
  auto reply = rx.receive_for(5s);
  ASSERT_TRUE(reply && *reply);
  ASSERT_FALSE(**reply);
  EXPECT_EQ((**reply).error().message, "clipboard preparation deadline expired before mutation");
  EXPECT_EQ((**reply).error().worker_failure, ClipboardWorkerFailure::deadline_expired);
  EXPECT_EQ(clipboard.text(), "pasted");
  advance_and_settle(300ms);
  EXPECT_EQ(clipboard.contents(), previous_content());
}

TEST_F(WorkerFixture, UndeliveredPreparationIsRestoredAtOnce) {
  auto [tx, rx] = make_channel<PrepareTextReply>();
  // The receiver is closed before the request is sent, so the worker will do the preparation and
  // then find that its answer cannot be delivered.
  rx.close();  // the requester has given up
  ASSERT_TRUE(worker->submit_clipboard_request(ClipboardWorkerRequest{ClipboardWorkerRequest::PrepareText{
      "orphan", std::chrono::nanoseconds(1s), clock.now_monotonic() + 5s, std::move(tx), {}}}));
  auto [stx, srx] = make_channel<PrepareSelectionReply>();
  srx.close();
  ASSERT_TRUE(worker->submit_clipboard_request(
      ClipboardWorkerRequest{ClipboardWorkerRequest::PrepareSelection{clock.now_monotonic() + 5s, std::move(stx)}}));
  // No fake time passes, so the 1 s delay cannot be what brings the content back. The worker
  // undoes an undelivered paste or marker itself, since nobody else holds the snapshot.
  advance_and_settle(0ms);
  EXPECT_EQ(clipboard.contents(), previous_content());
  EXPECT_TRUE(reports.taken().empty());
}

TEST_F(WorkerFixture, RequesterGivesUpAfterItsTimeOut) {
  // The old worker has to go first, so that two of them do not work on the same clipboard. The new
  // one gives requests 100 ms.
  worker.reset();
  auto started = ClipboardWorker::start(reports.reporter(), clipboard.factory(), 100ms);
  ASSERT_TRUE(started);
  worker = std::move(started).value();
  // A clipboard that is busy once and hangs in the wait before the next
  // open until the requester has given up.
  std::promise<void> gave_up;
  // A shared future can be copied into the hook, which runs on the worker's thread.
  std::shared_future<void> released = gave_up.get_future().share();
  clipboard.script([](auto& s) { s.fail_opens = 1; });
  // The bound of 10 s lets the worker go on even if the promise is never fulfilled.
  clipboard.on_serve([released] { released.wait_for(10s); });
  auto slow = worker->request_prepare_text("slow", std::chrono::nanoseconds(1s));
  // Released only after the request has returned, so the time-out is certain to come before the
  // worker's answer.
  gave_up.set_value();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "clipboard worker did not respond: timed out waiting on channel");
  EXPECT_EQ(slow.error().worker_failure, ClipboardWorkerFailure::response_timeout);
  // Stopping waits for the worker to end, so the check below sees its finished work.
  worker->stop();
  // The worker finished the preparation, found nobody to answer and put the clipboard back.
  EXPECT_EQ(clipboard.contents(), previous_content());
}

// The request stays in the queue although its caller is told at once that it failed. A later wake
// runs it, the answer finds no receiver, and the worker takes the text off the clipboard again.
TEST_F(WorkerFixture, FailedWakeFailsAtOnceAndTheRequestRunsAtTheNextWake) {
  clipboard.script([](auto& s) { s.fail_wake = true; });
  auto unwoken = worker->request_prepare_text("queued", std::chrono::nanoseconds(1s));
  ASSERT_FALSE(unwoken);
  EXPECT_EQ(unwoken.error().message, "failed to wake clipboard worker: wake refused (0x000005A4)");
  EXPECT_EQ(unwoken.error().hresult, 1444);
  clipboard.script([](auto& s) { s.fail_wake = false; });
  advance_and_settle(0ms);
  EXPECT_EQ(clipboard.contents(), previous_content());
}

TEST_F(WorkerFixture, RequestsQueuedBehindShutdownAreStillAnswered) {
  // The failed wake leaves Shutdown in the queue without running it, so the next request lines up
  // behind it and both are handled after the same wake.
  clipboard.script([](auto& s) { s.fail_wake = true; });
  EXPECT_FALSE(worker->submit_clipboard_request(ClipboardWorkerRequest{ClipboardWorkerRequest::Shutdown{}}));
  clipboard.script([](auto& s) { s.fail_wake = false; });
  auto answered = worker->request_prepare_text("after shutdown", std::nullopt);
  EXPECT_TRUE(answered);
  EXPECT_EQ(clipboard.text(), "after shutdown");
  // The thread has ended: later requests cannot be sent.
  for (int i = 0; i < 500; ++i) {
    // The thread may need a moment to end, so requests are repeated for up to about five seconds
    // until one fails. It must fail with a closed channel and not with a time-out.
    auto late = worker->request_prepare_text("too late", std::nullopt);
    if (!late) {
      EXPECT_EQ(late.error().message, "clipboard worker did not respond: channel is empty and sending half is closed");
      EXPECT_EQ(late.error().worker_failure, ClipboardWorkerFailure::channel_disconnected);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "the worker did not end after Shutdown";
}

// A stop waits for the restore delay, but not for an application that has
// not taken the text yet.
TEST(ClipboardWorkerStop, StopWaitsForAPendingRestore) {
  for (bool busy_target : {false, true}) {
    SCOPED_TRACE(busy_target ? "busy paste target" : "text taken at once");
    FakeClock clock;
    FakeClipboard clipboard(clock);
    clipboard.set_contents(previous_content());
    // In the second round the target never takes the text; the restore must still come after the
    // plain delay, with no extra wait for the target.
    clipboard.script([&](auto& s) { s.paste_target_busy = busy_target; });
    auto worker = std::move(ClipboardWorker::start({}, clipboard.factory())).value();
    auto prepared = worker->request_prepare_text("pasted", std::chrono::nanoseconds(2s));
    ASSERT_TRUE(prepared && *prepared);
    ASSERT_TRUE(worker->request_schedule_restore(std::move(**prepared)));
    // The stop below blocks until the restore is due on the fake clock, so another thread has to
    // move it. The 2 s are exactly the delay, and the 50 ms of real time let the stop begin first.
    std::thread mover([&] {
      std::this_thread::sleep_for(50ms);
      clock.advance(2s);
    });
    worker->stop();
    mover.join();
    EXPECT_EQ(clipboard.contents(), previous_content());
    EXPECT_EQ(clipboard.counters().systems_destroyed, 1);
  }
}

TEST_F(WorkerFixture, FailedDelayedRestoreOfAnotherKindIsWrappedForTheReporter) {
  ASSERT_TRUE(worker->request_schedule_restore(paste("pasted", 10ms)));
  // Scripted after the paste, whose preparation also reads the text back. The refusal thus hits
  // the restore, which reads the clipboard to see whether the pasted text is still there.
  clipboard.script([](auto& s) { s.fail_text_reads = 1; });
  advance_and_settle(10ms);
  auto reported = reports.taken();
  ASSERT_EQ(reported.size(), 1u);
  // The failed read has the kind of a snapshot error. The reporter gets a restore error around it,
  // with the original as its cause, so a delayed restore that fails is recognised by its kind.
  EXPECT_EQ(reported[0].kind, KeyOutputErrorKind::clipboard_restore_failed);
  EXPECT_EQ(key_output_error_display(reported[0]),
            "ClipboardRestoreFailed: delayed clipboard restore failed: failed to lock clipboard format 13 (33); "
            "caused by: ClipboardSnapshotFailed: failed to lock clipboard format 13 (33) (os error 33)");
  EXPECT_EQ(reported[0].cause->clipboard_stage, ClipboardStage::restore);
}

TEST_F(WorkerFixture, LostConnectionEndsTheWorkerAndDropsThePendingRestore) {
  ASSERT_TRUE(worker->request_schedule_restore(paste("pasted", 1s)));
  // Without the connection the worker cannot write the snapshot back. It ends without waiting for
  // the timer, so stop returns although the fake clock has not moved, and the pasted text remains.
  clipboard.close_connections();
  worker->stop();
  EXPECT_EQ(clipboard.text(), "pasted");
}

}  // namespace
}  // namespace voxmerin
