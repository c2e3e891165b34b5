// Smart insertion of the real program as hands release the hotkey: a GTK
// text window with accessibility on (the caret-context tests' window) holds
// «слово», «слово.» or «слово,» before the caret, and each dictation of
// «да нет» must come out as the formatter makes it with that context — never
// glued to the word as without it. The hotkey (Ctrl+Space) is let go in the
// four ways people do: in hold mode both keys up at once, or Ctrl first and
// Space 120 ms later; in toggle mode the stop press instant, or held for
// 120 ms. In all but the first a key of the hotkey is still down when the
// recognition starts, and the program's grab of the hotkey has taken the
// focus from the window. Each at rest and with the program, its children
// and the window on two CPUs beside twice as many busy loops.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>

#include "dictation_rig.hpp"
#include "voxmerin/testing/cpu_load.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/line_child.hpp"
// Last: Xlib's macros (None, Bool, Status) would clash with the above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

enum class Release { hold_together, hold_ctrl_first, toggle_instant, toggle_held };

const char* release_name(Release release) {
  switch (release) {
    case Release::hold_together: return "hold, both keys up at once";
    case Release::hold_ctrl_first: return "hold, Ctrl up, Space 120 ms later";
    case Release::toggle_instant: return "toggle, instant stop press";
    case Release::toggle_held: return "toggle, stop press held 120 ms";
  }
  return "";
}

// The hotkey's keys pressed and released one by one through XTest, each
// event on the server before the next is sent.
class HotkeyHands {
 public:
  HotkeyHands() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no X display");
    ctrl_ = XKeysymToKeycode(display_, XK_Control_L);
    space_ = XKeysymToKeycode(display_, XK_space);
  }
  ~HotkeyHands() { XCloseDisplay(display_); }
  HotkeyHands(const HotkeyHands&) = delete;
  HotkeyHands& operator=(const HotkeyHands&) = delete;

  void press(std::chrono::milliseconds held = 0ms) {
    key(ctrl_, true);
    key(space_, true);
    std::this_thread::sleep_for(held);
    key(space_, false);
    key(ctrl_, false);
  }
  void hold() {
    key(ctrl_, true);
    key(space_, true);
  }
  void release(Release release) {
    if (release == Release::hold_ctrl_first) {
      key(ctrl_, false);
      std::this_thread::sleep_for(120ms);
      key(space_, false);
    } else {
      key(space_, false);
      key(ctrl_, false);
    }
  }

 private:
  void key(KeyCode code, bool down) {
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    XSync(display_, False);
  }

  Display* display_;
  KeyCode ctrl_ = 0;
  KeyCode space_ = 0;
};

bool toggles(Release release) { return release == Release::toggle_instant || release == Release::toggle_held; }

// One dictation of `wav` with the hotkey pressed and let go as `release`
// says; the program's hotkey mode must match it.
DictationRig::Spoken speak(DictationRig& rig, Release release, const std::filesystem::path& wav) {
  HotkeyHands hands;
  DictationRig::Spoken out;
  const std::size_t started = rig.app->records_of("recording_capture_started").size();
  out.completed_before = rig.app->records_of("realtime_recognition_completed").size();
  if (toggles(release)) {
    hands.press();
  } else {
    hands.hold();
  }
  out.capturing = within(10s, [&] { return rig.app->records_of("recording_capture_started").size() > started; });
  std::this_thread::sleep_for(200ms);
  (void)play_into_microphone(wav);
  std::this_thread::sleep_for(300ms);
  if (release == Release::toggle_instant) {
    hands.press();
  } else if (release == Release::toggle_held) {
    hands.press(120ms);
  } else {
    hands.release(release);
  }
  out.released = std::chrono::steady_clock::now();
  return out;
}

struct Before {
  const char* command;   // what the text window is told: the text, the caret after it
  const char* inserted;  // the text view after the dictation
};
const Before kBefore[] = {
    {"view 5 5 слово", "text слово да нет. "},
    {"view 6 6 слово.", "text слово. Да нет. "},
    {"view 6 6 слово,", "text слово, да нет. "},
};
constexpr int kRounds = 5;

// Every round of each release style of `mode` with each text before the
// caret; the rounds that went without the context are counted and shown.
void dictate_every_way(bool busy, const char* mode, std::vector<Release> releases) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  if (busy) {
    ASSERT_GT(pin_to_two_cpus(), 0);
  }
  DictationRig::Setup setup;
  setup.settings = {{"hotkeyMode", json::Value(mode)}};
  DictationRig rig(setup);
  ASSERT_TRUE(rig.ready()) << rig.error;
  LineChild window;
  SpawnOptions options;
  options.program = VOXMERIN_TEXT_CONTEXT_WINDOW;
  options.env_overrides = {{"NO_AT_BRIDGE", std::nullopt}};
  ASSERT_TRUE(window.start(options)) << "the text window did not come up";  // it takes the focus
  std::optional<CpuLoad> load;
  if (busy) {
    ASSERT_EQ(load.emplace().error(), "");
  }
  const auto wav = rig.sandbox.root() / "da-net.wav";
  write_pcm16_wav(wav, tone_words({kToneDa, kToneNet}), 48000);

  std::map<std::string, int> missed;
  // Each round; false when the dictation did not finish (what follows would
  // only fail the same way).
  const auto round_done = [&](Release release, const Before& before, const std::string& name, int round) {
    // The listener takes XTest keys that arrive within the grace after the
    // program's own synthetic Ctrl+V for its own and ignores them; this
    // test's "user" types through XTest too, so it waits past that window
    // as a person at a real keyboard need not.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(window.command(before.command), "ok");
    const auto job = rig.wait_completed(speak(rig, release, wav));
    if (!job) {
      ADD_FAILURE() << name << ", round " << round << ": no finished job";
      return false;
    }
    EXPECT_EQ(log_field(*job, "outcome"), "success") << compact_json(*job);
    std::string text;
    if (!within(20s, [&] { return (text = window.command("text")) == before.inserted; })) {
      ++missed[name];
      ADD_FAILURE() << name << ", round " << round << ": " << text;
    }
    return true;
  };
  bool finished = true;
  for (const Release release : releases) {
    for (const Before& before : kBefore) {
      const std::string name = std::string(release_name(release)) + ", «" + (before.command + 9) + "»";
      for (int round = 0; finished && round < kRounds; ++round) finished = round_done(release, before, name, round);
    }
  }
  for (const auto& [name, count] : missed)
    std::fprintf(stderr, "without the context: %s: %d of %d\n", name.c_str(), count, kRounds);
  // No read went without its context.
  const auto fallbacks = rig.app->records_of("text_context_fallback");
  EXPECT_TRUE(fallbacks.empty()) << fallbacks.size() << " reads, the first: " << compact_json(fallbacks.front());
  if (::testing::Test::HasFailure()) {
    for (const auto& record : rig.app->log_records()) std::fprintf(stderr, "%s\n", compact_json(record).c_str());
  }
}

const std::vector<Release> kHold = {Release::hold_together, Release::hold_ctrl_first};
const std::vector<Release> kToggle = {Release::toggle_instant, Release::toggle_held};

TEST(SmartInsertionProgram, HoldModeUsesTheContextHoweverTheKeysGoUp) { dictate_every_way(false, "hold", kHold); }
TEST(SmartInsertionProgram, ToggleModeUsesTheContextHoweverTheStopPressEnds) {
  dictate_every_way(false, "toggle", kToggle);
}
TEST(SmartInsertionProgram, HoldModeUsesTheContextOnABusyMachine) { dictate_every_way(true, "hold", kHold); }
TEST(SmartInsertionProgram, ToggleModeUsesTheContextOnABusyMachine) { dictate_every_way(true, "toggle", kToggle); }

}  // namespace
}  // namespace voxmerin::testing
