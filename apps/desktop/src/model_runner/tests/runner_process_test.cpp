// One runner child on the desktop side: start, stdin hand-off under a
// deadline, stderr tail, graceful and forced stops, with the scripted fake.

#include <gtest/gtest.h>

#include <thread>

#include "runner_fixture.hpp"
#include "runner_process.hpp"

namespace voxmerin::model_runner {
namespace {

using namespace testing;

// Drives a scripted child process from spawn through requests to its end, and checks both what the
// caller gets back and what the child recorded. Where a test uses a script, it writes it before
// the spawn, so the child finds it on starting. The test then reads the response channel, writes
// frames against a deadline, and ends the child by a stop, a missed deadline or a drop. The
// folder, the shutdown flag and the fake core belong to the fixture and so outlive the process
// object a test holds.
class RunnerProcess : public ::testing::Test {
 protected:
  // A failed spawn is recorded without ending the test and gives a null pointer, so callers must
  // assert the result before using it.
  std::unique_ptr<ModelRunnerProcess> spawn() {
    auto process = ModelRunnerProcess::spawn(folder.desktop, folder.desktop / "models/gigaam",
                                             std::chrono::steady_clock::now(), plan, core);
    if (!process) ADD_FAILURE() << process.error();
    return process ? std::move(*process) : nullptr;
  }
  // The next message on the response channel.
  RunnerResponseMessage next(ModelRunnerProcess& process) {
    // The wait and the item it yields can each come back empty; both become a TimedOut error, so a
    // test sees a failed message instead of dereferencing nothing.
    auto got = process.responses().receive_for(5s);
    if (!got || !*got) return Err(IoError::custom(IoErrorKind::TimedOut, "no response"));
    return std::move(**got);
  }
  // Both limits count from the same clock reading: (2s, 3s) leaves one second between them, and a
  // cooperative limit of 0ms is over as soon as it is made.
  static ShutdownBudget budget_in(std::chrono::milliseconds cooperative, std::chrono::milliseconds hard) {
    const auto t = std::chrono::steady_clock::now();
    return {t, t + cooperative, t + hard};
  }
  static std::vector<std::uint8_t> frame_larger_than_the_pipe() {
    // The write cannot complete while the child reads nothing, which keeps it pending in the
    // deadline and shutdown tests.
    return *encode_transcribe_request(std::vector<float>(320'000, 0.25f));  // 20 s: more than the pipe holds
  }

  RunnerFolder folder{Runner::fake};
  std::shared_ptr<SharedShutdownPlan> plan = std::make_shared<SharedShutdownPlan>();
  std::shared_ptr<voxmerin::testing::FakeCoreServices> core = std::make_shared<voxmerin::testing::FakeCoreServices>();
  // Atomic because a test sets it from a second thread while write_request is watching it.
  std::atomic<bool> shutting_down{false};
};

TEST_F(RunnerProcess, AMissingProgramIsAStartFailureWithItsPath) {
  std::filesystem::remove(folder.desktop / "voxmerin-model-runner");
  auto process = ModelRunnerProcess::spawn(folder.desktop, folder.desktop / "models/gigaam",
                                           std::chrono::steady_clock::now(), plan, core);
  ASSERT_FALSE(process.ok());
  // The expected text stops at startup_ms= because the number after it differs from run to run.
  const std::string expected = "failed to start model runner " + (folder.desktop / "voxmerin-model-runner").string() +
                               ": No such file or directory; startup_ms=";
  EXPECT_TRUE(process.error().starts_with(expected)) << process.error();
}

TEST_F(RunnerProcess, ARequestAndItsAnswerThenAGracefulStop) {
  folder.script("ready\nserve\n");
  auto process = spawn();
  ASSERT_TRUE(process);
  EXPECT_TRUE(std::holds_alternative<RunnerResponse::Ready>(next(*process)->value));
  ASSERT_TRUE(process
                  ->write_request(*encode_transcribe_request(std::vector<float>(5, 0.0f)), shutting_down,
                                  std::chrono::steady_clock::now() + 5s)
                  .ok());
  // The fake answers with the number of samples it received, so 5 shows that the frame arrived
  // whole.
  EXPECT_EQ(*next(*process), RunnerResponse{RunnerResponse::Transcription{"samples=5"}});

  const RunnerStopReport report = process->stop(true, budget_in(2s, 3s));
  EXPECT_TRUE(report.reaped);
  // The streamed [0] is evaluated only when the check fails, and then the list has at least one
  // entry.
  EXPECT_TRUE(report.issues.empty()) << format_shutdown_issue_lines(report.issues)[0];
  EXPECT_EQ(folder.requests(), (std::vector<std::string>{"transcribe 5", "shutdown"}));
  EXPECT_EQ(process->child().exit_status(), (ExitStatus{0, std::nullopt}));
}

TEST_F(RunnerProcess, TranscribeFramesFromSharedSamplesFollowOneAnother) {
  folder.script("ready\nserve\n");
  auto process = spawn();
  ASSERT_TRUE(process);
  ASSERT_TRUE(next(*process).ok());
  // A frame longer than the pipe holds, then a short one: each is read whole
  // and the next one starts right after it.
  for (std::size_t count : {320'000u, 5u}) {
    auto samples = std::make_shared<const std::vector<float>>(count, 0.25f);
    auto header = transcribe_request_header(count);
    ASSERT_TRUE(header.ok());
    RequestFrame frame{{header->begin(), header->end()}, samples};
    samples.reset();  // the writer holds them alone
    ASSERT_TRUE(process->write_request(std::move(frame), shutting_down, std::chrono::steady_clock::now() + 5s).ok());
    // Bytes left over from the 320,000-sample frame would be taken for the start of the next one,
    // so the answer for 5 also proves where the first frame ended.
    EXPECT_EQ(*next(*process), RunnerResponse{RunnerResponse::Transcription{"samples=" + std::to_string(count)}});
  }
  EXPECT_TRUE(process->stop(true, budget_in(2s, 3s)).issues.empty());
  EXPECT_EQ(folder.requests(), (std::vector<std::string>{"transcribe 320000", "transcribe 5", "shutdown"}));
}

TEST_F(RunnerProcess, AChildThatDoesNotReadIsKilledAtTheRequestDeadline) {
  folder.script("ready\nhang\n");
  auto process = spawn();
  ASSERT_TRUE(process);
  ASSERT_TRUE(next(*process).ok());
  const auto started = std::chrono::steady_clock::now();
  auto written = process->write_request(frame_larger_than_the_pipe(), shutting_down, started + 300ms);
  ASSERT_FALSE(written.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // The elapsed time varies, so the text before it and the text after it are checked separately.
  EXPECT_TRUE(written.error().starts_with(
      "model runner request write timed out; component=model_runner; outcome=forced_kill; elapsed_ms="))
      << written.error();
  EXPECT_TRUE(written.error().ends_with("detail=child required forced termination")) << written.error();
  EXPECT_TRUE(process->child().reaped());
  // This deadline is still seconds away, so the error comes from the stdin closed by the forced
  // kill and not from another timeout.
  EXPECT_EQ(process->write_request({2}, shutting_down, started + 5s).error(), "model runner stdin is closed");
}

TEST_F(RunnerProcess, AShutdownEndsAPendingWriteWithinASlice) {
  folder.script("ready\nhang\n");
  auto process = spawn();
  ASSERT_TRUE(process);
  ASSERT_TRUE(next(*process).ok());
  // The 200ms delay gives the write time to fill the pipe and block before the flag changes.
  std::thread shutdown([&] {
    std::this_thread::sleep_for(200ms);
    shutting_down = true;
  });
  const auto started = std::chrono::steady_clock::now();
  // With 30s allowed, only the shutdown flag can end this write early enough for the 2s check
  // below.
  auto written = process->write_request(frame_larger_than_the_pipe(), shutting_down, started + 30s);
  // Join before any ASSERT: a failed one returns from the test, and destroying a thread that is
  // still joinable terminates the program.
  shutdown.join();
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().starts_with("model runner request interrupted by shutdown; component=model_runner"))
      << written.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(RunnerProcess, TheStopKeepsTheLastEightKilobytesOfStderrOfAFailedChild) {
  folder.script("stderr-fill 10000 a\nstderr \\nerror: the end \\n\nexit 1\n");
  auto process = spawn();
  ASSERT_TRUE(process);
  EXPECT_EQ(next(*process).error().message, "model runner stdout closed");
  // Its end is seen before the stop, as the idle worker's poll sees it.
  ASSERT_TRUE(
      voxmerin::testing::eventually([&] { return process->child().try_wait().value_or(std::nullopt).has_value(); }));
  const RunnerStopReport report = process->stop(false, budget_in(0ms, 2s));
  ASSERT_EQ(report.issues.size(), 1u);
  // The raw ending, a newline, 14 characters of text, a space and a newline, is 17 bytes, so 8192
  // - 17 = 8175 letters fit before it. The last space and newline are trimmed only after the cut,
  // which leaves 8190 characters in the detail.
  const std::string tail = std::string(8192 - 17, 'a') + "\nerror: the end";
  EXPECT_EQ(report.issues[0].detail, "model runner stderr: " + tail);
  EXPECT_EQ(report.issues[0].component, "model_runner");

  // A child that ends with 0 leaves no stderr issue.
  folder.script("stderr just talking\nexit 0\n");
  auto quiet = spawn();
  ASSERT_TRUE(quiet);
  (void)next(*quiet);
  ASSERT_TRUE(
      voxmerin::testing::eventually([&] { return quiet->child().try_wait().value_or(std::nullopt).has_value(); }));
  EXPECT_TRUE(quiet->stop(false, budget_in(0ms, 2s)).issues.empty());
}

TEST_F(RunnerProcess, DroppingALiveChildKillsItAndLogsTheForcedKill) {
  folder.script("ready\nhang\n");
  auto process = spawn();
  ASSERT_TRUE(process);
  ASSERT_TRUE(next(*process).ok());
  // The pid is read first because the process object is gone after the reset. The check right
  // after it requires the destructor itself to finish the kill, not leave it for later.
  const pid_t pid = folder.last_pid();
  process.reset();
  EXPECT_FALSE(process_alive(pid));
  const auto issues = core->locked([&] { return core->logs; });
  ASSERT_FALSE(issues.empty());
  EXPECT_EQ(issues[0].event, "desktop_shutdown_component");
  EXPECT_EQ(issues[0].level, AppLogLevel::warning);
  EXPECT_TRUE(issues[0].message.starts_with("component=model_runner; outcome=forced_kill;")) << issues[0].message;
}

}  // namespace
}  // namespace voxmerin::model_runner
