// Request handling against the scripted fake runner: one row per way a
// request can end — the outcome logged per attempt, the retry, whether the
// child was stopped, and the text the requester gets.

#include <gtest/gtest.h>

#include <thread>

#include "runner_fixture.hpp"
#include "worker_internal.hpp"

namespace voxmerin::model_runner {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// The defaults fit the commonest row: the first attempt fails, its child is stopped, and a second
// child is started for the one retry.
struct Row {
  std::string name;
  std::string script;
  bool detect = false;              // a detection (else a transcription of 20 s)
  std::chrono::seconds limit{60};   // the request's time limit
  // Compared as a prefix, since some messages go on with parts that vary, such as the startup
  // time.
  std::string text;                 // what the requester gets (its start)
  Strings statuses;                 // "model_runner_request_completed", in order
  std::size_t spawns = 2;           // children started in all, the worker's first included
  bool child_stopped = true;        // the first child is gone after the request
  bool no_program = false;          // the runner program is missing
  bool missing_model_file = false;  // joiner.onnx missing (the safe copy fails)
  bool cancel_before = false;
  std::optional<std::chrono::milliseconds> cancel_after, shutdown_after;
  std::string pcm_path = "audio.pcm";
};

// A runner error is tried once more, and the same script makes the second attempt fail in the same
// way.
const Strings kTwoRunnerErrors = {"runner_error", "runner_error"};

std::vector<Row> rows() {
  std::vector<Row> r;
  // The returned reference points into the vector and is valid only until the next add, which may
  // move the rows. Finish changing a row before adding another.
  auto add = [&](std::string name, std::string script, std::string text, Strings statuses) -> Row& {
    Row& row = r.emplace_back();
    row.name = std::move(name);
    row.script = std::move(script);
    row.text = std::move(text);
    row.statuses = std::move(statuses);
    return row;
  };
  {
    // The shutdown is requested before the request is sent, so no attempt is made and no status is
    // logged.
    Row& row = add("shutting down at the start", "ready\nserve", "model runner is shutting down", {});
    row.spawns = 1;
    row.shutdown_after = 0ms;
  }
  {
    // No attempt is logged, and the child is left running because it was never given the request.
    Row& row = add("cancelled before the attempt", "ready\nserve", "model runner request cancelled", {});
    row.spawns = 1;
    row.child_stopped = false;
    row.cancel_before = true;
  }
  {
    // Without the program no child ever runs, so spawns.log stays empty, yet both attempts are
    // logged as runner errors.
    Row& row = add("start failed, plain", "", "failed to start model runner ", kTwoRunnerErrors);
    row.spawns = 0;
    row.no_program = true;
  }
  // The start fails and so does the safe copy, for want of joiner.onnx. A failure after the
  // fallback is not retried, hence a single status. The two spawns are the worker's own first
  // start and the one made for the request.
  add("start failed after the fallback", "exit 1",
      "failed to read model runner response: model runner stdout closed; startup_ms=", {"runner_error"})
      .missing_model_file = true;
  {
    // The empty path is refused while the request is being encoded. It is still handled as a
    // runner error, with the child stopped and one retry.
    Row& row = add("frame encoding failed", "ready\nserve", "VAD PCM path must not be empty", kTwoRunnerErrors);
    row.detect = true;
    row.pcm_path = "";
  }
  // The child never reads its stdin. The 320,000 samples take 1,280,000 bytes as floats, far more
  // than a pipe normally buffers, so the write itself blocks until the limit.
  add("write timed out", "ready\nhang",
      "model runner request write timed out; component=model_runner; outcome=forced_kill", kTwoRunnerErrors)
      .limit = 1s;
  // Here the request is read but not answered. The text names 1 second although the limit is 2 s,
  // so the wait for the response gets less than the whole limit.
  add("response timed out", "ready\nexpect", "model runner response timed out after 1 seconds", kTwoRunnerErrors)
      .limit = 2s;
  // Hex 14 is 20, the number in the message. The "hang" keeps stdout open, so the failure comes
  // from the byte and not from a closed pipe.
  add("read failure", "ready\nexpect\nraw 14\nhang",
      "failed to read model runner response: unknown model runner response: 20", kTwoRunnerErrors);
  {
    // Both attempts are logged, but the second starts no child because the shutdown has begun.
    Row& row = add("shutdown during the wait", "ready\nexpect", "model runner is shutting down", kTwoRunnerErrors);
    row.spawns = 1;
    row.shutdown_after = 300ms;
  }
  add("ranges for a transcription", "ready\nranges 0-10", "model runner sent VAD ranges for transcription request",
      kTwoRunnerErrors);
  add("text for a detection", "ready\ntext hello", "model runner sent transcription for VAD request", kTwoRunnerErrors)
      .detect = true;
  // The "expect" holds back the second Ready until the request has been read, so it arrives in
  // place of the answer.
  add("a second ready", "ready\nexpect\nready\nhang", "model runner sent duplicate ready response", kTwoRunnerErrors);
  {
    // A cancelled request is not retried, but its child is stopped even though it did nothing
    // wrong.
    Row& row = add("cancelled during the wait", "ready\nexpect", "model runner request cancelled", {"cancelled"});
    row.spawns = 1;
    row.cancel_after = 300ms;
  }
  {
    // An Error answer is a proper reply from a working child, so the child is kept and the request
    // is not retried.
    Row& row = add("the runner answered Error", "ready\nerror boom\nserve", "model runner decode failed: boom",
                   {"decode_error"});
    row.spawns = 1;
    row.child_stopped = false;
  }
  {
    Row& row = add("the detector answered Error", "ready\nerror no file\nserve", "model runner VAD failed: no file",
                   {"decode_error"});
    row.detect = true;
    row.spawns = 1;
    row.child_stopped = false;
  }
  return r;
}

TEST(RequestHandling, EveryWayARequestEnds) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    RunnerFolder folder(Runner::fake);
    folder.script(row.script);
    // Files are removed before the worker exists, because it starts its first child without
    // waiting for a request.
    if (row.no_program) std::filesystem::remove(folder.desktop / "voxmerin-model-runner");
    if (row.missing_model_file) std::filesystem::remove(folder.desktop / "models/gigaam/joiner.onnx");
    ModelRunnerOptions options;
    options.time_limit = [limit = row.limit](std::uint64_t) { return limit; };
    WorkerFixture w(folder, options);
    // Waits until the first start has either succeeded or been reported as failed, so that the pid
    // read next belongs to that start.
    ASSERT_TRUE(voxmerin::testing::eventually([&] {
      return !w.messages("model_runner_ready").empty() || !w.core->locked([&] { return w.core->reports.empty(); });
    }));
    const pid_t first = folder.last_pid();

    const CancelToken cancel;
    if (row.cancel_before) cancel.request();
    // Started for every row and does nothing without cancel_after, so the join below needs no
    // condition.
    std::thread interrupt([&] {
      if (row.cancel_after) {
        std::this_thread::sleep_for(*row.cancel_after);
        cancel.request();
      }
    });
    std::optional<ModelRunnerShutdownWaiter> waiter;
    std::thread shutdown;
    // An empty optional never equals 0ms. This case runs on the test's own thread, so the shutdown
    // is certain to come before the request.
    if (row.shutdown_after == 0ms) {
      waiter = request_model_runner_worker_shutdown(*w.worker, ShutdownBudget::starting_now());
    } else if (row.shutdown_after) {
      shutdown = std::thread([&] {
        std::this_thread::sleep_for(*row.shutdown_after);
        // Written on the other thread, so waiter may be read only after that thread is joined.
        waiter = request_model_runner_worker_shutdown(*w.worker, ShutdownBudget::starting_now());
      });
    }

    std::string text;
    if (row.detect) {
      auto ranges = model_runner_detect_speech(*w.worker, row.pcm_path, 16'000, cancel, kLivePriority);
      text = ranges ? "<ranges>" : ranges.error();
    } else {
      auto answer = model_runner_transcribe(*w.worker, std::vector<float>(320'000, 0.1f), cancel, kLivePriority);
      text = answer ? *answer : answer.error();
    }
    interrupt.join();
    if (shutdown.joinable()) shutdown.join();

    // The cleanup must be finished before the child is checked, or it might still be seen alive.
    if (waiter) {
      ShutdownIssueLog issues(waiter->budget);
      await_model_runner_worker_cleanup(std::move(*waiter), issues);
    }
    EXPECT_TRUE(text.starts_with(row.text)) << text;
    EXPECT_EQ(w.statuses(), row.statuses);
    EXPECT_EQ(folder.spawns().size(), row.spawns);
    // The pid is -1 when nothing was started. The check runs while w lives, since the worker's own
    // end would stop a child that the row expects to be kept.
    if (first > 0) {
      EXPECT_EQ(!process_alive(first), row.child_stopped);
    }
  }
}

TEST(RequestHandling, TheFailedAttemptsAreLoggedAndTheFallbackTextJoinsBothFailures) {
  RunnerFolder folder(Runner::fake);
  folder.script("exit 1");
  std::filesystem::remove(folder.desktop / "models/gigaam/joiner.onnx");
  WorkerFixture w(folder);
  auto answer = model_runner_transcribe(*w.worker, {}, {}, kLivePriority);
  EXPECT_TRUE(answer.error().ends_with(
      "; failed to sync models to Public fallback: missing safe model source files: joiner.onnx"))
      << answer.error();
  EXPECT_EQ(w.messages("model_runner_start_failed"), Strings{answer.error()});

  RunnerFolder wrong(Runner::fake);
  wrong.script("ready\ntext hello");
  WorkerFixture v(wrong);
  (void)model_runner_detect_speech(*v.worker, "a.pcm", 1, {}, kLivePriority);
  // Both children run the same script, so the retry gets the wrong kind of answer too and the
  // message is logged twice.
  EXPECT_EQ(v.messages("model_runner_vad_failed"), Strings(2, "model runner sent transcription for VAD request"));
}

TEST(RequestHandling, AResponseReaderThatStoppedIsNoticed) {
  RunnerFolder folder(Runner::fake);
  folder.script("ready\nexit 0");
  auto core = std::make_shared<voxmerin::testing::FakeCoreServices>();
  auto [failures, ignored] = make_channel<core::ModelRunnerFailure>();
  // The values follow the order of WorkerState's members. The null runner is what the first wait
  // reports as not started. No worker thread runs here, so the test may call the steps itself.
  WorkerState state{nullptr,
                    std::move(failures),
                    folder.layout(),
                    {},
                    core,
                    std::make_shared<RecordingHost>(),
                    std::make_shared<WorkerShared>(),
                    false,
                    {}};
  EXPECT_EQ(wait_for_model_runner_response(state, 1s, {}).error(), "model runner is not started");
  ASSERT_TRUE(start_model_runner_with_fallback(state).ok());
  // The child exits right after Ready. The first wait receives the end of its stdout as a read
  // failure, and the next finds that the reader has ended and nothing more will come.
  EXPECT_EQ(wait_for_model_runner_response(state, 5s, {}).error(),
            "failed to read model runner response: model runner stdout closed");
  EXPECT_EQ(wait_for_model_runner_response(state, 5s, {}).error(), "model runner response reader stopped");
  (void)stop_model_runner_child(state, false);
}

}  // namespace
}  // namespace voxmerin::model_runner
