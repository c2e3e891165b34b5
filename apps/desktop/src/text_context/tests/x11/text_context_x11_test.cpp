// The caret context read for real: a GTK window in a child process (with
// accessibility on) holds the focus on the harness's X server, and the
// provider starts the helper mode, which asks the accessibility bus.

#include <gtest/gtest.h>

#include <chrono>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/line_child.hpp"
#include "voxmerin/text_context/helper_text_context_provider.hpp"
#include "voxmerin/text_context/text_context_helper.hpp"
#include "voxmerin/text_insertion/text_formatter.hpp"
#include "../text_context_printers.hpp"
#include "../text_window_client.hpp"

namespace voxmerin::text_context {
namespace {

using namespace std::chrono_literals;

const TextContextIssue kUnavailable{TextContextIssueKind::Unavailable, "text_context_unavailable"};

TextContextHelperCommand helper_command() { return TextContextHelperCommand{VOXMERIN_TEXT_CONTEXT_HELPER}; }

class TextContextX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXMERIN_NEED_ENV("DISPLAY");
    VOXMERIN_NEED_ENV("DBUS_SESSION_BUS_ADDRESS");
    ignore_sigpipe();
    ASSERT_TRUE(text_window::start_text_window(window)) << "the test window did not come up";
    // Its text is seen before a test looks for less.
    ASSERT_EQ(window.command("view 3 3 abcdef"), "ok");
    ASSERT_TRUE(text_window::wait_until_read(*provider, {"abc", "def"})) << "the window never showed on the accessibility bus";
  }

  voxmerin::testing::LineChild window;
  std::unique_ptr<HelperTextContextProvider> provider = text_window::relaxed_provider(helper_command());
};

TEST_F(TextContextX11, ReadsAroundTheCaretOfTheFocusedText) {
  struct Case {
    const char* command;
    TextContext expected;
  };
  const std::vector<Case> cases = {
      {"view 6 6 Привет мир", {"вет", " ми"}},
      {"view 0 0 Привет мир", {"", "При"}},
      {"view 10 10 Привет мир", {"мир", ""}},
      {"view 2 8 Привет мир", {"Пр", "ир"}},  // a selection: around it
      {"view 8 2 Привет мир", {"Пр", "ир"}},  // made backwards
      {"view 0 0 ", {"", ""}},
      {"entry 2 abcdef", {"ab", "cde"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(window.command(c.command), "ok") << c.command;
    const TextContextRead read = provider->read_text_context();
    EXPECT_EQ(read.context, c.expected) << c.command;
    EXPECT_FALSE(read.issue) << c.command << ": " << (read.issue ? read.issue->event : "");
  }
}

TEST_F(TextContextX11, APasswordFieldYieldsNoText) {
  ASSERT_EQ(window.command("password секрет"), "ok");
  const TextContextRead read = provider->read_text_context();
  EXPECT_FALSE(read.context);
  EXPECT_EQ(read.issue, kUnavailable);
}

TEST_F(TextContextX11, NoFocusedTextYieldsUnavailable) {
  ASSERT_EQ(window.command("button"), "ok");
  TextContextRead read = provider->read_text_context();
  EXPECT_FALSE(read.context);
  EXPECT_EQ(read.issue, kUnavailable);

  window.stop();
  read = provider->read_text_context();
  EXPECT_FALSE(read.context);
  EXPECT_EQ(read.issue, kUnavailable);
}

TEST_F(TextContextX11, AHungApplicationIsLeftAtTheTimeout) {
  ASSERT_EQ(window.command("hang"), "ok");
  HelperTextContextProvider in_time(helper_command());  // the program's 300 ms
  expect_read_times_out(in_time);
  window.stop(0ms);  // it answers nothing any more: no use waiting for it
}

TEST_F(TextContextX11, AWindowThatNamesAnotherProcessIsFoundToo) {
  // A sandboxed application's window names its process id inside the
  // sandbox, which the accessibility bus does not know.
  ASSERT_EQ(window.command("foreign-pid"), "ok");
  ASSERT_EQ(window.command("view 6 6 Привет мир"), "ok");
  EXPECT_EQ(provider->read_text_context().context, (TextContext{"вет", " ми"}));
}

TEST_F(TextContextX11, WalkingTheTreeFindsTheFocusedTextToo) {
  // Applications without the collection interface are searched by walking
  // their window's tree: the GTK window stands in for one here (read in this
  // process, as the helper would).
  auto desktop = platform::connect_atspi_desktop({.use_collection = false});
  ASSERT_TRUE(desktop) << desktop.error();
  ASSERT_EQ(window.command("view 6 6 Привет мир"), "ok");
  EXPECT_EQ(read_text_context_atspi(**desktop), (TextContext{"вет", " ми"}));
  ASSERT_EQ(window.command("entry 2 abcdef"), "ok");
  EXPECT_EQ(read_text_context_atspi(**desktop), (TextContext{"ab", "cde"}));
  ASSERT_EQ(window.command("password секрет"), "ok");
  EXPECT_FALSE(read_text_context_atspi(**desktop));
}

TEST_F(TextContextX11, TheFormatterAdaptsTheTextToTheRealContext) {
  auto shared = text_window::relaxed_shared_provider(helper_command());
  const TextFormattingOptions options;  // smart insertion and the other defaults
  struct Case {
    const char* command;
    const char* dictated;
    const char* inserted;
  };
  const std::vector<Case> cases = {
      // mid-sentence after a comma: lower case, a space before, no period
      // before the lower-case word that follows, no space before its space
      {"view 7 7 Привет, как дела", "Мир.", " мир"},
      // start of an empty field: capital, period, the trailing space
      {"view 0 0 ", "привет мир", "Привет мир. "},
      // start of a field with a word after the caret: no period, a space
      {"view 0 0 мир", "привет", "Привет "},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(window.command(c.command), "ok") << c.command;
    const TextForInsertion formatted = format_text_for_insertion(*shared, c.dictated, options);
    EXPECT_EQ(formatted.text, c.inserted) << c.command;
    EXPECT_FALSE(formatted.contextIssue) << c.command;
  }
}

}  // namespace
}  // namespace voxmerin::text_context
