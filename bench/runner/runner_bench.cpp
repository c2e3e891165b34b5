// Figures for the model runner:
//   BM_TranscribeFrameEncodeDecode   encode + decode of a maximal Transcribe frame (one hour);
//   BM_TranscribeFrameEncode/Decode  each half alone
//   BM_RunnerStartToReady            process start until the Ready frame, on the tone model
//   BM_ServeTranscribe10s            one Transcribe request of 10 s through a serving runner
//   BM_LibraryDecode10s              the speech library's recognition of the same 10 s, in-process
//   BM_ServeLoopTranscribe10s        the serve loop in-process on one 10 s request (frame in
//                                    memory, recognition included, no pipes)
//   BM_RunnerRequestHandling10s      the runner's own work per 10 s request: read the frame,
//                                    write the answer (no recognition)
// The runner's overhead per request is BM_ServeLoopTranscribe10s - BM_LibraryDecode10s (and
// BM_RunnerRequestHandling10s measured alone); BM_ServeTranscribe10s adds the pipes and the
// process boundary.

#include <benchmark/benchmark.h>

#include "runner.hpp"
#include "runner_child.hpp"
#include "test_audio.hpp"
#include "voxmerin/model_runner_protocol/protocol.hpp"

namespace voxmerin {
namespace {

std::vector<float> ten_seconds() {
  std::vector<float> samples;
  while (samples.size() < 160000) {
    auto words = testing::privet_mir();
    samples.insert(samples.end(), words.begin(), words.end());
  }
  samples.resize(160000);
  return samples;
}

void BM_TranscribeFrameEncodeDecode(benchmark::State& state) {
  std::vector<float> samples(kMaxRunnerRequestSamples, 0.25f);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = encode_transcribe_request(samples);
    SpanReader in(*frame);
    auto request = read_runner_request(in);
    benchmark::DoNotOptimize(request);
    bytes += frame->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_TranscribeFrameEncodeDecode)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TranscribeFrameEncode(benchmark::State& state) {
  std::vector<float> samples(kMaxRunnerRequestSamples, 0.25f);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = encode_transcribe_request(samples);
    bytes += frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_TranscribeFrameEncode)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TranscribeFrameDecode(benchmark::State& state) {
  const auto frame = *encode_transcribe_request(std::vector<float>(kMaxRunnerRequestSamples, 0.25f));
  for (auto _ : state) {
    SpanReader in(frame);
    auto request = read_runner_request(in);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_TranscribeFrameDecode)->Unit(benchmark::kMillisecond)->Iterations(5);

RunnerResponse expect_response(testing::RunnerChild& child) {
  FdReader out(child.stdout_fd());
  auto response = read_runner_response(out);
  if (!response || !*response) std::abort();
  return **response;
}

void BM_RunnerStartToReady(benchmark::State& state) {
  for (auto _ : state) {
    testing::RunnerChild child({"serve", "--model-dir", testing::tone_model_dir()});
    expect_response(child);
    state.PauseTiming();
    child.close_stdin();
    child.wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RunnerStartToReady)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ServeTranscribe10s(benchmark::State& state) {
  testing::RunnerChild child({"serve", "--model-dir", testing::tone_model_dir()});
  expect_response(child);
  const auto frame = *encode_transcribe_request(ten_seconds());
  for (auto _ : state) {
    child.send(frame);
    auto response = expect_response(child);
    if (!std::holds_alternative<RunnerResponse::Transcription>(response.value)) std::abort();
  }
  child.close_stdin();
  child.wait();
}
BENCHMARK(BM_ServeTranscribe10s)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LibraryDecode10s(benchmark::State& state) {
  auto recognizer = create_offline_recognizer(testing::tone_model_dir());
  if (!recognizer) std::abort();
  const auto samples = ten_seconds();
  for (auto _ : state) {
    auto text = recognize_samples(recognizer->get(), samples);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LibraryDecode10s)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ServeLoopTranscribe10s(benchmark::State& state) {
  auto recognizer = create_offline_recognizer(testing::tone_model_dir());
  auto vad = create_silero_vad(testing::tone_model_dir());
  if (!recognizer || !vad) std::abort();
  const auto frame = *encode_transcribe_request(ten_seconds());
  for (auto _ : state) {
    SpanReader in(frame);
    VectorWriter out;
    auto served = serve_runner_requests(in, out, recognizer->get(), vad->get());
    if (!served) std::abort();
  }
}
BENCHMARK(BM_ServeLoopTranscribe10s)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RunnerRequestHandling10s(benchmark::State& state) {
  const auto frame = *encode_transcribe_request(ten_seconds());
  for (auto _ : state) {
    SpanReader in(frame);
    auto request = read_runner_request(in);
    VectorWriter out;
    auto written = write_runner_response(out, {RunnerResponse::Transcription{"привет мир привет мир"}});
    benchmark::DoNotOptimize(request);
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_RunnerRequestHandling10s)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace voxmerin
