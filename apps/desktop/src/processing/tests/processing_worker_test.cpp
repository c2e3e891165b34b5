/*
 * Runs a real processing worker over fake core and host services, with a scripted runner in place
 * of recognition. A test queues jobs, the runner returns a result and fills the summary, and the
 * worker turns both into a completion record, an optional user notice and a "finished" call on the
 * host. The fakes collect these, and the tests compare them after the worker has been joined. The
 * order matters: wait for the jobs, stop, then read the logs, because a stop changes how a running
 * job is settled.
 */
#include "voxmerin/processing/processing_worker.hpp"

#include <gtest/gtest.h>

#include <future>

#include "processing_fixture.hpp"

namespace voxmerin::processing {
namespace {

using namespace std::chrono_literals;
using testing::ProcessingRig;

// Silent mono audio at 16 kHz, so 16000 samples are 1000 ms of captured audio. The recording
// duration is a different number on purpose: a record that mixed up the two durations would fail.
core::RecognitionJob memory_job(std::size_t samples) {
  core::RecognitionJob job;
  job.audio = InMemoryAudio{std::vector<float>(samples, 0.0f), {}, 16000, 1};
  job.recording_duration_ms = 1234;
  return job;
}

struct WorkerTest : ::testing::Test, ProcessingRig {
  std::unique_ptr<core::ProcessingWorker> worker;

  // The runner moves into the worker and is called on its thread. Test locals that a runner
  // captures by reference must therefore outlive the join.
  void start(RecognitionJobRunner runner) {
    auto started = start_processing_worker(context, std::move(runner));
    ASSERT_TRUE(started) << started.error();
    worker = std::move(*started);
  }
  // The stop request comes before the join, which would otherwise wait for a loop nobody has told
  // to end. A clean end leaves the issue log empty.
  void stop() {
    worker->request_stop();
    core::ShutdownIssueLog issues(core::ShutdownBudget::starting_now());
    worker->join(core::ShutdownBudget::starting_now(), issues);
    EXPECT_EQ(issues.size(), 0u);
  }
  // Keeps the order of logging, which is the order of the jobs. It reads the log without a lock,
  // so call it only after the join.
  std::vector<voxmerin::testing::FakeCoreServices::LogRecord> completions() {
    std::vector<voxmerin::testing::FakeCoreServices::LogRecord> out;
    for (auto& r : core->logs)
      if (r.event == "realtime_recognition_completed") out.push_back(r);
    return out;
  }
};

// Tells a record without any fields ("") from one that merely lacks the key ("<absent>"), so a
// table row can demand that a field is left out. Values that are not strings are read as unsigned
// numbers.
std::string field(const voxmerin::testing::FakeCoreServices::LogRecord& r, std::string_view key) {
  if (!r.fields) return "";
  auto it = r.fields->find(key);
  if (it == r.fields->end()) return "<absent>";
  return it->second.is_string() ? it->second.as_string() : std::to_string(it->second.as_u64());
}

// What the worker makes of each way a job can end.
TEST_F(WorkerTest, SettlesEachJobEndIntoItsRecordAndNotice) {
  // The first three values after the name are what the runner hands back; the rest is what the
  // worker must make of them.
  struct Case {
    std::string name;
    Result<void, JobFailure> result;
    std::optional<RealtimeRecognitionOutcome> job_outcome;
    std::optional<std::string> job_code;
    std::string outcome, code;
    AppLogLevel level;
    std::string notice;   // the notice's code, "" for none
    std::string message;  // its user message
  };
  // A cancelled job loses its code in the record, an already reported one without a code gets
  // "processing_failed", and a success without an outcome becomes "success". Only a plain failure
  // raises a notice, since the reported one has been shown before.
  const std::vector<Case> cases = {
      {"cancelled", Err(JobFailure{JobFailure::Kind::cancelled, "cancelled"}), std::nullopt, "cancelled", "cancelled",
       "<absent>", AppLogLevel::warning, "", ""},
      {"already reported", Err(JobFailure{JobFailure::Kind::already_reported, "text_insertion_reported"}), std::nullopt,
       std::nullopt, "error", "processing_failed", AppLogLevel::error, "", ""},
      {"ok without outcome", Ok{}, std::nullopt, std::nullopt, "success", "<absent>", AppLogLevel::info, "", ""},
      {"failure with the job's own code", Err(JobFailure{JobFailure::Kind::failed, "model runner sent garbage"}),
       std::nullopt, "recognition_failed", "error", "recognition_failed", AppLogLevel::error,
       "recording_process_failed", "Не удалось распознать или вставить текст."},
      {"blocked", Ok{}, RealtimeRecognitionOutcome::blocked, std::nullopt, "blocked", "<absent>", AppLogLevel::warning,
       "", ""},
  };
  // Advanced on the worker's thread, one step per job. This picks the right row because the jobs
  // run one at a time in queue order.
  std::size_t next = 0;
  start([&](ProcessingContext&, core::RecognitionJob, std::uint64_t, const CancelToken&,
            RealtimeRecognitionSummary& summary) {
    const Case& c = cases[next++];
    summary.outcome = c.job_outcome;
    summary.error_code = c.job_code;
    return c.result;
  });
  for (std::size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(worker->enqueue_recognition_job(i + 1, memory_job(16000)));
  // Every job must be finished before the stop; one still running at that moment would be settled
  // as cancelled instead of by its row.
  ASSERT_TRUE(voxmerin::testing::eventually([&] { return host->taken().size() == cases.size(); }, 10s));
  stop();

  auto records = completions();
  ASSERT_EQ(records.size(), cases.size());
  // Counts the notices separately from the rows, as not every row has one. The comparison after
  // the loop catches a surplus notice.
  std::size_t notice = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(field(records[i], "job_id"), std::to_string(i + 1));
    EXPECT_EQ(field(records[i], "outcome"), c.outcome);
    EXPECT_EQ(field(records[i], "error_code"), c.code);
    EXPECT_EQ(field(records[i], "insertion_outcome"), "not_attempted");
    EXPECT_EQ(field(records[i], "captured_audio_duration_ms"), "1000");
    EXPECT_EQ(field(records[i], "recording_duration_ms"), "1234");
    EXPECT_EQ(records[i].level, c.level);
    if (!c.notice.empty()) {
      ASSERT_LT(notice, core->notices.size());
      EXPECT_EQ(core->notices[notice].code, c.notice);
      EXPECT_EQ(core->notices[notice].message, c.message);
      EXPECT_EQ(core->notices[notice].recovery, "Повторите запись.");
      ++notice;
    }
  }
  EXPECT_EQ(core->notices.size(), notice);
  // Every job that ended while running normally is reported finished once.
  std::vector<std::string> finished;
  for (std::size_t i = 0; i < cases.size(); ++i) finished.push_back("finished:" + std::to_string(i + 1));
  EXPECT_EQ(host->taken(), finished);
  ASSERT_FALSE(core->reports.empty());
  // Job 4 is the fourth row. The report carries the runner's raw text, while the user's notice
  // shows a fixed sentence.
  EXPECT_EQ(core->reports.back(), std::make_pair(std::string("recording_process_failed"),
                                                 std::string("job_id=4; model runner sent garbage")));
}

TEST_F(WorkerTest, SpilledAudioCountsItsAnnouncedSamples) {
  core::RecognitionJob job;
  // The test writes no such file, so the duration can only come from the announced count: 32000
  // samples at 16 kHz are 2000 ms.
  job.audio = SpilledAudio{LiveSpill(folder / "none.f32le", folder / "spill"), 32000};
  start([](auto&, auto, std::uint64_t captured, auto&, auto&) -> Result<void, JobFailure> {
    EXPECT_EQ(captured, 2000u);
    return Ok{};
  });
  ASSERT_TRUE(worker->enqueue_recognition_job(7, std::move(job)));
  ASSERT_TRUE(voxmerin::testing::eventually([&] { return !host->taken().empty(); }, 10s));
  stop();
  EXPECT_EQ(field(completions().at(0), "captured_audio_duration_ms"), "2000");
}

// A stop queued behind two jobs lets both run; the shutdown flag ends the
// loop after the running job, which is then logged cancelled and not
// reported finished; a later job is refused.
TEST_F(WorkerTest, StopsAfterQueuedJobsAndOnTheShutdownFlag) {
  // "entered" tells the test that job 3 is running, and "go" keeps it there. Without the hold, job
  // 3 could end before the stop and be logged as a success.
  std::promise<void> entered, go;
  auto go_future = go.get_future().share();
  int runs = 0;
  start([&](auto&, auto, std::uint64_t, auto&, auto&) -> Result<void, JobFailure> {
    if (++runs == 3) {
      entered.set_value();
      go_future.wait();
    }
    return Ok{};
  });
  ASSERT_TRUE(worker->enqueue_recognition_job(1, memory_job(10)));
  ASSERT_TRUE(worker->enqueue_recognition_job(2, memory_job(10)));
  ASSERT_TRUE(worker->enqueue_recognition_job(3, memory_job(10)));
  entered.get_future().wait();
  worker->request_stop();
  // Job 3 still occupies the worker here, so the refusal comes from the stop request and not from
  // a thread that has ended.
  auto refused = worker->enqueue_recognition_job(4, memory_job(10));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ProcessingWorkerErrorKind::shutting_down);
  // Must come before the join: job 3 waits for it and could not return otherwise.
  go.set_value();
  core::ShutdownIssueLog issues(core::ShutdownBudget::starting_now());
  worker->join(core::ShutdownBudget::starting_now(), issues);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(host->taken(), (std::vector<std::string>{"finished:1", "finished:2"}));
  auto records = completions();
  ASSERT_EQ(records.size(), 3u);
  // The runner returned Ok for job 3, yet the stop requested meanwhile decides the outcome.
  EXPECT_EQ(field(records[2], "outcome"), "cancelled");
  EXPECT_TRUE(core->notices.empty());
}

TEST_F(WorkerTest, AStoppedWorkerRefusesJobs) {
  start([](auto&, auto, std::uint64_t, auto&, auto&) -> Result<void, JobFailure> { return Ok{}; });
  stop();
  // The worker object stays usable after its join and answers with the same error kind as during
  // the shutdown.
  auto refused = worker->enqueue_recognition_job(1, memory_job(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ProcessingWorkerErrorKind::shutting_down);
}

}  // namespace
}  // namespace voxmerin::processing
