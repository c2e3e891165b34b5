#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/platform/fake_accessibility.hpp"
#include "voxmerin/text_context/text_context_answer.hpp"
#include "voxmerin/text_context/text_context_helper.hpp"
#include "text_context_printers.hpp"

namespace voxmerin::text_context {
namespace {

using platform::AccessibleTextRange;
using platform::FakeAccessibleDesktop;
using platform::FakeFocusedText;

FakeFocusedText text_with_caret(std::string text, std::int64_t caret) {
  FakeFocusedText focused;
  focused.text = std::move(text);
  focused.caret = caret;
  return focused;
}

std::optional<TextContext> read_with(const std::optional<FakeFocusedText>& focused) {
  FakeAccessibleDesktop desktop;
  desktop.focused_object = focused;
  return read_text_context_atspi(desktop);
}

TEST(TextContextHelper, ReadsAroundTheCaretOrTheSelection) {
  struct Case {
    const char* name;
    FakeFocusedText focused;
    std::optional<TextContext> expected;
  };
  auto with_selection = [](std::int64_t caret, std::vector<AccessibleTextRange> ranges) {
    FakeFocusedText focused = text_with_caret("Привет мир", caret);
    focused.selections = std::move(ranges);
    return focused;
  };
  auto failing = [](FakeFocusedText focused, std::string call) {
    focused.failing.insert(std::move(call));
    return focused;
  };
  auto replying = [](FakeFocusedText focused, std::string bytes) {
    focused.text_reply = std::move(bytes);
    return focused;
  };
  const std::vector<Case> cases = {
      {"caret mid-text", text_with_caret("Привет мир", 6), TextContext{"вет", " ми"}},
      {"caret at 2", text_with_caret("Привет мир", 2), TextContext{"Пр", "иве"}},
      {"caret at the start", text_with_caret("Привет мир", 0), TextContext{"", "При"}},
      {"caret at the end", text_with_caret("Привет мир", 10), TextContext{"мир", ""}},
      {"empty text", text_with_caret("", 0), TextContext{"", ""}},
      {"caret past the end", text_with_caret("Привет мир", 99), TextContext{"мир", ""}},
      {"four-byte characters", text_with_caret("😀😀😀😀", 4), TextContext{"😀😀😀", ""}},
      {"line breaks", text_with_caret("a\nb\n", 2), TextContext{"a\n", "b\n"}},
      {"selection", with_selection(8, {{2, 8}}), TextContext{"Пр", "ир"}},
      {"backward selection", with_selection(2, {{8, 2}}), TextContext{"Пр", "ир"}},
      {"first of two selections", with_selection(0, {{1, 2}, {7, 8}}), TextContext{"П", "иве"}},
      {"selections fail: the caret", failing(with_selection(6, {{0, 1}}), "selections"), TextContext{"вет", " ми"}},
      {"ill-formed text repaired", replying(text_with_caret("abc", 1), "\xff"), TextContext{"\uFFFD", "\uFFFD"}},
      {"long reply cut", replying(text_with_caret("abcdef", 3), "wxyz"), TextContext{"xyz", "wxy"}},
      {"no caret", text_with_caret("abc", -1), std::nullopt},
      {"count fails", failing(text_with_caret("abc", 1), "character_count"), std::nullopt},
      {"text fails", failing(text_with_caret("abc", 1), "text"), std::nullopt},
      {"caret fails", failing(text_with_caret("abc", 1), "caret_offset"), std::nullopt},
      {"password check fails", failing(text_with_caret("abc", 1), "is_password"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_with(c.focused), c.expected) << c.name;
}

TEST(TextContextHelper, NeverReadsAPasswordOrANonText) {
  FakeAccessibleDesktop desktop;
  FakeFocusedText password = text_with_caret("secret", 3);
  password.password = true;
  desktop.focused_object = password;
  EXPECT_FALSE(read_text_context_atspi(desktop));
  EXPECT_TRUE(std::none_of(desktop.calls.begin(), desktop.calls.end(),
                           [](const std::string& call) { return call.rfind("text", 0) == 0; }));

  FakeFocusedText button;
  button.has_text = false;
  EXPECT_FALSE(read_with(button));
  EXPECT_FALSE(read_with(std::nullopt));

  desktop.fail_focus = true;
  EXPECT_FALSE(read_text_context_atspi(desktop));
}

// The helper run with a fake desktop and a pipe for its standard output.
struct HelperRun {
  TextContextHelperOutcome outcome;
  std::string output;
  int connects = 0;
};

HelperRun run_helper(std::vector<const char*> argv, std::optional<FakeFocusedText> focused, bool connect_fails = false,
                     bool reader_gone = false) {
  HelperRun run;
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  if (reader_gone) read_end.reset();
  AccessibleDesktopConnector connect = [&]() -> Result<std::unique_ptr<platform::AccessibleDesktop>, std::string> {
    ++run.connects;
    if (connect_fails) return Err(std::string("no accessibility bus"));
    auto desktop = std::make_unique<FakeAccessibleDesktop>();
    desktop->focused_object = focused;
    return std::unique_ptr<platform::AccessibleDesktop>(std::move(desktop));
  };
  run.outcome = run_text_context_helper(static_cast<int>(argv.size()), argv.data(), connect, write_end.get());
  write_end.reset();
  if (read_end) run.output = read_to_end(read_end.get()).value();
  return run;
}

TEST(TextContextHelper, RunsOnlyForTheFlagAsFirstArgument) {
  const std::vector<std::vector<const char*>> not_helper = {
      {"Voxmerin"},
      {"Voxmerin", "--hidden", "--voxmerin-text-context-helper"},
      {"Voxmerin", "--VOXMERIN-TEXT-CONTEXT-HELPER"},
      {"Voxmerin", "--voxmerin-text-context-helper="},
      {"Voxmerin", ""},
  };
  for (const auto& argv : not_helper) {
    const HelperRun run = run_helper(argv, text_with_caret("abc", 1));
    EXPECT_EQ(run.outcome.mode, TextContextHelperMode::not_helper_mode) << argv.size();
    EXPECT_EQ(run.connects, 0);
    EXPECT_EQ(run.output, "");
  }
  const HelperRun run =
      run_helper({"Voxmerin", "--voxmerin-text-context-helper", "--ignored"}, text_with_caret("abc", 1));
  EXPECT_EQ(run.outcome.mode, TextContextHelperMode::done);
  EXPECT_EQ(run.output, "voxmerin-text-context-v1\tavailable\t61\t6263\n");
}

TEST(TextContextHelper, AnswersUnavailableForEveryReadFailure) {
  const char* flag = "--voxmerin-text-context-helper";
  for (const HelperRun& run : {run_helper({"Voxmerin", flag}, std::nullopt),
                               run_helper({"Voxmerin", flag}, text_with_caret("abc", 1), /*connect_fails=*/true)}) {
    EXPECT_EQ(run.outcome.mode, TextContextHelperMode::done);
    EXPECT_EQ(run.output, "voxmerin-text-context-v1\tunavailable\n");
  }
}

TEST(TextContextHelper, AFailedWriteIsTheOnlyError) {
  const HelperRun run = run_helper({"Voxmerin", "--voxmerin-text-context-helper"}, text_with_caret("abc", 1), false,
                                   /*reader_gone=*/true);
  EXPECT_EQ(run.outcome.mode, TextContextHelperMode::output_error);
  EXPECT_NE(run.outcome.error.find("Broken pipe"), std::string::npos) << run.outcome.error;
}

// Serve mode with a fake desktop: `input` is all the helper is sent (then
// its input ends); its whole output comes back.
struct ServeRun {
  TextContextHelperOutcome outcome;
  std::string output;
  int connects = 0;
};

ServeRun serve(const std::string& input, std::optional<FakeFocusedText> focused, bool connect_fails = false,
               bool lose_connection = false, bool reader_gone = false) {
  ServeRun run;
  int in[2];
  int out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  EXPECT_TRUE(write_all(in_write.get(), input));
  in_write.reset();
  if (reader_gone) out_read.reset();
  AccessibleDesktopConnector connect = [&]() -> Result<std::unique_ptr<platform::AccessibleDesktop>, std::string> {
    ++run.connects;
    if (connect_fails) return Err(std::string("no accessibility bus"));
    auto made = std::make_unique<FakeAccessibleDesktop>();
    made->focused_object = focused;
    made->connection_lost = lose_connection;
    return std::unique_ptr<platform::AccessibleDesktop>(std::move(made));
  };
  run.outcome = serve_text_context_requests(in_read.get(), out_write.get(), connect);
  out_write.reset();
  if (out_read) run.output = read_to_end(out_read.get()).value();
  return run;
}

TEST(TextContextHelperServe, AnswersEveryRequestLineInOrderUntilTheInputEnds) {
  const ServeRun run = serve("read\nread\nread\n", text_with_caret("abc", 1));
  EXPECT_EQ(run.outcome.mode, TextContextHelperMode::done);
  EXPECT_EQ(run.connects, 1);  // one connection serves them all
  const std::string answer = "voxmerin-text-context-v1\tavailable\t61\t6263\n";
  EXPECT_EQ(run.output, answer + answer + answer);

  EXPECT_EQ(serve("", text_with_caret("abc", 1)).output, "");  // no request, no answer
  EXPECT_EQ(serve("read\n", std::nullopt).output, "voxmerin-text-context-v1\tunavailable\n");
}

TEST(TextContextHelperServe, EndsWhenTheBusIsMissingOrLost) {
  // No bus: one "unavailable" answer, then the helper goes (a new one may
  // find the bus), leaving the other requests to it.
  ServeRun run = serve("read\nread\n", text_with_caret("abc", 1), /*connect_fails=*/true);
  EXPECT_EQ(run.outcome.mode, TextContextHelperMode::done);
  EXPECT_EQ(run.output, "voxmerin-text-context-v1\tunavailable\n");

  // The bus lost: the helper goes without reading.
  run = serve("read\n", text_with_caret("abc", 1), false, /*lose_connection=*/true);
  EXPECT_EQ(run.outcome.mode, TextContextHelperMode::done);
  EXPECT_EQ(run.output, "");
}

TEST(TextContextHelperServe, AnAnswerThatCannotBeWrittenIsAnOutputError) {
  const ServeRun run = serve("read\n", text_with_caret("abc", 1), false, false, /*reader_gone=*/true);
  EXPECT_EQ(run.outcome.mode, TextContextHelperMode::output_error);
  EXPECT_NE(run.outcome.error.find("Broken pipe"), std::string::npos) << run.outcome.error;
}

}  // namespace
}  // namespace voxmerin::text_context
