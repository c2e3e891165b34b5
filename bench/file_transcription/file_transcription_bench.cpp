// Figures for the transcription of a 10-minute file on the generated tone
// model (the tone words with pauses, a WAV that ffmpeg loops to 600 s):
//   BM_FileJob10min   the whole file job as the program runs it: ffmpeg decodes
//                     into the temporary PCM file, speech detection and every
//                     chunk go through the model runner worker to its runner
//                     child, progress goes into the list. Counters:
//                       library_ms      the speech library's own work on the same
//                                       file (detection and the same chunks), in-process
//                       outside_share   1 - library_ms / the job's wall time
//                       peak_growth_mb         how far this process's resident memory rose
//                                              above its size before the job (high-water mark)
//                       runner_peak_growth_mb  the same for the runner child
//                       decoded_mb      the decoded audio's size (f32, 16 kHz), for comparison
//
//   build/bench/bench_file_transcription --benchmark_min_time=1x

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "file_test_support.hpp"
#include "runner.hpp"
#include "voxmerin/model_runner/file_segmentation.hpp"
#include "voxmerin/model_runner/pcm.hpp"

namespace voxmerin::file_transcription {
namespace {

using model_runner::testing::Runner;
using model_runner::testing::tone_model;

constexpr int kSeconds = 600;

// The media: a 10-minute WAV and, for the in-process figure, its decoded PCM.
struct Media {
  voxmerin::testing::TempFolder folder{"voxmerin-file-bench"};
  fs::path wav = folder / "ten minutes.wav";
  fs::path pcm = folder / "audio.pcm";
  Media() {
    std::vector<float> words = voxmerin::testing::privet_mir();
    voxmerin::testing::append_silence(words, 0.6);
    voxmerin::testing::write_wav((folder / "words.wav").string(), words, 16000);
    run_ffmpeg({"-stream_loop", "-1", "-i", (folder / "words.wav").string(), "-t", std::to_string(kSeconds), "-c:a",
                "pcm_s16le", wav.string()});
    run_ffmpeg({"-i", wav.string(), "-f", "f32le", "-acodec", "pcm_f32le", "-ac", "1", "-ar", "16000", pcm.string()});
  }
};

Media& media() {
  static Media m;
  return m;
}

// The speech library's work on the file, in-process: detection over the PCM
// file, then the chunks the job plans, one at a time.
double library_ms() {
  auto vad = voxmerin::create_silero_vad(tone_model());
  auto recognizer = voxmerin::create_offline_recognizer(tone_model());
  if (!vad || !recognizer) std::abort();
  const auto total = *model_runner::pcm_sample_count(media().pcm);
  const auto begin = std::chrono::steady_clock::now();
  auto ranges = voxmerin::detect_speech_ranges(vad->get(), media().pcm.string(), total);
  if (!ranges) std::abort();
  auto planned = model_runner::plan_speech_ranges(*ranges, total);
  for (const auto& chunk : model_runner::plan_recognition_chunks(planned, total)) {
    auto samples = model_runner::read_pcm_range(media().pcm, chunk.start_sample, chunk.end_sample);
    if (!samples || !voxmerin::recognize_samples(recognizer->get(), *samples)) std::abort();
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

pid_t only_child() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) return pid;
  }
  return -1;
}

// A line of /proc/<pid>/status ("VmRSS", "VmHWM") in MiB.
double status_mb(pid_t pid, std::string_view key) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
  }
  return -1;
}
// Resets the resident high-water mark to the current size, which it answers.
double reset_peak(pid_t pid) {
  std::ofstream(fs::path("/proc") / std::to_string(pid) / "clear_refs") << "5";
  return status_mb(pid, "VmRSS");
}

void BM_FileJob10min(benchmark::State& state) {
  const fs::path wav = media().wav;
  const double library = library_ms();
  RunnerFolder folder(Runner::real);
  WorkerFixture runner(folder);
  if (!runner.ready_count_reaches(1)) std::abort();
  voxmerin::testing::TempFolder data{"voxmerin-file-bench-data"}, temp{"voxmerin-file-bench-temp"};
  double job_ms = 0, own_peak = 0, runner_peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    DesktopDataStore store(data.path() / "desktop-data.json", default_desktop_data_file(20240131), test_store_io());
    (void)desktop_data_store_add_file_items(store, {new_file_item("file-1", wav)});
    auto claim = desktop_data_store_start_next_file_item(store);
    voxmerin::testing::FakeCoreServices core;
    FileJobContext context{store, *runner.worker, core, std::make_shared<SharedShutdownDeadlines>(), {}, temp.path()};
    const CancelToken cancel;
    const pid_t child = only_child();
    const double own_before = reset_peak(::getpid()), runner_before = reset_peak(child);
    state.ResumeTiming();
    const auto begin = std::chrono::steady_clock::now();
    if (transcribe_file_task(context, **claim, cancel) != FileJobResult::completed) std::abort();
    job_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    state.PauseTiming();
    own_peak = std::max(own_peak, status_mb(::getpid(), "VmHWM") - own_before);
    runner_peak = std::max(runner_peak, status_mb(child, "VmHWM") - runner_before);
    state.ResumeTiming();
  }
  job_ms /= static_cast<double>(state.iterations());
  state.counters["library_ms"] = library;
  state.counters["outside_share"] = 1.0 - library / job_ms;
  state.counters["peak_growth_mb"] = own_peak;
  state.counters["runner_peak_growth_mb"] = runner_peak;
  state.counters["decoded_mb"] = kSeconds * 16000.0 * 4 / (1024 * 1024);
}
BENCHMARK(BM_FileJob10min)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace voxmerin::file_transcription
