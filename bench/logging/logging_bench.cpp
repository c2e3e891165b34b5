// Appending 100,000 records to the application log, each a line of about
// 250 bytes with two fields, written straight to the file (no buffering) as
// the program does. Reports records per second and the 50th and 99th
// percentile and the worst time of a single append.
//
//   build/bench/bench_logging

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "voxmerin/diagnostics/app_log.hpp"

namespace {

constexpr std::size_t kRecords = 100'000;

void BM_AppLogAppend(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / ("voxmerin-bench-logging-" + std::to_string(::getpid()));
  std::vector<double> micros(kRecords);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    auto log =
        voxmerin::open_app_log(folder / "logs", folder / "fallback", {"0f8e1c52-6a4b-4c1e-9d3f-2b7a5e8c9d10", "0.1.0"});
    const std::uint64_t start_ms = *voxmerin::unix_time_ms_now();
    state.ResumeTiming();
    for (std::size_t i = 0; i < kRecords; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = voxmerin::write_app_log_record(
          log, start_ms + i / 1000, voxmerin::AppLogLevel::info, "recording_job_completed",
          "route=dictation; words=12; text_delivery=clipboard; model runner answered in time",
          voxmerin::LogFields{{"job_id", static_cast<std::uint64_t>(i)}, {"duration_ms", 1834}});
      const auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(r);
      micros[i] = std::chrono::duration<double, std::micro>(t1 - t0).count();
    }
  }
  std::filesystem::remove_all(folder);
  std::sort(micros.begin(), micros.end());
  state.counters["records_per_second"] = benchmark::Counter(
      static_cast<double>(kRecords) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = micros[kRecords / 2];
  state.counters["p99_us"] = micros[kRecords * 99 / 100];
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_AppLogAppend)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
