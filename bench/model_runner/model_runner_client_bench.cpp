// Figures for the desktop side of recognition, on the generated tone model:
//   BM_LibraryDecode5s       the speech library's recognition of 5 s of audio, in-process
//   BM_DirectServe5s         the same 5 s written straight to a serving runner's stdin and
//                            its answer read back (the runner and the pipes, no client)
//   BM_WorkerTranscribe5s    the same 5 s through the worker: request, stdin hand-off, the
//                            runner's frame handling, pipes, the answer
//   BM_WorkerRoundTrip5s     the same request through the worker to the scripted fake runner,
//                            which reads the frame and answers at once: the client's and the
//                            transport's own cost per request, without recognition
//   BM_RunnerRestart         a killed runner until its replacement answered Ready (the idle
//                            worker notices the exit within its 250 ms poll)
//   BM_RunnerStartToReady    a child started by the worker until it answered Ready
// The overhead of the client and the runner per request is
// BM_WorkerTranscribe5s - BM_LibraryDecode5s; of the client alone,
// BM_WorkerTranscribe5s - BM_DirectServe5s.

#include <benchmark/benchmark.h>
#include <signal.h>

#include "runner.hpp"
#include "runner_child.hpp"
#include "runner_fixture.hpp"
#include "test_audio.hpp"

namespace voxmerin::model_runner {
namespace {

using namespace testing;

std::vector<float> five_seconds() {
  std::vector<float> samples;
  while (samples.size() < 80'000) {
    auto words = voxmerin::testing::privet_mir();
    samples.insert(samples.end(), words.begin(), words.end());
  }
  samples.resize(80'000);
  return samples;
}

void BM_LibraryDecode5s(benchmark::State& state) {
  auto recognizer = create_offline_recognizer(tone_model());
  if (!recognizer) std::abort();
  const auto samples = five_seconds();
  for (auto _ : state) {
    auto text = recognize_samples(recognizer->get(), samples);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LibraryDecode5s)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_DirectServe5s(benchmark::State& state) {
  voxmerin::testing::RunnerChild child({"serve", "--model-dir", tone_model().string()});
  auto next = [&] {
    FdReader out(child.stdout_fd());
    auto response = read_runner_response(out);
    if (!response || !*response) std::abort();
    return **response;
  };
  next();
  const auto samples = five_seconds();
  for (auto _ : state) {
    child.send(*encode_transcribe_request(samples));
    if (!std::holds_alternative<RunnerResponse::Transcription>(next().value)) std::abort();
  }
  child.close_stdin();
  child.wait();
}
BENCHMARK(BM_DirectServe5s)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_WorkerTranscribe5s(benchmark::State& state) {
  RunnerFolder folder(Runner::real);
  WorkerFixture w(folder);
  const auto samples = five_seconds();
  for (auto _ : state) {
    auto text = model_runner_transcribe(*w.worker, samples, {}, kLivePriority);
    if (!text) std::abort();
  }
}
BENCHMARK(BM_WorkerTranscribe5s)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_WorkerRoundTrip5s(benchmark::State& state) {
  RunnerFolder folder(Runner::fake);
  folder.script("ready\nserve");
  WorkerFixture w(folder);
  const auto samples = five_seconds();
  for (auto _ : state) {
    auto text = model_runner_transcribe(*w.worker, samples, {}, kLivePriority);
    if (!text) std::abort();
  }
}
BENCHMARK(BM_WorkerRoundTrip5s)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

pid_t only_child() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) return pid;
  }
  return -1;
}

void BM_RunnerRestart(benchmark::State& state) {
  RunnerFolder folder(Runner::real);
  WorkerFixture w(folder);
  std::size_t ready = 1;
  if (!w.ready_count_reaches(ready)) std::abort();
  for (auto _ : state) {
    ::kill(only_child(), SIGKILL);
    if (!w.ready_count_reaches(++ready)) std::abort();
    state.PauseTiming();
    // A request that ends with a live child allows the next restart.
    if (!model_runner_transcribe(*w.worker, {}, {}, kLivePriority)) std::abort();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RunnerRestart)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_RunnerStartToReady(benchmark::State& state) {
  RunnerFolder folder(Runner::real);
  WorkerFixture w(folder);
  if (!w.ready_count_reaches(1)) std::abort();
  double total_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!stop_model_runner_for_update(*w.worker, std::chrono::steady_clock::now() + 5s)) std::abort();
    state.ResumeTiming();
    // The next request starts a child; its own Ready wait is what the log's startup_ms says.
    if (!model_runner_transcribe(*w.worker, {}, {}, kLivePriority)) std::abort();
  }
  for (const std::string& m : w.messages("model_runner_ready")) total_ms += std::stod(m.substr(11));
  state.counters["startup_ms"] = total_ms / static_cast<double>(w.messages("model_runner_ready").size());
}
BENCHMARK(BM_RunnerStartToReady)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
}  // namespace voxmerin::model_runner
