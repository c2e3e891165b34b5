// The provider against real helper processes: small shell scripts that serve
// (or fail to) the way a helper might, and the helper program without an
// accessibility bus.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/files.hpp"
#include "voxmerin/testing/temp_folder.hpp"
#include "voxmerin/text_context/helper_text_context_provider.hpp"
#include "text_context_printers.hpp"

namespace voxmerin::text_context {
namespace {

using namespace std::chrono_literals;
using voxmerin::testing::TempFolder;

const TextContextIssue kInvalid{TextContextIssueKind::InvalidProtocol, "text_context_helper_invalid_protocol"};
const TextContextIssue kCrash{TextContextIssueKind::Crash, "text_context_helper_crashed"};
const TextContextIssue kUnavailable{TextContextIssueKind::Unavailable, "text_context_unavailable"};

// Writing a request to a helper that has just gone must fail, not end the
// tests (the desktop program ignores SIGPIPE from its start).
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ignore_sigpipe(); }
};
[[maybe_unused]] ::testing::Environment* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

// Tests of what comes back give a helper more than the program's 300 ms: on
// a loaded machine starting a shell can take that long by itself. The time
// limit has tests of its own.
constexpr std::chrono::milliseconds kGenerous{5000};

TextContextHelperCommand script(const std::string& text) { return TextContextHelperCommand{"/bin/sh", {"-c", text}}; }

// A serving helper that notes each start in `starts` and answers its n-th
// request (n up to 9) with the context {"<n>", ""}: which helper answered
// which request shows in the answers.
TextContextHelperCommand counting_helper(const std::filesystem::path& starts) {
  return script("echo started >>'" + starts.string() + "'; n=0; while read -r line; do n=$((n+1)); " +
                R"(printf 'voxmerin-text-context-v1\tavailable\t3%d\t\n' "$n"; done)");
}

std::string before_of(const TextContextRead& read) { return read.context ? read.context->before : "<none>"; }

std::size_t starts_in(const std::filesystem::path& starts) {
  return voxmerin::testing::lines_of(voxmerin::testing::read_file(starts)).size();
}

TEST(HelperTextContextProvider, TurnsTheHelpersAnswerIntoAReadOrAnIssue) {
  struct Case {
    const char* script;
    std::optional<TextContext> context;
    std::optional<TextContextIssue> issue;
  };
  const std::vector<Case> cases = {
      {R"(while read -r l; do printf 'voxmerin-text-context-v1\tavailable\td0b2d0b5d182\t20d0bcd0b8\n'; done)",
       TextContext{"вет", " ми"}, std::nullopt},
      {R"(while read -r l; do printf 'voxmerin-text-context-v1\tunavailable\n'; done)", std::nullopt, kUnavailable},
      {R"(while read -r l; do printf 'voxmerin-text-context-v1\tfallback\t2c\t\n'; done)", TextContext{",", ""},
       TextContextIssue{TextContextIssueKind::Unavailable, "text_context_win32_fallback"}},
      // Gone before it answered: with an error a crash, else no answer.
      {"read -r l; exit 3", std::nullopt, kCrash},
      {"read -r l; kill -SEGV $$", std::nullopt, kCrash},
      {"read -r l; exit 0", std::nullopt, kInvalid},
      {R"(read -r l; printf 'voxmerin-text-context-v1\tunavailable')", std::nullopt, kInvalid},
      {R"(read -r l; printf 'voxmerin-text-context-v1\tavailable\t4A\t\n'; exec sleep 10)", std::nullopt, kInvalid},
      // Longer than an answer can be: refused as soon as that is clear.
      {R"(read -r l; head -c 300 /dev/zero | tr '\0' a; printf '\n'; exec sleep 10)", std::nullopt, kInvalid},
      {"read -r l; exec head -c 1000000 /dev/zero", std::nullopt, kInvalid},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const TextContextRead read = HelperTextContextProvider(script(c.script), kGenerous).read_text_context();
    EXPECT_EQ(read.context, c.context) << c.script;
    EXPECT_EQ(read.issue, c.issue) << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - started, kGenerous) << c.script << ": waited for the time-out";
  }
}

TEST(HelperTextContextProvider, OneHelperStartedAheadServesEveryReadAndGoesWithTheProvider) {
  TempFolder folder;
  const auto starts = folder / "starts";
  const auto pid_file = folder / "pid";
  auto command = counting_helper(starts);
  command.args[1] = "echo $$ >'" + pid_file.string() + "'; " + command.args[1];
  pid_t pid = 0;
  {
    EXPECT_EQ(HelperTextContextProvider(command).timeout(), 300ms);
    HelperTextContextProvider provider(command, kGenerous);
    ASSERT_TRUE(provider.start());
    ASSERT_TRUE(voxmerin::testing::eventually([&] { return starts_in(starts) == 1; })) << "started before a read";
    for (const char* expected : {"1", "2", "3"}) {
      const TextContextRead read = provider.read_text_context();
      EXPECT_EQ(before_of(read), expected);
      EXPECT_FALSE(read.issue);
    }
    EXPECT_EQ(starts_in(starts), 1u);
    pid = std::stoi(voxmerin::testing::read_file(pid_file));
  }
  EXPECT_EQ(::kill(pid, 0), -1);  // ended and reaped
  EXPECT_EQ(errno, ESRCH);
}

TEST(HelperTextContextProvider, AReadAskedAheadIsTakenByTheNextReadAndADroppedOneIsSkipped) {
  TempFolder folder;
  auto shared = std::make_shared<SharedTextContextProvider>();
  shared->provider = std::make_unique<HelperTextContextProvider>(counting_helper(folder / "starts"), kGenerous);
  TextContextProvider& provider = *shared->provider;

  provider.read_ahead();
  EXPECT_EQ(before_of(provider.read_text_context()), "1");
  provider.drop_read_ahead();  // nothing left to drop
  provider.read_ahead();
  provider.drop_read_ahead();  // answer 2 is nobody's
  EXPECT_EQ(before_of(provider.read_text_context()), "3");
  provider.read_ahead();
  provider.read_ahead();  // the first of two is dropped
  EXPECT_EQ(before_of(provider.read_text_context()), "5");

  // A dictation's read ahead that the formatter did not take is dropped
  // with it; none is asked for when smart insertion is off.
  { TextContextReadAhead unused(shared, true); }
  { TextContextReadAhead off(shared, false); }
  EXPECT_EQ(before_of(provider.read_text_context()), "7");
  EXPECT_EQ(starts_in(folder / "starts"), 1u);
}

TEST(HelperTextContextProvider, AnAnswerThatCameInTimeIsTakenHoweverLateTheReadLooks) {
  TempFolder folder;
  const auto answered = folder / "answered";
  HelperTextContextProvider provider(
      script(R"(while read -r l; do printf 'voxmerin-text-context-v1\tavailable\t61\t\n'; echo >>')" +
             answered.string() + "'; done"));
  provider.read_ahead();
  ASSERT_TRUE(voxmerin::testing::eventually([&] { return starts_in(answered) == 1; }));
  // A recognition longer than the time-out.
  std::this_thread::sleep_for(provider.timeout() + 100ms);
  const TextContextRead read = provider.read_text_context();
  EXPECT_EQ(before_of(read), "a");
  EXPECT_FALSE(read.issue);
}

TEST(HelperTextContextProvider, StartsAHelperAnewAfterATimeOutACrashOrItsEnd) {
  TempFolder folder;
  const auto starts = folder / "starts";
  const std::string note = "echo started >>'" + starts.string() + "'; ";
  const std::string answer = R"(printf 'voxmerin-text-context-v1\tavailable\t61\t\n'; )";

  // Each helper answers once, then hangs on its next request. (Each is
  // read once it runs: the program's 300 ms are for the answer.)
  HelperTextContextProvider hangs(script(note + "read -r l; " + answer + "read -r l; exec sleep 10"));
  ASSERT_TRUE(hangs.start());
  ASSERT_TRUE(voxmerin::testing::eventually([&] { return starts_in(starts) == 1; }));
  EXPECT_EQ(before_of(hangs.read_text_context()), "a");
  expect_read_times_out(hangs);
  ASSERT_TRUE(voxmerin::testing::eventually([&] { return starts_in(starts) == 2; })) << "started at the time-out";
  EXPECT_EQ(before_of(hangs.read_text_context()), "a");

  // A helper that answers once and goes (the desktop program's helper mode
  // is one) is started for every read, and a helper that served and then
  // crashed is replaced within the read: neither is an issue.
  for (const char* end : {"exit 0", "read -r l; kill -KILL $$"}) {
    HelperTextContextProvider provider(script("read -r l; " + answer + end), kGenerous);
    for (int i = 0; i < 3; ++i) {
      const TextContextRead read = provider.read_text_context();
      EXPECT_EQ(before_of(read), "a") << end;
      EXPECT_FALSE(read.issue) << end;
    }
  }

  // One that crashes at once is a crash every time.
  HelperTextContextProvider crashes(script("read -r l; kill -KILL $$"), kGenerous);
  EXPECT_EQ(crashes.read_text_context().issue, kCrash);
  EXPECT_EQ(crashes.read_text_context().issue, kCrash);
}

TEST(HelperTextContextProvider, AProgramThatCannotStartIsALaunchIssueEveryTime) {
  HelperTextContextProvider provider(TextContextHelperCommand{"/nonexistent/voxmerin-text-context-helper"});
  EXPECT_FALSE(provider.start());
  const TextContextIssue launch{TextContextIssueKind::Launch, "text_context_helper_launch_failed"};
  EXPECT_EQ(provider.read_text_context().issue, launch);
  provider.read_ahead();
  EXPECT_EQ(provider.read_text_context().issue, launch);
}

TEST(HelperTextContextProvider, WithoutAnAccessibilityBusTheHelperAnswersUnavailable) {
  // The helper program with no way to find the bus: no display, no bus
  // address, a session bus that is not there. It answers, goes, and the
  // next read asks a new one.
  HelperTextContextProvider provider(
      TextContextHelperCommand{
          "/usr/bin/env",
          {"-u", "DISPLAY", "-u", "AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
           VOXMERIN_TEXT_CONTEXT_HELPER, std::string(kTextContextServeFlag)}},
      kGenerous);
  for (int i = 0; i < 2; ++i) {
    const TextContextRead read = provider.read_text_context();
    EXPECT_FALSE(read.context);
    EXPECT_EQ(read.issue, kUnavailable);
  }
}

}  // namespace
}  // namespace voxmerin::text_context
