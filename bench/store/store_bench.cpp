// Load and save of a large data file: 100 history items of 400 characters,
// 10,000 daily word counts, 50 voice commands, the default rules, a
// protected AI key.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "voxmerin/desktop_data/history.hpp"
#include "voxmerin/desktop_data/store.hpp"

namespace voxmerin {
namespace {

struct Fixture {
  std::filesystem::path folder;
  DesktopDataIo io;
  DesktopDataFile file;

  Fixture() {
    folder = std::filesystem::temp_directory_path() / ("voxmerin-bench-store-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    io.protector = make_sodium_user_data_protector(folder / "keys");
    file = default_desktop_data_file(20240131);
    file.commands.ai.apiKey = "sk-0123456789abcdef0123456789abcdef";
    for (int i = 0; i < 100; ++i) {
      file.history.items.push_back(HistoryItem{"dictation-1706695200000-" + std::to_string(i),
                                               std::string(200, 'a') + " Привет, мир " + std::string(180, 'b'),
                                               "1706695200000"});
    }
    // 10,000 consecutive days back from 31 January 2024.
    std::chrono::sys_days day = std::chrono::sys_days(std::chrono::year(2024) / 1 / 31);
    for (std::uint64_t d = 0; d < 10000; ++d, day -= std::chrono::days(1)) {
      const std::chrono::year_month_day ymd(day);
      const std::uint64_t number = static_cast<std::uint64_t>(static_cast<int>(ymd.year())) * 10000 +
                                   static_cast<unsigned>(ymd.month()) * 100 + static_cast<unsigned>(ymd.day());
      file.dailyWordCounts[daily_word_count_key(number)] = d;
    }
    for (int i = 0; i < 50; ++i) {
      file.commands.items.push_back(
          VoiceCommand{"command-" + std::to_string(i), true, CommandKind::Keys, "открой окно", "enter", "", {}});
    }
  }
  ~Fixture() { std::filesystem::remove_all(folder); }
  std::filesystem::path path() const { return folder / "desktop-data.json"; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Save(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto r = write_desktop_data_atomically(f.path(), f.file, f.io);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(f.path())));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  Fixture& f = fixture();
  (void)write_desktop_data_atomically(f.path(), f.file, f.io);
  for (auto _ : state) {
    auto r = read_desktop_data_with_recovery(f.path(), f.io);
    if (!r || r->recovery) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(f.path())));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

// One store transaction (copy, change, save) on the same document.
void BM_Transaction(benchmark::State& state) {
  Fixture& f = fixture();
  DesktopDataStore store(f.path(), f.file, f.io);
  for (auto _ : state) {
    auto r = store.transact([](DesktopDataFile& d) { return ++d.overview.totalWords; });
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}
BENCHMARK(BM_Transaction)->Unit(benchmark::kMillisecond);

// Wall and thread CPU time summed over the scopes of its Lap objects.
struct Stopwatch {
  double wall_s = 0;
  double cpu_s = 0;

  static double cpu_now() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  struct Lap {
    Stopwatch& w;
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = cpu_now();
    ~Lap() {
      w.wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
      w.cpu_s += cpu_now() - cpu;
    }
  };
};

// A plain save and a transaction in turns on the same document, so that both
// meet the same load of the (shared) machine and the same disk: their times
// per operation and the ratio transaction / save, on the wall clock (fsync
// included) and on the thread's CPU time.
void BM_TransactionVsSave(benchmark::State& state) {
  Fixture& f = fixture();
  DesktopDataStore store(f.path(), f.file, f.io);
  Stopwatch save, transaction;
  for (auto _ : state) {
    {
      Stopwatch::Lap lap{save};
      auto r = write_desktop_data_atomically(f.path(), f.file, f.io);
      if (!r) state.SkipWithError(r.error().message.c_str());
    }
    {
      Stopwatch::Lap lap{transaction};
      auto r = store.transact([](DesktopDataFile& d) { return ++d.overview.totalWords; });
      if (!r) state.SkipWithError(r.error().message.c_str());
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["save_ms"] = save.wall_s * 1e3 / n;
  state.counters["transaction_ms"] = transaction.wall_s * 1e3 / n;
  state.counters["save_cpu_ms"] = save.cpu_s * 1e3 / n;
  state.counters["transaction_cpu_ms"] = transaction.cpu_s * 1e3 / n;
  state.counters["ratio_transaction_vs_save"] = transaction.wall_s / save.wall_s;
  state.counters["cpu_ratio_transaction_vs_save"] = transaction.cpu_s / save.cpu_s;
}
BENCHMARK(BM_TransactionVsSave)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voxmerin
