/*
 * Runs whole insertions, shortcuts and selection copies through a KeyOutputHandle, with a fake
 * clipboard, clock and keyboard injector beneath it. A call goes from the handle to the backend,
 * which puts text on the clipboard, sends keys through the injector and leaves the later restore
 * to a worker. That worker waits on the fake clock, so tests poll in real time until it is waiting
 * and only then advance the clock. Failures are scripted into the fakes, and what comes of them is
 * read from returned errors, the report log or a text-taken watch.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "clipboard_fixture.hpp"
#include "voxmerin/key_output/keyboard_output.hpp"
#include "voxmerin/platform/fake_keyboard_injector.hpp"

namespace voxmerin {
namespace {

using namespace std::chrono_literals;
using platform::FakeClipboard;
using testing::previous_content;

// The order of the members matters: the clipboard is built on the clock, so the clock is declared
// first, and the handle comes last so that it is destroyed first, while the fakes it works with
// still exist.
struct KeyOutputFixture : ::testing::Test {
  FakeClock clock;
  FakeClipboard clipboard{clock};
  std::shared_ptr<platform::FakeKeyboardInjector> injector = std::make_shared<platform::FakeKeyboardInjector>();
  testing::ReportLog reports;
  std::shared_ptr<KeyOutputHandle> handle;

  void SetUp() override { clipboard.set_contents(previous_content()); }

  // Hands out the fixture's own injector and clipboard, so a test can script and inspect what the
  // key output uses. The session counts as never locked.
  KeyOutputPlatform platform() {
    KeyOutputPlatform p;
    p.injector = injector;
    p.clipboard = clipboard.factory();
    p.session_lock = platform::never_locked_session();
    return p;
  }
  // Kept out of SetUp so that a test can script the clipboard before the key output starts on it,
  // as a failing window creation needs.
  void create() { handle = new_key_output_handle(new_reporting_key_output(reports.reporter(), platform())); }
  // Looks for one send that is exactly Ctrl down, key down, key up, Ctrl up; extra events or a
  // split over two sends do not match. The letter is used as a virtual key code, so it has to be
  // upper case, and 0x0D serves for Enter.
  bool sent_ctrl(char letter) {
    std::vector<KeyEvent> expected = {{KeyAction::VkDown, kVkCtrl},
                                      {KeyAction::VkDown, static_cast<std::uint16_t>(letter)},
                                      {KeyAction::VkUp, static_cast<std::uint16_t>(letter)},
                                      {KeyAction::VkUp, kVkCtrl}};
    for (const auto& s : injector->sends()) {
      if (s == expected) return true;
    }
    return false;
  }
  // Waits (bounded) until the fake clipboard holds `expected`.
  bool clipboard_becomes(const std::vector<platform::FakeClipboardFormat>& expected) {
    // The restore happens on the worker's thread, so its result is polled for: 5000 rounds of 1
    // ms, at least 5 s of real time before giving up.
    for (int i = 0; i < 5000; ++i) {
      if (clipboard.contents() == expected) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

TEST_F(KeyOutputFixture, EmptyTextSucceedsWithoutTakingTheLock) {
  create();
  // With the mutex held for the whole test, a call that returns has answered without needing it.
  std::lock_guard held(handle->mutex);
  for (auto strategy :
       {InsertionStrategy::ClipboardOnly, InsertionStrategy::UnicodeOnly, InsertionStrategy::UnicodeAndClipboard}) {
    EXPECT_TRUE(key_output_insert_text(*handle, "", {1s, strategy}));
  }
  EXPECT_TRUE(injector->sends().empty());
}

TEST_F(KeyOutputFixture, InvalidShortcutIsRefusedWithoutWaitingForTheLock) {
  create();
  std::lock_guard held(handle->mutex);
  // This shortcut breaks two rules, doubled Ctrl and no target key. The missing key is the one
  // reported, so that check comes first; the duplicate is only named below, where a key is given.
  auto refused = key_output_send_shortcut(*handle, KeyShortcut{{Modifier::Ctrl, Modifier::Ctrl}, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, KeyOutputErrorKind::empty_shortcut);
  EXPECT_EQ(refused.error().message, "shortcut requires a target key");
  auto duplicate =
      key_output_send_shortcut(*handle, KeyShortcut{{Modifier::Alt, Modifier::Alt}, ShortcutKey::character(U'z')});
  EXPECT_EQ(duplicate.error().message, "shortcut cannot contain duplicate modifiers");
}

TEST_F(KeyOutputFixture, PasteRestoresThePreviousClipboardAfterTheDelay) {
  create();
  clipboard.script([](auto& s) { s.names[49300] = "image/png"; });
  ASSERT_TRUE(key_output_insert_text(*handle, "новый", {100ms, InsertionStrategy::ClipboardOnly}));
  EXPECT_TRUE(sent_ctrl('V'));
  EXPECT_EQ(clipboard.text(), "новый");
  // The clock may move only once the worker is waiting. Advanced earlier, the 100 ms could be over
  // before the wait began, and the restore would then stay pending on a clock that no longer
  // moves.
  for (int i = 0; i < 5000 && !clipboard.waiting(); ++i) std::this_thread::sleep_for(1ms);
  clock.advance(100ms);
  EXPECT_TRUE(clipboard_becomes(previous_content()));
  EXPECT_TRUE(reports.taken().empty());
}

TEST_F(KeyOutputFixture, PasteWithoutDelayLeavesTheText) {
  create();
  ASSERT_TRUE(key_output_insert_text(*handle, "keep", {std::nullopt, InsertionStrategy::ClipboardOnly}));
  EXPECT_EQ(clipboard.counters().paste_targets_followed, 0);  // nobody waits for it to be taken
  // Moves far past any likely delay, then ends the worker, so that no restore can still come after
  // the text is read.
  clock.advance(10s);
  handle.reset();  // stops the worker
  EXPECT_EQ(clipboard.text(), "keep");
}

// Closed at exit with a restore still pending: the user's clipboard is put
// back before anything is handed on, and the key output does nothing more.
TEST_F(KeyOutputFixture, ClosingPutsAPendingRestoreBackAndEndsTheKeyOutput) {
  create();
  ASSERT_TRUE(key_output_insert_text(*handle, "новый", {10s, InsertionStrategy::ClipboardOnly}));
  EXPECT_EQ(clipboard.text(), "новый");
  const std::size_t sends = injector->sends().size();
  // Closing blocks until the pending restore is done, so it runs on a thread of its own while this
  // one moves the clock. The restore is due on the fake clock but the closing deadline is on the
  // real one: the 100 ms wait below and the advance have to fit into that 1 s.
  auto closed =
      std::async(std::launch::async, [&] { return key_output_close(*handle, std::chrono::steady_clock::now() + 1s); });
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);  // the restore is not due yet
  clock.advance(10s);
  // No X11 clipboard of this process was ever kept: nothing to hand over.
  EXPECT_EQ(closed.get(), platform::ClipboardHandOver::not_owned);
  EXPECT_EQ(clipboard.contents(), previous_content());
  // Typing needs no clipboard, yet it is refused too: closing ends the whole key output and not
  // only its clipboard part. The unchanged number of sends shows that nothing was injected before
  // the refusals.
  EXPECT_FALSE(key_output_insert_text(*handle, "x", {std::nullopt, InsertionStrategy::UnicodeOnly}));
  EXPECT_FALSE(key_output_send_shortcut(*handle, ctrl_shortcut(ShortcutKey::character(U'A'))));
  EXPECT_EQ(injector->sends().size(), sends);
}

// An insertion's notice: typed text is taken once its keys went out, a
// pasted one once the application has fetched it (the fake's takes it at
// once), a refused one never.
TEST_F(KeyOutputFixture, AnInsertionTellsWhenTheApplicationHasTakenItsText) {
  create();
  // One insertion and what its watch should say. Whether the insertion itself succeeds needs no
  // field, as it does so exactly when Alt is not held.
  struct Case {
    const char* name;
    InsertionOptions options;
    bool alt_held;
    TextTakenWait expected;
  };
  const Case cases[] = {
      {"typed", {std::nullopt, InsertionStrategy::UnicodeOnly}, false, TextTakenWait::taken},
      {"typed and left on the clipboard",
       {std::nullopt, InsertionStrategy::UnicodeAndClipboard},
       false,
       TextTakenWait::taken},
      {"pasted, the clipboard restored later", {100ms, InsertionStrategy::ClipboardOnly}, false, TextTakenWait::taken},
      {"pasted and left on the clipboard",
       {std::nullopt, InsertionStrategy::ClipboardOnly},
       false,
       TextTakenWait::taken},
      {"a paste refused for a held key", {100ms, InsertionStrategy::ClipboardOnly}, true, TextTakenWait::untold},
      {"typing refused for a held key", {std::nullopt, InsertionStrategy::UnicodeOnly}, true, TextTakenWait::untold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.alt_held) injector->hold(kVkAlt);
    // A fresh pair for each case: the notice moves into the insertion, the watch stays here. The
    // empty argument before the notice leaves outcomes to the key output's own reporter.
    auto [notice, watch] = make_text_taken();
    EXPECT_EQ(static_cast<bool>(key_output_insert_text(*handle, "текст", c.options, {}, std::move(notice))),
              !c.alt_held);
    // A refused insertion destroys its notice without telling, which ends the wait as untold at
    // once; the 5 s are only an upper bound.
    EXPECT_EQ(watch.wait_until(std::chrono::steady_clock::now() + 5s), c.expected);
    injector->release(kVkAlt);
  }
}

// The watch ends at its deadline or on its cancel token, whichever comes
// first, when nothing tells.
TEST(TextTakenWatch, EndsAtItsDeadlineOrOnCancel) {
  auto [notice, watch] = make_text_taken();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(watch.wait_until(start + 30ms), TextTakenWait::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  CancelToken cancel;
  // The thread works on a copy of the token, so this also shows that copies share one request.
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(30ms);
    cancel.request();
  });
  EXPECT_EQ(watch.wait_until(std::chrono::steady_clock::now() + 10s, cancel), TextTakenWait::cancelled);
  stopper.join();
  // Well under the 10 s deadline of the second wait, so it was the token that ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  notice.tell(start);
  notice.tell(start);  // once is enough
  EXPECT_EQ(watch.wait_until(std::chrono::steady_clock::now() + 5s), TextTakenWait::taken);
  // The first wait used up what was told. A further one answers untold straight away and does not
  // repeat taken, although the notice still exists.
  EXPECT_EQ(watch.wait_until(std::chrono::steady_clock::now() + 5s), TextTakenWait::untold);
}

// A Ctrl+V refused for a held key still has the clipboard put back; its
// notice is dropped at once, as nothing will take the text.
TEST_F(KeyOutputFixture, RefusedCtrlVStillHasTheClipboardRestored) {
  create();
  injector->hold(kVkAlt);
  auto [notice, watch] = make_text_taken();
  // Goes to the backend directly instead of through key_output_insert_text. The text is already on
  // the clipboard when the keys are refused, which is why a restore is still due after 200 ms.
  auto pasted = handle->backend->paste_text("x", 200ms, {}, std::move(notice));
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error().kind, KeyOutputErrorKind::input_state_conflict);
  EXPECT_EQ(pasted.error().held_modifiers, std::vector<Modifier>{Modifier::Alt});
  EXPECT_EQ(watch.wait_until(std::chrono::steady_clock::now() + 5s), TextTakenWait::untold);
  for (int i = 0; i < 5000 && !clipboard.waiting(); ++i) std::this_thread::sleep_for(1ms);
  clock.advance(200ms);
  EXPECT_TRUE(clipboard_becomes(previous_content()));
}

TEST_F(KeyOutputFixture, InsertionStopsAtTheFirstFailedStep) {
  create();
  // The steps run as key check, clipboard write, typing. Held Ctrl stops at the first, so the
  // previous clipboard content is untouched.
  injector->hold(kVkCtrl);
  auto held = key_output_insert_text(*handle, "x", {std::nullopt, InsertionStrategy::UnicodeAndClipboard});
  EXPECT_EQ(held.error().kind, KeyOutputErrorKind::input_state_conflict);
  EXPECT_EQ(clipboard.contents(), previous_content());
  injector->release(kVkCtrl);

  // One write fails, which stops the insertion before any key is sent. The failure is then used
  // up, so the next insertion goes through.
  clipboard.script([](auto& s) { s.fail_text_writes = 1; });
  auto unwritten = key_output_insert_text(*handle, "x", {std::nullopt, InsertionStrategy::UnicodeAndClipboard});
  EXPECT_EQ(unwritten.error().kind, KeyOutputErrorKind::clipboard_set_failed);
  EXPECT_TRUE(injector->sends().empty());

  // The 1 s restore delay is given on purpose: this strategy leaves its text on the clipboard
  // whatever the delay says.
  ASSERT_TRUE(key_output_insert_text(*handle, "ok", {1s, InsertionStrategy::UnicodeAndClipboard}));
  EXPECT_EQ(clipboard.text(), "ok");
  ASSERT_EQ(injector->sends().size(), 1u);
  EXPECT_EQ(injector->sends()[0], typing_events("ok"));
  // Putting text on the clipboard never restores anything.
  clock.advance(10s);
  handle.reset();
  EXPECT_EQ(clipboard.text(), "ok");
}

TEST_F(KeyOutputFixture, SelectionCopyReturnsTheCopiedTextAndRestores) {
  create();
  // Plays the application: on a four-event burst with C as its second event it puts the selection
  // on the clipboard. Without this hook nothing would answer Ctrl+C.
  injector->on_send([&](std::span<const KeyEvent> events) {
    if (events.size() == 4 && events[1].value == 'C') {
      clipboard.set_contents({{FakeClipboard::kText, platform::fake_text_data(" выделено ")}});
    }
  });
  auto copied = key_output_copy_selection(*handle);
  ASSERT_TRUE(copied);
  // The copied text comes back without its surrounding spaces.
  EXPECT_EQ(*copied, "выделено");
  EXPECT_EQ(clipboard.contents(), previous_content());

  // With the hook removed nothing is copied. That is a success holding no text, not an error, and
  // the clipboard is still as before.
  injector->on_send({});
  auto nothing = key_output_copy_selection(*handle);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, std::nullopt);
  EXPECT_EQ(clipboard.contents(), previous_content());
}

TEST_F(KeyOutputFixture, SelectionCopyWithShiftHeldRestoresAndReportsTheKeyState) {
  create();
  injector->hold(kVkShift);
  auto refused = key_output_copy_selection(*handle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Ctrl, Alt, Shift, or Win is already pressed");
  EXPECT_EQ(clipboard.contents(), previous_content());
}

TEST_F(KeyOutputFixture, CtrlCAndItsRestoreBothFailing) {
  create();
  // Ctrl+C sends none of its events, and the hook, which runs all the same, makes the clipboard
  // impossible to open. The restore after the failed keys and its later retry then both fail, so
  // three failures have to fit into one error.
  injector->script_send({0, 0});
  injector->on_send([&](std::span<const KeyEvent>) { clipboard.script([](auto& s) { s.fail_opens = 1000; }); });
  auto failed = key_output_copy_selection(*handle);
  ASSERT_FALSE(failed);
  // The head takes the kind of the failed restore, but its message starts with the key failure
  // that came first. The causes follow in the same order: the send error, then the restore error,
  // then the two failed opens. "(HRESULT 5)" stands twice in the last two because the message
  // already holds the code and the display adds the field again.
  EXPECT_EQ(key_output_error_display(failed.error()),
            "ClipboardRestoreFailed: SendInput did not send any input events; clipboard restore after Ctrl+C "
            "failure also failed: failed to open clipboard (HRESULT 5); clipboard restore retry after selection "
            "copy also failed: failed to open clipboard (HRESULT 5)"
            "; caused by: SendInputFailed: SendInput did not send any input events"
            "; caused by: SendInputFailed: SendInput did not send any input events"
            "; caused by: ClipboardRestoreFailed: failed to open clipboard (HRESULT 5); clipboard restore retry "
            "after selection copy also failed: failed to open clipboard (HRESULT 5)"
            "; caused by: ClipboardOpenFailed: failed to open clipboard (HRESULT 5) (HRESULT 5)"
            "; caused by: ClipboardOpenFailed: failed to open clipboard (HRESULT 5) (HRESULT 5)");
}

TEST_F(KeyOutputFixture, FailedStateAnswersTheStartErrorButStillTypes) {
  // Has to be scripted before create(), since the clipboard window is made when the key output
  // starts.
  clipboard.script([](auto& s) { s.fail_create = true; });
  create();
  auto copy = key_output_copy_selection(*handle);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().kind, KeyOutputErrorKind::clipboard_window_create_failed);
  // The start error is kept and given again, equal in all its fields, to each later clipboard
  // call. No keys are sent for a paste that could not have worked, while typing, which needs no
  // clipboard, goes on.
  auto again = handle->backend->paste_text("x", 1s, {}, {});
  EXPECT_EQ(again.error(), copy.error());
  EXPECT_EQ(handle->backend->prepare_clipboard_text("x").error(), copy.error());
  EXPECT_TRUE(injector->sends().empty());
  EXPECT_TRUE(key_output_insert_text(*handle, "typed", {1s, InsertionStrategy::UnicodeOnly}));
  EXPECT_EQ(injector->sends().size(), 1u);
  EXPECT_EQ(clipboard.contents(), previous_content());
}

TEST_F(KeyOutputFixture, ShortcutsGoThroughTheLock) {
  create();
  auto pressed = key_output_send_shortcut(*handle, ctrl_shortcut(ShortcutKey::named(ShortcutKey::Named::Enter)));
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(sent_ctrl(0x0D));
  EXPECT_TRUE(key_output_check_modifiers(*handle, InsertionStrategy::ClipboardOnly));
  EXPECT_EQ(insertion_strategy_name(InsertionStrategy::UnicodeAndClipboard), "UnicodeAndClipboard");
}

// One key output serves callers that report apart: what comes of an
// insertion's paste (snapshot trouble at once, a failed restore later) goes to
// that insertion's reporter, and only there.
TEST_F(KeyOutputFixture, InsertionWithItsOwnReporterHearsItsPastesOutcomes) {
  create();
  testing::ReportLog own;
  // The second round passes an empty reporter, which stands for the key output's own.
  for (bool with_own : {true, false}) {
    SCOPED_TRACE(with_own ? "own reporter" : "key output's reporter");
    // A single failed read: the snapshot succeeds on another try and reports snapshot_recovered as
    // the first outcome.
    clipboard.script([](auto& s) { s.unavailable_reads[49300] = 1; });
    ASSERT_TRUE(key_output_insert_text(*handle, "x", {100ms, InsertionStrategy::ClipboardOnly},
                                       with_own ? own.reporter() : OutcomeReporter()));
    for (int i = 0; i < 5000 && !clipboard.waiting(); ++i) std::this_thread::sleep_for(1ms);
    // Set only after the worker has begun to wait. Scripted earlier, the failing opens would hit
    // the paste itself and not its restore.
    clipboard.script([](auto& s) { s.fail_opens = 10; });
    clock.advance(100ms);
    testing::ReportLog& heard = with_own ? own : reports;
    for (int i = 0; i < 5000 && heard.taken().size() < 2; ++i) std::this_thread::sleep_for(1ms);
    const auto outcomes = heard.taken();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].clipboard->outcome, ClipboardOutcome::snapshot_recovered);
    EXPECT_EQ(outcomes[1].kind, KeyOutputErrorKind::clipboard_restore_failed);
    // Reading the log does not empty it, so in the second round the insertion's own log still
    // holds the two outcomes of the first, and no more.
    EXPECT_EQ((with_own ? reports : own).taken().size(), with_own ? 0u : 2u);
    // The failed restore left "x" on the clipboard; the next round needs the previous content
    // again.
    clipboard.set_contents(previous_content());
  }
}

TEST_F(KeyOutputFixture, CommandTestInstanceDropsItsOutcomes) {
  clipboard.script([](auto& s) { s.handle_formats.insert(49300); });
  auto silent = new_x11_key_output(platform());
  EXPECT_TRUE(key_output_insert_text(*silent, "x", {1s, InsertionStrategy::ClipboardOnly}));
  // Ends the instance before the log is read, so nothing can be reported afterwards.
  silent.reset();
  EXPECT_TRUE(reports.taken().empty());
}

}  // namespace
}  // namespace voxmerin
