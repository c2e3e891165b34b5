/*
 * Tests ChildProcess by starting ordinary system programs and watching their pipes, exit status
 * and process ids. Each test fills a SpawnOptions, spawns, talks over the pipes it asked for and
 * then waits, kills or drops the handle. Waits with a deadline give a result holding an optional:
 * an error, a status, or nothing when time ran out. The generous 30 s deadlines only keep a broken
 * test from hanging.
 */
#include "voxmerin/common/child_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

namespace voxmerin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Turns a duration into the point in time that the deadline calls expect.
MonotonicTime in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// True when no process with this id exists any more (reaped, not a zombie).
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A child that outlasts the tests' short waits, so it ends early only by a signal.
SpawnOptions sleep_30() {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  return options;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  // Runs once before the tests of this suite. With SIGPIPE ignored, a write to a pipe without a
  // reader returns an error instead of ending the test process.
  static void SetUpTestSuite() { ignore_sigpipe(); }
};

TEST_F(ChildProcessTest, PipesCarryDataBothWays) {
  SpawnOptions options;
  options.program = "/bin/cat";
  options.stdin_mode = StdioMode::pipe;
  options.stdout_mode = StdioMode::pipe;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(write_all(child->stdin_pipe().get(), "hello\nworld").ok());
  // Closing our end is what tells cat that its input is over. Without it cat keeps its output
  // open, and read_to_end would wait for ever.
  child->stdin_pipe().reset();
  auto out = read_to_end(child->stdout_pipe().get());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "hello\nworld");
  auto status = child->wait_until(in(30s));
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->has_value());
  EXPECT_TRUE((*status)->success());
  EXPECT_TRUE(process_gone(child->pid()));
}

TEST_F(ChildProcessTest, EnvironmentWorkingFolderStderrAndExitCode) {
  SpawnOptions options;
  options.program = "sh";  // looked up in PATH
  options.args = {"-c", "echo \"$VOX_A|$VOX_B|$VOX_C|$(pwd)\" >&2; exit 3"};
  options.stdout_mode = StdioMode::null;
  options.stderr_mode = StdioMode::pipe;
  // This list stands in for the inherited environment, and the overrides are then applied on top:
  // VOX_A is replaced, VOX_B is removed and VOX_C is added. With "/" as the working folder, the
  // shell prints "over||set|/".
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "VOX_A=base", "VOX_B=drop"};
  options.env_overrides = {{"VOX_B", std::nullopt}, {"VOX_C", "set"}, {"VOX_A", "over"}};
  options.working_directory = "/";
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  auto err = read_to_end(child->stderr_pipe().get());
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(*err, "over||set|/\n");
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  // An exit status holds either an exit code or a signal: here code 3 and no signal.
  EXPECT_EQ(*status, (ExitStatus{3, std::nullopt}));
}

TEST_F(ChildProcessTest, StartFailuresAreReported) {
  SpawnOptions missing;
  missing.program = "/nonexistent/voxmerin-program";
  auto a = ChildProcess::spawn(missing);
  ASSERT_FALSE(a.ok());
  EXPECT_THAT(a.error(), HasSubstr("failed to start /nonexistent/voxmerin-program: "));

  SpawnOptions bad_folder;
  bad_folder.program = "/bin/sh";
  bad_folder.args = {"-c", "true"};
  bad_folder.working_directory = "/nonexistent-folder";
  // The program exists, so only the failed change of folder can stop the start, and spawn has to
  // report that as well.
  EXPECT_FALSE(ChildProcess::spawn(bad_folder).ok());
}

TEST_F(ChildProcessTest, WaitDeadlinePassesThenKillReaps) {
  auto child = ChildProcess::spawn(sleep_30());
  ASSERT_TRUE(child.ok());
  auto waited = child->wait_until(in(20ms));
  ASSERT_TRUE(waited.ok());
  // Running out of time is not an error and leaves the child running and not yet reaped, so it can
  // still be killed.
  EXPECT_FALSE(waited->has_value());
  EXPECT_FALSE(child->reaped());

  auto killed = child->kill_until(in(30s));
  ASSERT_TRUE(killed.ok()) << killed.error();
  ASSERT_TRUE(killed->has_value());
  EXPECT_EQ(**killed, (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_TRUE(child->reaped());
  EXPECT_TRUE(process_gone(child->pid()));
  // Signals after the reap are not sent; waiting again gives the same status.
  EXPECT_TRUE(child->kill().ok());
  EXPECT_EQ(*child->wait(), (ExitStatus{std::nullopt, SIGKILL}));
}

TEST_F(ChildProcessTest, TerminateEndsWithSigterm) {
  auto child = ChildProcess::spawn(sleep_30());
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->terminate().ok());
  auto status = child->wait_until(in(30s));
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->signal, SIGTERM);
}

TEST_F(ChildProcessTest, DroppedHandleKillsAndReaps) {
  // Copied out of the handle, because the check comes after the handle is destroyed.
  pid_t pid;
  {
    auto child = ChildProcess::spawn(sleep_30());
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  // The child would sleep for 30 s, so it can only be gone this soon if dropping the handle killed
  // it. A child not yet reaped would still answer to its id.
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(ChildProcessTest, PipeEndsDoNotLeakIntoOtherChildren) {
  // If the second child inherited the first one's stdin pipe, closing ours
  // would not end cat's input and it would never exit.
  SpawnOptions cat;
  cat.program = "/bin/cat";
  cat.stdin_mode = StdioMode::pipe;
  cat.stdout_mode = StdioMode::null;
  auto first = ChildProcess::spawn(cat);
  ASSERT_TRUE(first.ok());
  // Started while our end of cat's stdin is open, which is when a leak into it could happen.
  auto second = ChildProcess::spawn(sleep_30());
  ASSERT_TRUE(second.ok());

  first->stdin_pipe().reset();
  auto status = first->wait_until(in(30s));
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->has_value()) << "cat did not see the end of its input";
  EXPECT_TRUE((*status)->success());
}

TEST_F(ChildProcessTest, WriteToGoneReaderFailsInsteadOfKillingUs) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "exit 0"};
  options.stdin_mode = StdioMode::pipe;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.ok());
  // Waiting first makes sure the reading end has closed with the child. The write then fails with
  // EPIPE, whose text is "Broken pipe".
  ASSERT_TRUE(child->wait().ok());
  auto written = write_all(child->stdin_pipe().get(), "x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Broken pipe");
}

TEST_F(ChildProcessTest, ChildStartsWithDefaultSignalActions) {
  // We ignore SIGPIPE; the child must not inherit that.
  SpawnOptions options;
  options.program = "/bin/grep";
  options.args = {"SigIgn", "/proc/self/status"};
  options.stdout_mode = StdioMode::pipe;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.ok());
  auto out = read_to_end(child->stdout_pipe().get());
  ASSERT_TRUE(out.ok());
  ASSERT_THAT(*out, ::testing::StartsWith("SigIgn:\t"));
  // Skips the eight characters "SigIgn:" and tab; the rest is a hex mask in which signal n has bit
  // n - 1. SIGPIPE is 13 on Linux, so its bit is 0x1000.
  const unsigned long long ignored = std::stoull(out->substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << *out;
  EXPECT_TRUE(child->wait().ok());
}

}  // namespace
}  // namespace voxmerin
