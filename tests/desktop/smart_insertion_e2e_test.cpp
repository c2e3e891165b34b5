// Smart insertion of the real program on a busy machine: the program, its
// children and a GTK text window with accessibility on (the caret-context
// tests' window) run on two CPUs beside four busy loops. «слово.» stands
// before the caret; each dictation of «привет мир» must come out as the
// formatter makes it with that context, « Привет мир. » (a space after the
// full stop), never as without it («Привет мир. » glued to the full stop).

#include <gtest/gtest.h>

#include <cstdio>

#include "dictation_rig.hpp"
#include "voxmerin/testing/cpu_load.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/line_child.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

TEST(SmartInsertionProgram, TheDictationFitsTheTextBeforeTheCaretOnABusyMachine) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  ASSERT_GT(pin_to_two_cpus(), 0);
  DictationRig rig;
  ASSERT_TRUE(rig.ready()) << rig.error;
  LineChild window;
  SpawnOptions options;
  options.program = VOXMERIN_TEXT_CONTEXT_WINDOW;
  options.env_overrides = {{"NO_AT_BRIDGE", std::nullopt}};
  ASSERT_TRUE(window.start(options)) << "the text window did not come up";  // it takes the focus
  CpuLoad load;
  ASSERT_EQ(load.error(), "");

  for (int i = 0; i < 10; ++i) {
    // The listener takes XTest keys that arrive within the grace after the
    // program's own synthetic Ctrl+V for its own and ignores them; this
    // test's "user" types through XTest too, so it waits past that window
    // as a person at a real keyboard need not.
    if (i > 0) std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(window.command("view 6 6 слово."), "ok");
    auto job = rig.dictate({kTonePri, kToneVet, kToneMir}).completed;
    ASSERT_TRUE(job) << "dictation " << i << ": no finished job";
    EXPECT_EQ(log_field(*job, "outcome"), "success") << compact_json(*job);
    std::string text;
    EXPECT_TRUE(within(20s, [&] {
      text = window.command("text");
      return text == "text слово. Привет мир. ";
    })) << "dictation " << i << ": " << text;
  }
  // No read went without its context.
  EXPECT_TRUE(rig.app->records_of("text_context_fallback").empty())
      << compact_json(rig.app->records_of("text_context_fallback").front());
  // Where the time went, when something failed.
  if (HasFailure()) {
    for (const auto& record : rig.app->log_records()) std::fprintf(stderr, "%s\n", compact_json(record).c_str());
  }
}

}  // namespace
}  // namespace voxmerin::testing
