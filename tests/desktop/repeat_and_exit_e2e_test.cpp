// The repeat hotkey and an exit in the middle of a dictation, through the
// real program as a user meets them. A repeat, whatever it finds, gives the
// text output back: the dictation after it is heard and its text arrives.
// SIGTERM while the dictation hotkey is held, with the hotkey released at
// once, ends the program with 0 and takes its model runner with it, every
// time.

#include <gtest/gtest.h>

#include "dictation_rig.hpp"
#include "voxmerin/testing/harness.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

std::string log_of(const DictationRig& rig) { return read_text_file(rig.sandbox.app_log()); }

std::size_t count_with_outcome(const DesktopProcess& app, std::string_view event, std::string_view outcome) {
  std::size_t n = 0;
  for (const auto& record : app.records_of(event)) n += log_field(record, "outcome") == outcome;
  return n;
}

bool notice_shown(const DesktopProcess& app, std::string_view text) {
  for (const auto& record : app.records_of("desktop_notice_shown")) {
    if (record.find("message")->as_string().find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(RepeatAndExitProgram, ARepeatLeavesTheNextDictationHeardAndInserted) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DictationRig::Setup setup;
  setup.settings = {{"repeatLastDictationHotkey", json::Value("Ctrl+Alt+R")}};
  DictationRig rig(setup);
  ASSERT_TRUE(rig.ready()) << rig.error;
  HotkeyKeyboard repeat({XK_Control_L, XK_Alt_L, XK_r});
  auto press_repeat = [&] {
    repeat.press();
    std::this_thread::sleep_for(100ms);
    repeat.release();
  };

  // Nothing to repeat yet: the user is told so, and the dictation after it
  // is accepted and inserted.
  press_repeat();
  ASSERT_TRUE(within(20s, [&] { return notice_shown(*rig.app, "Пока нет диктовки, которую можно повторить."); }))
      << log_of(rig);
  ASSERT_TRUE(rig.dictate({kTonePri, kToneVet, kToneMir}).completed) << log_of(rig);
  EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == "Привет мир. "; })) << rig.window.text();

  // A repeat that inserts, then a dictation: both texts arrive. Each key
  // press follows the end of the insertion before it, as a person's would.
  auto insertions = [&] { return rig.app->records_of("text_insertion_finished").size(); };
  ASSERT_TRUE(within(20s, [&] { return !rig.app->records_of("recording_job_finished").empty(); })) << log_of(rig);
  press_repeat();
  EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == "Привет мир. Привет мир. "; }))
      << rig.window.text() << log_of(rig);
  ASSERT_TRUE(within(20s, [&] { return insertions() >= 2; })) << log_of(rig);
  ASSERT_TRUE(rig.dictate({kToneDa, kToneNet}).completed) << log_of(rig);
  EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == "Привет мир. Привет мир. Да нет. "; }))
      << rig.window.text();

  EXPECT_EQ(count_with_outcome(*rig.app, "recording_start_decided", "ignored"), 0u) << log_of(rig);
  EXPECT_FALSE(notice_shown(*rig.app, "Дождитесь завершения текущей вставки."));
}

// Each run: the program ready (its model runner started), then the hotkey
// pressed, SIGTERM and the hotkey released as fast as they can follow; every
// other run SIGTERM waits until the recording has begun, so that the release
// comes during the shutdown of a recording.
TEST(RepeatAndExitProgram, SigtermWithTheHotkeyHeldAndReleasedAtOnceEndsCleanlyEveryTime) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  HotkeyKeyboard keys;
  for (int run = 1; run <= 50; ++run) {
    const bool during_recording = run % 2 == 0;
    SCOPED_TRACE("run " + std::to_string(run) + (during_recording ? ", during a recording" : ", at once"));
    DesktopSandbox sandbox;
    DesktopProcess app(sandbox, {"--hidden"});
    ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
    std::optional<pid_t> runner;
    ASSERT_TRUE(within(20s, [&] { return (runner = app.runner_child()).has_value(); }));

    keys.press();
    if (during_recording) {
      ASSERT_TRUE(app.wait_for_event("recording_capture_started", 20s)) << read_text_file(sandbox.app_log());
    }
    app.terminate(SIGTERM);
    keys.release();
    const auto exited = app.wait_exit(20s);
    ASSERT_TRUE(exited) << "still running 20 s after SIGTERM";
    ASSERT_EQ(*exited, (ExitStatus{0, std::nullopt})) << exit_status_text(*exited) << "\n"
                                                      << app.standard_error() << read_text_file(sandbox.app_log());
    EXPECT_FALSE(process_alive(*runner)) << "the model runner outlived the program";
  }
}

}  // namespace
}  // namespace voxmerin::testing
