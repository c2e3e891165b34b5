// The provider against real helper processes: small shell scripts that answer
// (or fail to) the way a helper might.

#include <gtest/gtest.h>

#include <chrono>

#include "voxmerin/text_context/helper_text_context_provider.hpp"
#include "text_context_printers.hpp"

namespace voxmerin::text_context {
namespace {

using namespace std::chrono_literals;

const TextContextIssue kInvalid{TextContextIssueKind::InvalidProtocol, "text_context_helper_invalid_protocol"};
const TextContextIssue kCrash{TextContextIssueKind::Crash, "text_context_helper_crashed"};

HelperTextContextProvider script_provider(const std::string& script) {
  return HelperTextContextProvider(TextContextHelperCommand{"/bin/sh", {"-c", script}});
}

TEST(HelperTextContextProvider, TurnsTheHelpersEndIntoAReadOrAnIssue) {
  struct Case {
    const char* script;
    std::optional<TextContext> context;
    std::optional<TextContextIssue> issue;
  };
  const std::vector<Case> cases = {
      {R"(printf 'voxmerin-text-context-v1\tavailable\td0b2d0b5d182\t20d0bcd0b8\n')", TextContext{"вет", " ми"},
       std::nullopt},
      {R"(printf 'voxmerin-text-context-v1\tunavailable\n')", std::nullopt,
       TextContextIssue{TextContextIssueKind::Unavailable, "text_context_unavailable"}},
      {R"(printf 'voxmerin-text-context-v1\tfallback\t2c\t\n')", TextContext{",", ""},
       TextContextIssue{TextContextIssueKind::Unavailable, "text_context_win32_fallback"}},
      // A valid answer does not count when the helper fails.
      {R"(printf 'voxmerin-text-context-v1\tavailable\t\t\n'; exit 2)", std::nullopt, kCrash},
      {"kill -SEGV $$", std::nullopt, kCrash},
      {"exit 0", std::nullopt, kInvalid},
      {R"(printf 'voxmerin-text-context-v1\tunavailable')", std::nullopt, kInvalid},
      {R"(head -c 300 /dev/zero | tr '\0' a; printf '\n')", std::nullopt, kInvalid},
      // Output far beyond the pipe's buffer: the helper blocks writing and is
      // stopped at the time-out.
      {"head -c 1000000 /dev/zero", std::nullopt,
       TextContextIssue{TextContextIssueKind::Timeout, "text_context_timeout"}},
      // A process the helper left behind keeps the output open: the read is
      // not waited for beyond the stop allowance.
      {R"(printf 'voxmerin-text-context-v1\tunavailable\n'; sleep 2 &)", std::nullopt, kInvalid},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const TextContextRead read = script_provider(c.script).read_text_context();
    EXPECT_EQ(read.context, c.context) << c.script;
    EXPECT_EQ(read.issue, c.issue) << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << c.script;
  }
}

TEST(HelperTextContextProvider, StopsAHelperThatDoesNotEndInTime) {
  auto provider = script_provider("exec sleep 10");
  EXPECT_EQ(provider.timeout(), 300ms);
  expect_read_times_out(provider);
}

TEST(HelperTextContextProvider, AProgramThatCannotStartIsALaunchIssue) {
  HelperTextContextProvider provider(TextContextHelperCommand{"/nonexistent/Voxmerin", {}});
  const TextContextRead read = provider.read_text_context();
  EXPECT_FALSE(read.context);
  EXPECT_EQ(read.issue, (TextContextIssue{TextContextIssueKind::Launch, "text_context_helper_launch_failed"}));
}

TEST(HelperTextContextProvider, WithoutAnAccessibilityBusTheHelperAnswersUnavailable) {
  // The helper mode with no way to find the bus: no display, no bus address,
  // a session bus that is not there.
  HelperTextContextProvider provider(TextContextHelperCommand{
      "/usr/bin/env",
      {"-u", "DISPLAY", "-u", "AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
       VOXMERIN_TEXT_CONTEXT_HELPER, std::string(kTextContextHelperFlag)}});
  const TextContextRead read = provider.read_text_context();
  EXPECT_FALSE(read.context);
  EXPECT_EQ(read.issue, (TextContextIssue{TextContextIssueKind::Unavailable, "text_context_unavailable"}));
}

}  // namespace
}  // namespace voxmerin::text_context
