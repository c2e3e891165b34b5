// The model runner worker: the real runner on the generated tone model, and
// the scripted fake for the worker's own rules.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "runner_fixture.hpp"
#include "test_audio.hpp"

namespace voxmerin::model_runner {
namespace {

using namespace testing;
using voxmerin::testing::eventually;
using Strings = std::vector<std::string>;

// The processes this test program started and has not reaped.
std::vector<pid_t> child_pids() {
  std::vector<pid_t> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

std::vector<float> speech_with_buzz() {
  std::vector<float> s;
  voxmerin::testing::append_silence(s, 1.0);
  voxmerin::testing::append_buzz(s, 1.5);
  voxmerin::testing::append_silence(s, 1.0);
  return s;
}

TEST(ModelRunnerWorker, RecognisesAndDetectsSpeechWithTheRealRunnerAndShutsItDown) {
  RunnerFolder folder(Runner::real);
  WorkerFixture w(folder);
  EXPECT_EQ(*model_runner_transcribe(*w.worker, voxmerin::testing::privet_mir(), CancelToken(), kLivePriority),
            "привет мир");
  const auto speech = speech_with_buzz();
  voxmerin::testing::write_pcm((folder.dir / "speech.pcm").string(), speech);
  auto ranges = model_runner_detect_speech(*w.worker, folder.dir / "speech.pcm", speech.size(), CancelToken(),
                                           kBackgroundPriority);
  ASSERT_TRUE(ranges.ok()) << ranges.error();
  ASSERT_EQ(ranges->size(), 1u);
  EXPECT_LE((*ranges)[0].start_sample, 16'000u);
  EXPECT_GE((*ranges)[0].end_sample, 40'000u);
  EXPECT_EQ(w.statuses(), (Strings{"ok", "ok"}));
  ASSERT_EQ(child_pids().size(), 1u);

  const ShutdownBudget budget = ShutdownBudget::starting_now();
  auto waiter = request_model_runner_worker_shutdown(*w.worker, budget);
  ShutdownIssueLog issues(budget);
  await_model_runner_worker_cleanup(std::move(waiter), issues);
  EXPECT_LT(std::chrono::steady_clock::now(), budget.cooperative_deadline);
  EXPECT_EQ(issues.size(), 0u);
  EXPECT_TRUE(child_pids().empty());
  EXPECT_EQ(w.messages("model_runner_stopped").size(), 1u);
  EXPECT_EQ(model_runner_transcribe(*w.worker, {}, {}, kLivePriority).error(), "model runner is shutting down");

  // Releasing the handle afterwards sends nothing and logs nothing more.
  const std::size_t logged = w.core->locked([&] { return w.core->logs.size(); });
  w.worker.reset();
  EXPECT_EQ(w.core->locked([&] { return w.core->logs.size(); }), logged);
}

// A detection whose audio is a pipe: the runner blocks in opening it until
// the test writes the audio, which shows the test when the worker took the
// detection up and lets it hold the worker there.
class GatedDetection {
 public:
  explicit GatedDetection(std::filesystem::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  }
  ~GatedDetection() {
    if (writer_ >= 0) ::close(writer_);
  }
  const std::filesystem::path& path() const { return path_; }
  // True once the runner opened the pipe for reading.
  bool taken_up() {
    return eventually([&] { return (writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                      std::chrono::seconds(30));
  }
  // Writes a second of silence and lets the runner read to its end.
  void release() {
    const std::vector<float> silence(16'000, 0.0f);
    EXPECT_EQ(::write(writer_, silence.data(), silence.size() * 4), static_cast<ssize_t>(silence.size() * 4));
    ::close(writer_);
    writer_ = -1;
  }

 private:
  std::filesystem::path path_;
  int writer_ = -1;
};

TEST(ModelRunnerWorker, ALiveRequestOvertakesQueuedBackgroundRequests) {
  RunnerFolder folder(Runner::real);
  WorkerFixture w(folder);
  ASSERT_TRUE(w.ready_count_reaches(1));
  std::mutex mutex;
  Strings done;
  auto finished = [&](const std::string& label) {
    std::lock_guard lock(mutex);
    return std::find(done.begin(), done.end(), label) != done.end();
  };
  GatedDetection first(folder.dir / "first.pcm"), oldest(folder.dir / "oldest.pcm");
  // Should a check end the test early, the worker's shutdown ends every
  // request before the requesters are joined.
  struct Requesters {
    ModelRunnerWorker& worker;
    std::vector<std::thread> threads;
    ~Requesters() {
      if (std::any_of(threads.begin(), threads.end(), [](auto& t) { return t.joinable(); })) {
        shutdown_model_runner_worker_now(worker);
      }
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } requesters{*w.worker, {}};
  auto request = [&](std::string label, std::function<bool()> call) {
    requesters.threads.emplace_back([&, label = std::move(label), call = std::move(call)] {
      EXPECT_TRUE(call()) << label;
      std::lock_guard lock(mutex);
      done.push_back(label);
    });
  };
  auto detection = [&](GatedDetection& gate) {
    return [&w, &gate] {
      return model_runner_detect_speech(*w.worker, gate.path(), 16'000, CancelToken(), kBackgroundPriority).ok();
    };
  };
  auto transcription = [&](RequestPriority priority) {
    return [&w, priority] {
      return model_runner_transcribe(*w.worker, voxmerin::testing::privet_mir(), CancelToken(), priority) ==
             "привет мир";
    };
  };

  // The first detection holds the worker while the others queue up behind it
  // in a known order.
  request("first", detection(first));
  ASSERT_TRUE(first.taken_up());
  request("background 1", detection(oldest));
  ASSERT_TRUE(eventually([&] { return model_runner_waiting_requests(*w.worker) == 1; }));
  request("background 2", transcription(kBackgroundPriority));
  ASSERT_TRUE(eventually([&] { return model_runner_waiting_requests(*w.worker) == 2; }));
  request("live", transcription(kLivePriority));
  ASSERT_TRUE(eventually([&] { return model_runner_waiting_requests(*w.worker) == 3; }));
  first.release();

  // The live request is served next, then the oldest background one, which
  // now holds the worker: the other background request is still waiting.
  ASSERT_TRUE(oldest.taken_up());
  EXPECT_EQ(w.statuses().size(), 2u);
  EXPECT_TRUE(eventually([&] { return finished("live"); }));
  EXPECT_FALSE(finished("background 2"));
  oldest.release();
  for (auto& t : requesters.threads) t.join();
  EXPECT_EQ(w.statuses(), (Strings{"ok", "ok", "ok", "ok"}));
}

TEST(ModelRunnerWorker, AKilledChildIsRestartedOnceUntilARequestSucceeds) {
  RunnerFolder folder(Runner::real);
  WorkerFixture w(folder);
  auto failures = take_model_runner_failure_receiver(*w.worker);
  ASSERT_TRUE(failures.ok());
  EXPECT_EQ(take_model_runner_failure_receiver(*w.worker).error().kind,
            core::ModelRunnerControlErrorKind::receiver_taken);
  ASSERT_TRUE(w.ready_count_reaches(1));
  ASSERT_EQ(child_pids().size(), 1u);

  ASSERT_EQ(::kill(child_pids()[0], SIGKILL), 0);
  ASSERT_TRUE(w.ready_count_reaches(2));
  auto failure = voxmerin::testing::next_within(*failures);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->event, "model_runner_exited");
  EXPECT_EQ(failure->event_id, "report-1");
  ASSERT_TRUE(failure->diagnostic);
  EXPECT_EQ(failure->diagnostic->causes, CauseList{Cause::process_exit(std::nullopt)});
  ASSERT_EQ(w.host->all().size(), 1u);
  EXPECT_EQ(w.host->all()[0].message, "model runner exited unexpectedly: signal: 9");
  ASSERT_EQ(child_pids().size(), 1u);

  // A second death before any request is reported but not restarted.
  ASSERT_EQ(::kill(child_pids()[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return w.host->all().size() == 2; }));
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(child_pids().empty());
  EXPECT_EQ(w.messages("model_runner_ready").size(), 2u);

  // The next request starts a child, and a death after it is restarted again.
  EXPECT_EQ(*model_runner_transcribe(*w.worker, voxmerin::testing::privet_mir(), {}, kLivePriority), "привет мир");
  ASSERT_EQ(child_pids().size(), 1u);
  ASSERT_EQ(::kill(child_pids()[0], SIGKILL), 0);
  EXPECT_TRUE(w.ready_count_reaches(4));
}

TEST(ModelRunnerWorker, AnInstalledModelItCannotServeFallsBackToTheSafeCopy) {
  // A folder name that is not UTF-8 stops the runner before Ready.
  RunnerFolder folder(Runner::real, "desktop-\xFF");
  {
    WorkerFixture w(folder);
    ASSERT_TRUE(w.ready_count_reaches(1));
    EXPECT_EQ(w.messages("model_runner_safe_models_synced"), Strings{"asr_refreshed=true; vad_refreshed=true"});
    EXPECT_EQ(*model_runner_transcribe(*w.worker, voxmerin::testing::privet_mir(), {}, kLivePriority), "привет мир");
    const Strings issues = w.messages("desktop_shutdown_component");
    ASSERT_FALSE(issues.empty());
    EXPECT_NE(issues.back().find("detail=model runner stderr: error: path is not valid UTF-8: "), std::string::npos)
        << issues.back();
    EXPECT_TRUE(w.core->locked([&] { return w.core->reports.empty(); }));
  }
  WorkerFixture again(folder);
  ASSERT_TRUE(again.ready_count_reaches(1));
  EXPECT_EQ(again.messages("model_runner_safe_models_synced"), Strings{"asr_refreshed=false; vad_refreshed=false"});
}

TEST(ModelRunnerWorker, AFirstStartThatFailsIsReportedAndTheNextRequestTriesAgain) {
  RunnerFolder folder(Runner::fake);
  folder.script("ready\nserve");
  std::filesystem::rename(folder.desktop / "voxmerin-model-runner", folder.dir / "runner");
  WorkerFixture w(folder);
  auto failures = take_model_runner_failure_receiver(*w.worker);
  auto failure = voxmerin::testing::next_within(*failures);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->event, "model_runner_start_failed");
  EXPECT_EQ(failure->event_id, "event-1");
  const auto reports = w.core->locked([&] { return w.core->reports; });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "model_runner_start_failed");
  EXPECT_TRUE(reports[0].second.starts_with("failed to start model runner ")) << reports[0].second;

  std::filesystem::rename(folder.dir / "runner", folder.desktop / "voxmerin-model-runner");
  EXPECT_EQ(*model_runner_transcribe(*w.worker, std::vector<float>(3), {}, kLivePriority), "samples=3");
  EXPECT_FALSE(voxmerin::testing::next_within(*failures, 100ms));
}

TEST(ModelRunnerWorker, StopForUpdateStopsTheChildAndTheNextRequestStartsOne) {
  RunnerFolder folder(Runner::fake);
  folder.script("ready\nserve");
  WorkerFixture w(folder);
  ASSERT_TRUE(w.ready_count_reaches(1));
  const pid_t first = folder.last_pid();
  ASSERT_TRUE(stop_model_runner_for_update(*w.worker, std::chrono::steady_clock::now() + 5s).ok());
  EXPECT_FALSE(process_alive(first));
  EXPECT_EQ(folder.requests(), Strings{"shutdown"});
  EXPECT_EQ(w.messages("model_runner_stopped").size(), 1u);
  // Without a child the stop is confirmed all the same.
  ASSERT_TRUE(stop_model_runner_for_update(*w.worker, std::chrono::steady_clock::now() + 5s).ok());
  EXPECT_EQ(w.messages("model_runner_stopped").size(), 2u);
  EXPECT_EQ(*model_runner_transcribe(*w.worker, std::vector<float>(2), {}, kLivePriority), "samples=2");
  EXPECT_EQ(folder.spawns().size(), 2u);
  // A path that is not UTF-8 never reaches the worker.
  EXPECT_EQ(model_runner_detect_speech(*w.worker, folder.dir / "odd-\xFF.pcm", 16'000, {}, kLivePriority).error(),
            "VAD PCM path is not valid UTF-8");
  EXPECT_EQ(folder.requests().size(), 2u);

  // A worker busy past the deadline does not confirm in time; the stop still
  // comes before the queued request once the busy one ends.
  folder.script("ready\nexpect\nserve");
  ASSERT_TRUE(stop_model_runner_for_update(*w.worker, std::chrono::steady_clock::now() + 5s).ok());
  const CancelToken cancel;
  std::thread busy([&] { (void)model_runner_transcribe(*w.worker, std::vector<float>(4), cancel, kLivePriority); });
  ASSERT_TRUE(eventually([&] { return folder.requests().back() == "transcribe 4"; }));
  EXPECT_EQ(stop_model_runner_for_update(*w.worker, std::chrono::steady_clock::now() + 300ms).error().kind,
            core::ModelRunnerControlErrorKind::not_stopped);
  cancel.request();
  busy.join();
  EXPECT_EQ(w.statuses().back(), "cancelled");
}

TEST(ModelRunnerWorker, ExitShutdownDuringARequestRefusesTheRetryAndDropsQueuedRequests) {
  RunnerFolder folder(Runner::fake);
  folder.script("ready\nexpect");
  WorkerFixture w(folder);
  std::string in_flight, queued;
  std::thread a([&] { in_flight = model_runner_transcribe(*w.worker, std::vector<float>(1), {}, 1).error(); });
  ASSERT_TRUE(eventually([&] { return folder.requests().size() == 1; }));
  std::thread b([&] { queued = model_runner_transcribe(*w.worker, std::vector<float>(2), {}, 1).error(); });
  std::this_thread::sleep_for(200ms);
  const ShutdownBudget budget = ShutdownBudget::starting_now();
  auto waiter = request_model_runner_worker_shutdown(*w.worker, budget);
  a.join();
  b.join();
  ShutdownIssueLog issues(budget);
  await_model_runner_worker_cleanup(std::move(waiter), issues);
  EXPECT_EQ(in_flight, "model runner is shutting down");
  EXPECT_EQ(queued, "model runner worker stopped before responding");
  EXPECT_EQ(issues.size(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now(), budget.cooperative_deadline);
  // Stopping during the exit shutdown is not reported as a runner failure.
  EXPECT_TRUE(w.host->all().empty());
}

TEST(ModelRunnerWorker, AShutdownBudgetThatIsAlreadyOverIsRecorded) {
  // A worker that still manages to finish in the instant the spent budget is
  // looked at has missed nothing, and nothing is recorded; the shutdown is
  // tried again until the worker is caught late.
  for (int attempt = 0; attempt < 50; ++attempt) {
    RunnerFolder folder(Runner::fake);
    folder.script("ready\nexpect");
    WorkerFixture w(folder);
    std::thread busy([&] { (void)model_runner_transcribe(*w.worker, std::vector<float>(1), {}, 1); });
    ASSERT_TRUE(eventually([&] { return folder.requests().size() == 1; }));
    const auto t = std::chrono::steady_clock::now();
    const ShutdownBudget spent{t, t, t};
    ShutdownIssueLog issues(spent);
    await_model_runner_worker_cleanup(request_model_runner_worker_shutdown(*w.worker, spent), issues);
    busy.join();  // the in-flight request ends with the shutdown
    const auto recorded = issues.issues();
    if (recorded.empty()) continue;
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].detail, "worker did not acknowledge cleanup before the shutdown deadline");
    EXPECT_EQ(recorded[1].detail, "thread did not finish before the shutdown deadline");
    EXPECT_EQ(recorded[1].component, "model_runner_worker");
    return;
  }
  FAIL() << "the worker was never caught late by a spent shutdown budget";
}

}  // namespace
}  // namespace voxmerin::model_runner
