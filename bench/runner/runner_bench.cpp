// Figures for the model runner:
//   BM_FrameRoundTripPipe/<samples>  a Transcribe request through a real pipe (1 MiB, as the
//                                    desktop sets it), written as the desktop writes it (writev
//                                    of header and samples) and decoded by the runner's own
//                                    reader (one kept sample buffer) on a second thread; the
//                                    maximal request (one hour) and a 10 s one. In the same
//                                    iterations, interleaved, the same bytes go through two
//                                    more pipes: `peer` is the floor of any frame codec on a
//                                    pipe (write() of a warm buffer, read() into a warm one),
//                                    `before` the former codec (the frame built in a fresh
//                                    vector, then written; each request read into a fresh
//                                    vector). Counters: ratio_vs_peer, speedup_vs_before, and
//                                    the minor page faults per request of each.
//   BM_TranscribeFrameEncodeDecode   encode + decode of a maximal Transcribe frame in memory;
//   BM_TranscribeFrameEncode/Decode  each half alone (fresh buffers each time); DecodeReused
//                                    the runner's reader with its kept buffer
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

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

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

// --- round trip through a pipe ---------------------------------------------

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

enum class Codec { ours, peer, before };

// One pipe and the thread that reads frames from it, counting what it read.
class PipeEnd {
 public:
  PipeEnd(Codec codec, std::size_t frame_bytes) : codec_(codec), frame_bytes_(frame_bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    (void)::fcntl(write_fd_, F_SETPIPE_SZ, 1 << 20);
    thread_ = std::thread([this] { read_all(); });
  }
  ~PipeEnd() {
    ::close(write_fd_);
    thread_.join();
    ::close(read_fd_);
  }

  int write_fd() const { return write_fd_; }
  // Waits until the reader has read `count` frames in all.
  void wait_for(std::uint64_t count) {
    for (std::uint64_t got = read_.load(); got < count; got = read_.load()) read_.wait(got);
  }

 private:
  void read_all() {
    FdReader in(read_fd_);
    if (codec_ == Codec::ours) {
      RunnerRequestReader requests(in);
      for (;;) {
        auto request = requests.next();
        if (!request || !*request) return;
        benchmark::DoNotOptimize(*request);
        done();
      }
    } else if (codec_ == Codec::before) {
      for (;;) {
        auto request = read_runner_request(in);
        if (!request || !*request) return;
        benchmark::DoNotOptimize(request);
        done();
      }
    } else {
      std::vector<std::uint8_t> buffer(frame_bytes_);
      while (read_exact(in, buffer)) {
        benchmark::DoNotOptimize(buffer.data());
        done();
      }
    }
  }
  void done() {
    read_.fetch_add(1);
    read_.notify_one();
  }

  Codec codec_;
  std::size_t frame_bytes_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::atomic<std::uint64_t> read_{0};
  std::thread thread_;
};

void BM_FrameRoundTripPipe(benchmark::State& state) {
  const std::vector<float> samples(static_cast<std::size_t>(state.range(0)), 0.25f);
  const std::size_t frame_bytes = 9 + samples.size() * 4;
  const std::vector<std::uint8_t> warm_bytes(frame_bytes, 0x3e);
  PipeEnd ours(Codec::ours, frame_bytes), peer(Codec::peer, frame_bytes), before(Codec::before, frame_bytes);

  double seconds[3] = {};
  long faults[3] = {};
  std::uint64_t round = 0;
  auto timed = [&](int which, PipeEnd& pipe, auto write) {
    const long faults_at_start = minor_faults();
    const auto start = std::chrono::steady_clock::now();
    write(pipe.write_fd());
    pipe.wait_for(round);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    seconds[which] += took.count();
    faults[which] += minor_faults() - faults_at_start;
    return took.count();
  };
  // One round first, not counted: the steady state of a serving runner is
  // measured, with its buffer there from an earlier request.
  auto one_round = [&] {
    ++round;
    const double ours_seconds = timed(0, ours, [&](int fd) {
      if (!write_transcribe_request(fd, samples)) std::abort();
    });
    timed(1, peer, [&](int fd) {
      const std::span<const std::uint8_t> pieces[] = {warm_bytes};
      if (!write_all_fd(fd, pieces)) std::abort();
    });
    timed(2, before, [&](int fd) {
      auto frame = encode_transcribe_request(samples);
      const std::span<const std::uint8_t> pieces[] = {*frame};
      if (!write_all_fd(fd, pieces)) std::abort();
    });
    return ours_seconds;
  };
  one_round();
  seconds[0] = seconds[1] = seconds[2] = 0;
  faults[0] = faults[1] = faults[2] = 0;
  const std::uint64_t warm_rounds = round;
  for (auto _ : state) state.SetIterationTime(one_round());
  const std::uint64_t rounds = round - warm_rounds;
  const double bytes = static_cast<double>(frame_bytes) * static_cast<double>(rounds);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["peer_MB/s"] = bytes / seconds[1] / 1e6;
  state.counters["before_MB/s"] = bytes / seconds[2] / 1e6;
  state.counters["ratio_vs_peer"] = seconds[1] / seconds[0];
  state.counters["speedup_vs_before"] = seconds[2] / seconds[0];
  state.counters["faults_ours"] = static_cast<double>(faults[0]) / static_cast<double>(rounds);
  state.counters["faults_peer"] = static_cast<double>(faults[1]) / static_cast<double>(rounds);
  state.counters["faults_before"] = static_cast<double>(faults[2]) / static_cast<double>(rounds);
}
BENCHMARK(BM_FrameRoundTripPipe)
    ->Arg(static_cast<std::int64_t>(kMaxRunnerRequestSamples))
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameRoundTripPipe)->Arg(160'000)->MinTime(1.0)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- in memory -----------------------------------------------------------------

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

void BM_TranscribeFrameDecodeReused(benchmark::State& state) {
  const auto frame = *encode_transcribe_request(std::vector<float>(kMaxRunnerRequestSamples, 0.25f));
  // The reader outlives the iterations, as it does in the serve loop; the
  // spans below re-point it at the same frame each time.
  struct Frames final : ByteReader {
    SpanReader current{std::span<const std::uint8_t>()};
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override { return current.read(buffer); }
  } frames;
  RunnerRequestReader requests(frames);
  frames.current = SpanReader(frame);
  if (!requests.next()) std::abort();  // the buffer of the first request
  for (auto _ : state) {
    frames.current = SpanReader(frame);
    auto request = requests.next();
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_TranscribeFrameDecodeReused)->Unit(benchmark::kMillisecond)->Iterations(5);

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
