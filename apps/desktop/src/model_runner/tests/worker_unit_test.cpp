// The worker's pure rules: request time limits, the pick rule, issue lines.

#include <gtest/gtest.h>

#include "worker_internal.hpp"

namespace voxmerin::model_runner {
namespace {

// The rows fit 30 s plus 5 s for every started second of 16 kHz audio, held between 60 and 600.
// 96'000 samples are 6 s, so 30 + 30 = 60; one sample more starts a seventh second and gives 65.
// 1'808'001 samples start the 114th: 30 + 570 = 600, where the limit stays. The UINT64_MAX row
// would expose arithmetic that wraps round to a short limit.
TEST(RequestTimeLimit, GrowsWithTheAudioWithinItsBounds) {
  const std::pair<std::uint64_t, int> cases[] = {{0, 60},           {96'000, 60},     {96'001, 65},
                                                 {480'000, 180},    {1'808'000, 595}, {1'808'001, 600},
                                                 {57'600'000, 600}, {UINT64_MAX, 600}};
  for (auto [samples, seconds] : cases) EXPECT_EQ(request_time_limit(samples).count(), seconds) << samples;
}

// The receiving end of the reply channel dies with this helper, so the command can be queued and
// picked but not answered.
ModelRunnerCommand transcribe(RequestPriority priority) {
  auto [reply, ignored] = make_channel<Result<std::string, std::string>>(1);
  return ModelRunnerCommand{ModelRunnerCommand::Transcribe{{}, {}, priority, std::move(reply)}};
}
ModelRunnerCommand detect(RequestPriority priority) {
  auto [reply, ignored] = make_channel<Result<std::vector<SampleRange>, std::string>>(1);
  return ModelRunnerCommand{ModelRunnerCommand::DetectSpeech{"a.pcm", 1, {}, priority, std::move(reply)}};
}
ModelRunnerCommand stop_for_update() {
  auto [reply, ignored] = make_channel<StopForUpdateAck>(1);
  return ModelRunnerCommand{ModelRunnerCommand::StopForUpdate{std::move(reply)}};
}

TEST(PickRule, ControlFirstThenLiveThenOldest) {
  std::deque<ModelRunnerCommand> queue;
  queue.push_back(transcribe(kBackgroundPriority));
  queue.push_back(detect(kBackgroundPriority));
  // At equal priority the kind of request does not matter; the front entry wins.
  EXPECT_EQ(pick_model_runner_command(queue), 0u);
  queue.push_back(detect(kLivePriority));
  queue.push_back(transcribe(kLivePriority));
  // Index 2 passes two older background entries, and beats the equally live index 3 by age.
  EXPECT_EQ(pick_model_runner_command(queue), 2u);
  queue.push_back(stop_for_update());
  // The stop command was queued last and still goes ahead of the live requests.
  EXPECT_EQ(pick_model_runner_command(queue), 4u);
}

TEST(ShutdownIssueLines, NameComponentOutcomeTimeAndDetail) {
  const std::vector<ShutdownComponentIssue> issues = {
      {12, "model_runner", ShutdownComponentOutcome::forced_kill, "child required forced termination"},
      {250, "model_runner_writer", ShutdownComponentOutcome::timeout,
       "thread did not finish before the shutdown deadline"}};
  EXPECT_EQ(format_shutdown_issue_lines(issues),
            (std::vector<std::string>{
                "component=model_runner; outcome=forced_kill; elapsed_ms=12; detail=child required forced termination",
                "component=model_runner_writer; outcome=timeout; elapsed_ms=250; detail=thread did not finish before "
                "the shutdown deadline"}));
  // Either the code or the signal is set, and the text names the one that is.
  EXPECT_EQ(exit_status_text(ExitStatus{1, std::nullopt}), "exit code: 1");
  EXPECT_EQ(exit_status_text(ExitStatus{std::nullopt, 9}), "signal: 9");
}

}  // namespace
}  // namespace voxmerin::model_runner
