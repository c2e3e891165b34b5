// The desktop program itself in helper mode: the provider starts the real
// `Voxmerin --voxmerin-text-context-helper`, which reads the focused GTK
// window through the harness's accessibility bus. (The program itself reads
// through the helper program beside it: tests/desktop.)

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/text_context/helper_text_context_provider.hpp"
#include "voxmerin/text_insertion/text_formatter.hpp"
#include "../text_context_printers.hpp"
#include "../text_window_client.hpp"

namespace voxmerin::text_context {
namespace {

using namespace std::chrono_literals;
using voxmerin::testing::desktop_program;
using voxmerin::testing::DesktopProcess;
using voxmerin::testing::DesktopSandbox;

// The desktop program in helper mode answers one read and exits: the
// provider starts it for every read.
TextContextHelperCommand desktop_helper() {
  return TextContextHelperCommand{desktop_program().string(), {std::string(kTextContextHelperFlag)}};
}

TEST(TextContextE2e, TheProgramReadsTheCaretContextForTheFormatter) {
  VOXMERIN_NEED_ENV("DISPLAY");
  VOXMERIN_NEED_ENV("DBUS_SESSION_BUS_ADDRESS");
  ignore_sigpipe();
  voxmerin::testing::LineChild window;
  ASSERT_TRUE(text_window::start_text_window(window)) << "the test window did not come up";
  ASSERT_EQ(window.command("view 7 7 Привет, как дела"), "ok");
  // The program links the web view: its start alone can take the 300 ms on a
  // loaded machine, which is no fault of helper mode.
  auto shared = text_window::relaxed_shared_provider(desktop_helper());
  ASSERT_TRUE(text_window::wait_until_read(*shared->provider, {"ет,", " ка"})) << "the program never read the window";

  const TextForInsertion formatted = format_text_for_insertion(*shared, "Мир.", TextFormattingOptions{});
  EXPECT_EQ(formatted.text, " мир");
  EXPECT_FALSE(formatted.contextIssue);
}

TEST(TextContextE2e, HelperModeAnswersAndStartsNothingElse) {
  // No accessibility bus to be found: the answer is "unavailable"; no
  // setting, log or folder of the program is made.
  DesktopSandbox sandbox;
  DesktopProcess helper(sandbox, {"--voxmerin-text-context-helper"},
                        {{"DISPLAY", std::nullopt},
                         {"AT_SPI_BUS_ADDRESS", std::nullopt},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox.root() / "no-bus").string()}});
  const auto status = helper.wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(voxmerin::testing::eventually(
      [&] { return helper.standard_output() == "voxmerin-text-context-v1\tunavailable\n"; }, 5s))
      << helper.standard_output();
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.config()));
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.data()));
}

TEST(TextContextE2e, AnAnswerThatCannotBeWrittenEndsWithCode1) {
  ignore_sigpipe();
  SpawnOptions options;
  options.program = desktop_program().string();
  options.args = {"--voxmerin-text-context-helper"};
  options.stdin_mode = StdioMode::null;
  options.stdout_mode = StdioMode::pipe;
  options.stderr_mode = StdioMode::pipe;
  auto helper = ChildProcess::spawn(options);
  ASSERT_TRUE(helper) << helper.error();
  helper->stdout_pipe().reset();  // nobody reads the answer
  const auto error = read_to_end(helper->stderr_pipe().get());
  const auto status = helper->wait_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("Error: failed to write the text context answer: ", 0), 0u) << *error;
}

}  // namespace
}  // namespace voxmerin::text_context
