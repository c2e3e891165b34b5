// Delivery of dictations of the real program under the harness, with keys
// the user presses around it (all through XTest, like on-screen keyboards
// and automation tools do): a Shift held through the delivery fails it with
// its notice instead of pasting Ctrl+Shift+V into nowhere, and the retry of
// the last insertion inserts the text once Shift is up; a held letter is
// named in the notice; a press of the hotkey right after a release, right
// after a paste of the program or after a paste made while the user held
// Ctrl is heard, and the texts of dictations that follow each other closely
// arrive in order; at exit the user's clipboard goes to the clipboard manager.

#include <gtest/gtest.h>

#include "dictation_rig.hpp"
// After the program's headers: Xlib defines macros such as None and Bool.
#include "clipboard_manager.hpp"
#include "voxmerin/testing/harness.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

std::string log_of(const DictationRig& rig) { return read_text_file(rig.sandbox.app_log()); }

std::vector<std::string> messages_of(const DictationRig& rig, std::string_view event) {
  std::vector<std::string> out;
  for (const auto& record : rig.app->records_of(event)) out.push_back(record.find("message")->as_string());
  return out;
}

bool notice_shown(const DictationRig& rig, std::string_view text) {
  for (const auto& message : messages_of(rig, "desktop_notice_shown")) {
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(DeliveryProgram, ShiftHeldThroughTheDeliveryFailsItAndTheRetryInsertsTheText) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DictationRig rig;
  ASSERT_TRUE(rig.ready()) << rig.error;
  ASSERT_EQ(rig.window.command("set "), "ok");

  // Ctrl+Space released, Shift pressed at once and held for 3 s.
  const auto spoken = rig.speak({kTonePri, kToneVet, kToneMir});
  HotkeyKeyboard shift({XK_Shift_L});
  shift.press();
  const auto shift_down = std::chrono::steady_clock::now();
  auto job = rig.wait_completed(spoken);
  ASSERT_TRUE(job) << "no finished job: " << log_of(rig);
  EXPECT_EQ(log_field(*job, "insertion_outcome"), "failed") << compact_json(*job) << log_of(rig);
  EXPECT_EQ(messages_of(rig, "text_insertion_finished"),
            std::vector<std::string>{"strategy=ClipboardOnly; outcome=failed; kind=InputStateConflict; held=[Shift]"});
  EXPECT_EQ(messages_of(rig, "text_insertion_waiting"),
            std::vector<std::string>{"strategy=ClipboardOnly; held=[Shift]"});
  const std::string notice = "Не удалось вставить текст: зажата клавиша Shift.";
  EXPECT_TRUE(within(30s, [&] { return notice_shown(rig, notice); })) << log_of(rig);
  std::this_thread::sleep_until(shift_down + 3s);
  shift.release();
  EXPECT_EQ(rig.window.text(), "");

  const json::Value last = *rig.data_file().find("lastDictation");
  ASSERT_EQ(last.find("status")->as_string(), "insertionFailed") << compact_json(last);
  const std::string id = last.find("id")->as_string();
  auto retried =
      rig.app->command("main", "desktop_retry_last_insertion", "{\"id\":" + compact_json(json::Value(id)) + "}");
  ASSERT_TRUE(retried && retried->find("ok") && retried->find("ok")->as_bool())
      << (retried ? compact_json(*retried) : "no answer") << log_of(rig);
  EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == "Привет мир. "; })) << rig.window.text();
  EXPECT_EQ(rig.data_file().find("lastDictation")->find("status")->as_string(), "inserted");
}

std::size_t presses_heard(const DictationRig& rig) {
  std::size_t n = 0;
  for (const auto& record : rig.app->records_of("recording_hotkey_received")) {
    n += log_field(record, "key_event") == "pressed";
  }
  return n;
}

// The hotkey pressed again 50 ms after a release and held for 600 ms,
// while that dictation is still being recognised (a new one is not taken
// then, but the press is heard, and the paste waits for the hotkey's grab of
// the keyboard to end instead of pasting into it), and pressed 50 ms after a
// dictation's paste and end: every press is heard, the texts arrive in the
// order spoken.
TEST(DeliveryProgram, PressesRightAfterAReleaseAndAfterAPasteAreHeardAndTheTextsArriveInOrder) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DictationRig rig;
  ASSERT_TRUE(rig.ready()) << rig.error;
  ASSERT_EQ(rig.window.command("set "), "ok");

  const auto first = rig.speak({kTonePri, kToneVet, kToneMir});
  ASSERT_TRUE(first.capturing) << log_of(rig);
  const std::size_t heard = presses_heard(rig);
  std::this_thread::sleep_until(first.released + 50ms);
  rig.keys.press();
  // Short of the paste's wait for held keys (about 2 s from its start) by
  // enough that a late key-up on a busy machine still ends it in time.
  std::this_thread::sleep_for(600ms);
  rig.keys.release();
  EXPECT_TRUE(within(10s, [&] { return presses_heard(rig) == heard + 1; }))
      << "the press 50 ms after the release was not heard: " << log_of(rig);
  ASSERT_TRUE(rig.wait_completed(first)) << log_of(rig);
  EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == "Привет мир. "; }))
      << rig.window.text() << log_of(rig);

  // 50 ms after the end of the job that pasted: our Ctrl+V went out just before.
  for (const auto& [tones, text] : {std::pair{std::vector<double>{kToneDa}, "Привет мир. Да. "},
                                    std::pair{std::vector<double>{kToneNet}, "Привет мир. Да. Нет. "}}) {
    const std::size_t jobs = rig.app->records_of("realtime_recognition_completed").size();
    ASSERT_TRUE(within(20s, [&] { return rig.app->records_of("recording_job_finished").size() >= jobs; }));
    std::this_thread::sleep_for(50ms);
    const auto next = rig.speak(tones);
    ASSERT_TRUE(next.capturing) << "the press 50 ms after the paste was not heard: " << log_of(rig);
    ASSERT_TRUE(rig.wait_completed(next)) << log_of(rig);
    EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == text; })) << rig.window.text();
  }
  for (const auto& message : messages_of(rig, "text_insertion_finished")) {
    EXPECT_EQ(message, "strategy=ClipboardOnly; outcome=sent");
  }
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Every hotkey event handled, no recording running, every job done.
bool idle(const DictationRig& rig) {
  std::size_t presses = 0, releases = 0;
  for (const auto& record : rig.app->records_of("recording_hotkey_handled")) {
    presses += log_field(record, "key_event") == "pressed";
    releases += log_field(record, "key_event") == "released";
  }
  return presses == releases &&
         rig.app->records_of("recording_start_finished").size() ==
             rig.app->records_of("recording_stop_finished").size() &&
         rig.app->records_of("recording_queued").size() == rig.app->records_of("recording_job_finished").size();
}

// The hotkey pressed again the moment the paste begins, while the program
// checks the keys and prepares the clipboard, and held for 600 ms: whichever
// side of the check the press falls, the paste waits for it instead of
// failing, and the text arrives once. (A press that comes after the paste is
// over starts a dictation of its own, of silence.) Twice in a row.
TEST(DeliveryProgram, AHotkeyPressedAsThePasteBeginsIsWaitedFor) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DictationRig rig;
  ASSERT_TRUE(rig.ready()) << rig.error;
  ASSERT_EQ(rig.window.command("set "), "ok");

  constexpr std::string_view kStarted = "\"event\":\"text_insertion_started\"";
  for (const auto& [tones, text] :
       {std::pair{std::vector<double>{kToneDa}, "Да. "}, std::pair{std::vector<double>{kToneNet}, "Да. Нет. "}}) {
    const std::size_t started = count_of(log_of(rig), kStarted);
    const auto spoken = rig.speak(tones);
    ASSERT_TRUE(spoken.capturing) << log_of(rig);
    // The log is read as it grows, with no pause between the reads.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count_of(log_of(rig), kStarted) == started && std::chrono::steady_clock::now() < deadline) {
    }
    rig.keys.press();
    std::this_thread::sleep_for(600ms);
    rig.keys.release();
    ASSERT_TRUE(rig.wait_completed(spoken)) << log_of(rig);
    EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == text; })) << rig.window.text() << log_of(rig);
    ASSERT_TRUE(within(20s, [&] { return idle(rig); })) << log_of(rig);
  }
  for (const auto& message : messages_of(rig, "text_insertion_finished")) {
    EXPECT_EQ(message, "strategy=ClipboardOnly; outcome=sent") << log_of(rig);
  }
}

// A letter held from the release of the hotkey until the job is over: the
// delivery gives up after about two seconds and its notice names the letter.
TEST(DeliveryProgram, ALetterHeldThroughTheDeliveryIsNamedInItsNotice) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DictationRig rig;
  ASSERT_TRUE(rig.ready()) << rig.error;

  HotkeyKeyboard letter({XK_a});
  const auto spoken = rig.speak_with(
      {kTonePri, kToneVet}, 0.0, [&] { rig.keys.press(); },
      [&] {
        rig.keys.release();
        letter.press();
      });
  auto job = rig.wait_completed(spoken);
  letter.release();
  ASSERT_TRUE(job) << "no finished job: " << log_of(rig);
  EXPECT_EQ(log_field(*job, "insertion_outcome"), "failed") << compact_json(*job) << log_of(rig);
  EXPECT_EQ(messages_of(rig, "text_insertion_finished"),
            std::vector<std::string>{"strategy=ClipboardOnly; outcome=failed; kind=InputStateConflict; held=[A]"});
  EXPECT_TRUE(within(30s, [&] { return notice_shown(rig, "Не удалось вставить текст: зажата клавиша A."); }))
      << log_of(rig);
}

// The user holds Ctrl through the paste (an on-screen keyboard or a remote
// desktop holding it through XTest, the device the program's Ctrl+V goes
// through too) and presses the hotkey again 0.8 s after it: Space with Ctrl
// still down, or Ctrl+Space anew after letting Ctrl go. The paste leaves the
// user's Ctrl alone, and every press is heard.
TEST(DeliveryProgram, APressAfterAPasteMadeWhileCtrlWasHeldIsHeard) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DictationRig rig;
  ASSERT_TRUE(rig.ready()) << rig.error;

  HotkeyKeyboard ctrl({XK_Control_L}), space({XK_space});
  int heard_rounds = 0;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    const bool ctrl_kept = round % 2 == 0;
    ASSERT_EQ(rig.window.command("set "), "ok");
    const std::size_t finished = messages_of(rig, "text_insertion_finished").size();
    const auto spoken = rig.speak_with(
        {kToneDa}, 0.0,
        [&] {
          ctrl.press();
          space.press();
        },
        [&] { space.release(); });  // Ctrl stays down through the paste
    ASSERT_TRUE(spoken.capturing) << "round " << round << ": " << log_of(rig);
    ASSERT_TRUE(within(30s, [&] { return messages_of(rig, "text_insertion_finished").size() > finished; }))
        << log_of(rig);
    const auto pasted = std::chrono::steady_clock::now();
    EXPECT_EQ(messages_of(rig, "text_insertion_finished").back(), "strategy=ClipboardOnly; outcome=sent");
    EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == "Да. "; })) << rig.window.text();

    const std::size_t heard = presses_heard(rig);
    if (!ctrl_kept) ctrl.release();
    std::this_thread::sleep_until(pasted + 800ms);
    if (!ctrl_kept) ctrl.press();
    space.press();
    const bool press_heard = within(10s, [&] { return presses_heard(rig) == heard + 1; });
    EXPECT_TRUE(press_heard) << "round " << round << (ctrl_kept ? ", Ctrl kept" : ", Ctrl pressed again")
                             << ": the press was not heard: " << log_of(rig);
    heard_rounds += press_heard ? 1 : 0;
    std::this_thread::sleep_for(300ms);
    space.release();
    ctrl.release();
    ASSERT_TRUE(within(30s, [&] { return idle(rig); })) << log_of(rig);
  }
  EXPECT_EQ(heard_rounds, kRounds);
}

// The clipboard when the program exits. After a dictation the program serves
// the user's clipboard it put back; X11 clipboard content lives in its owner,
// so at exit the program hands it to the clipboard manager when one runs (a
// small one started by the test), and nothing changes when none does.
TEST(ClipboardAtExit, TheUsersClipboardGoesToTheClipboardManagerAndStaysAsBeforeWithoutOne) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  const std::string previous = "то, что пользователь скопировал";
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-small", 22);
  for (const bool manager_runs : {true, false}) {
    SCOPED_TRACE(manager_runs ? "a clipboard manager runs" : "no clipboard manager");
    DictationRig rig;
    ASSERT_TRUE(rig.ready()) << rig.error;
    ClipboardManagerFixture manager;
    if (manager_runs) {
      ASSERT_TRUE(manager.start());
    }
    ASSERT_TRUE(rig.own_clipboard(previous, png));

    ASSERT_TRUE(rig.dictate({kTonePri, kToneVet, kToneMir}).completed) << log_of(rig);
    ASSERT_TRUE(rig.window.eventually([&] { return rig.window.text() == "Привет мир. "; })) << rig.window.text();
    // Put back after the paste: the program serves it now. (On a very busy
    // machine the snapshot of the window's clipboard may fall back: then the
    // dictated text stays, and that is what the program serves.)
    (void)rig.window.eventually([&] { return rig.window.clipboard("UTF8_STRING") == previous; });
    const std::optional<std::string> served = rig.window.clipboard("UTF8_STRING");
    ASSERT_TRUE(served) << log_of(rig);

    rig.app->terminate();
    const auto exited = rig.app->wait_exit(20s);
    ASSERT_TRUE(exited) << log_of(rig);
    EXPECT_EQ(exited->code, 0);
    EXPECT_EQ(messages_of(rig, "clipboard_handed_over"),
              std::vector<std::string>{manager_runs ? "outcome=saved" : "outcome=no_manager"})
        << log_of(rig);
    if (manager_runs) {
      EXPECT_EQ(manager.save_requests(), 1);
      EXPECT_EQ(rig.window.clipboard("UTF8_STRING"), served);
      if (served == previous) {
        EXPECT_EQ(rig.window.clipboard("image/png"), png);
      }
    } else {
      EXPECT_EQ(rig.window.clipboard("UTF8_STRING"), std::nullopt);  // gone with the program, as ever
    }
    for (const auto& message : messages_of(rig, "desktop_shutdown_completed")) {
      EXPECT_NE(message.find("; events=0"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace voxmerin::testing
