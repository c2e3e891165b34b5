// Release of the hotkey to the text in the focused window for a 5 s
// dictation of the real program under the harness (tone model, XTest hotkey,
// sound into "voxmic", paste into the GTK test window), minus the
// recognition itself (the job's recognition_duration_ms: the model runner's
// request, which is the speech library's decode plus its pipe). Counters:
// median, p95 and p99 of the remainder, and of the whole, in milliseconds;
// the caret-context reads that fell back (time-out or unavailable); the
// rounds left out because the window did not get the expected text
// (misheard) or no dictation finished (lost); the 1-minute load average of
// the machine at the start and the end of the run. The window's text is
// readable through AT-SPI, so that smart insertion has a context to read.
// Run with smart insertion (the default: the caret context is read by the
// helper program the desktop program keeps) and without it, at rest and on a
// busy machine: the program, its children and the window pinned to two CPUs
// with twice as many busy loops there (testing::CpuLoad).
// VOXMERIN_BENCH_DICTATION_TIMELINE=1 prints the log records of the run.
// Each run also prints where the time went: the median and p95 of the time
// from the release of the hotkey to the first log record of each event of a
// round, and to the text in the window. VOXMERIN_BENCH_DICTATION_ROUNDS sets the
// rounds of each run (60 unless told).
//
//   . harness/env && build/bench/bench_dictation --benchmark_repetitions=1

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "dictation_rig.hpp"
#include "voxmerin/testing/cpu_load.hpp"

namespace {

using namespace voxmerin;
using namespace voxmerin::testing;
using namespace std::chrono_literals;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Where the time went: the log records of the run, when asked for.
void print_timeline(DictationRig& rig) {
  if (!std::getenv("VOXMERIN_BENCH_DICTATION_TIMELINE")) return;
  for (const auto& r : rig.app->log_records()) std::fprintf(stderr, "%s\n", compact_json(r).c_str());
}

// Where the time of the rounds went: for each log record (its first one in
// a round) the time from the release of the hotkey, and the arrival of the
// text in the window, on the bench's clock; printed in the order of their
// medians.
class Steps {
 public:
  void add_round(DictationRig& rig, std::chrono::steady_clock::time_point released,
                 std::chrono::steady_clock::time_point arrived) {
    const long long from = wall_ms(released), to = wall_ms(arrived);
    std::map<std::string, bool> seen;
    for (const auto& r : rig.app->log_records()) {
      const long long t = static_cast<long long>(r.find("timestamp_ms")->as_u64());
      if (t < from || t > to) continue;
      const std::string event = r.find("event")->as_string();
      if (seen[event]) continue;
      seen[event] = true;
      since_release_[event].push_back(static_cast<double>(t - from));
    }
    since_release_["(text in the window)"].push_back(static_cast<double>(to - from));
  }
  void print(const std::string& run) const {
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [event, values] : since_release_) order.emplace_back(percentile(values, 0.5), event);
    std::sort(order.begin(), order.end());
    std::fprintf(stderr, "%s: ms from the release to the first record of each event (median, p95, rounds)\n",
                 run.c_str());
    for (const auto& [median, event] : order) {
      const auto& values = since_release_.at(event);
      std::fprintf(stderr, "  %7.1f %7.1f %4zu  %s\n", median, percentile(values, 0.95), values.size(), event.c_str());
    }
  }

 private:
  static long long wall_ms(std::chrono::steady_clock::time_point t) {
    const auto wall = std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - t);
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  }
  std::map<std::string, std::vector<double>> since_release_;
};

int rounds() {
  const char* text = std::getenv("VOXMERIN_BENCH_DICTATION_ROUNDS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 60;
}

double load_average() {
  double one_minute = 0;
  std::ifstream("/proc/loadavg") >> one_minute;
  return one_minute;
}

// While it lives, this process (and what it starts) runs on two CPUs only.
class PinnedToTwoCpus {
 public:
  PinnedToTwoCpus() {
    CPU_ZERO(&before_);
    saved_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0;
    cpus_ = saved_ ? pin_to_two_cpus() : 0;
  }
  ~PinnedToTwoCpus() {
    if (saved_) (void)::sched_setaffinity(0, sizeof before_, &before_);
  }
  PinnedToTwoCpus(const PinnedToTwoCpus&) = delete;
  PinnedToTwoCpus& operator=(const PinnedToTwoCpus&) = delete;
  int cpus() const { return cpus_; }

 private:
  cpu_set_t before_;
  bool saved_ = false;
  int cpus_ = 0;
};

// state.range(0): 1 with smart insertion (the caret context read through the
// helper process, the default), 0 without. state.range(1): 1 on a busy
// machine, 0 at rest.
void BM_ReleaseToTextMinusDecode(benchmark::State& state) {
  for (const char* name : {"DISPLAY", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (!std::getenv(name)) {
      state.SkipWithError("needs the harness (DISPLAY, PULSE_SERVER, DBUS_SESSION_BUS_ADDRESS)");
      return;
    }
  }
  std::optional<PinnedToTwoCpus> pinned;
  if (state.range(1) != 0 && pinned.emplace().cpus() == 0) {
    state.SkipWithError("could not pin to two CPUs");
    return;
  }
  DictationRig::Setup setup;
  setup.settings = {{"smartInsertion", json::Value(state.range(0) != 0)}};
  setup.accessible_window = true;  // a caret context to read, as in an ordinary application
  DictationRig rig(setup);
  if (!rig.ready()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  std::optional<CpuLoad> load;
  if (pinned && !load.emplace().error().empty()) {
    state.SkipWithError(load->error().c_str());
    return;
  }
  const double load_at_start = load_average();
  // 0.2 s + 8 words of 0.6 s: a 5 s dictation, "да нет привет мир тест да нет".
  const std::vector<double> words = {kToneDa, kToneNet, kTonePri, kToneVet, kToneMir, kToneTest, kToneDa, kToneNet};
  const std::string expected = "Да нет привет мир тест да нет. ";
  const std::size_t characters = 31;  // code points of `expected`
  std::vector<double> whole, remainder;
  Steps steps;
  int misheard = 0, lost = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)rig.window.command("set ");
    state.ResumeTiming();
    const auto spoken = rig.speak(words);
    const std::string text = rig.window.wait_for_characters(characters, 30s);
    const auto arrived = std::chrono::steady_clock::now();
    auto completed = rig.wait_completed(spoken);
    // A round without the expected text is counted and left out of the
    // times (the wait ran to its limit).
    if (!completed) {
      ++lost;
      std::fprintf(stderr, "%s; the window holds «%s»\n",
                   spoken.capturing ? "no finished dictation" : "the recording did not start", text.c_str());
      continue;
    }
    if (text != expected) {
      ++misheard;
      std::fprintf(stderr, "unexpected text «%s»: %s\n", text.c_str(), compact_json(*completed).c_str());
      continue;
    }
    const double total_ms = std::chrono::duration<double, std::milli>(arrived - spoken.released).count();
    if (std::getenv("VOXMERIN_BENCH_DICTATION_TIMELINE")) {
      // The round's ends on the clock of the log records.
      const auto wall = [&](std::chrono::steady_clock::time_point t) {
        const auto now = std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - t);
        return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
      };
      std::fprintf(stderr, "{\"event\":\"bench_round\",\"released_ms\":%lld,\"arrived_ms\":%lld}\n",
                   static_cast<long long>(wall(spoken.released)), static_cast<long long>(wall(arrived)));
    }
    steps.add_round(rig, spoken.released, arrived);
    const double decode_ms = std::stod(log_field(*completed, "recognition_duration_ms"));
    whole.push_back(total_ms);
    remainder.push_back(total_ms - decode_ms);
    std::this_thread::sleep_for(700ms);  // the clipboard comes back before the next round
  }
  print_timeline(rig);
  const std::string run = "smart=" + std::to_string(state.range(0)) + " busy=" + std::to_string(state.range(1));
  steps.print(run);
  if (remainder.empty()) return;
  state.counters["minus_decode_median_ms"] = percentile(remainder, 0.5);
  state.counters["minus_decode_p95_ms"] = percentile(remainder, 0.95);
  state.counters["minus_decode_p99_ms"] = percentile(remainder, 0.99);
  state.counters["whole_median_ms"] = percentile(whole, 0.5);
  state.counters["whole_p95_ms"] = percentile(whole, 0.95);
  state.counters["misheard"] = misheard;
  state.counters["lost"] = lost;
  state.counters["context_fallbacks"] = static_cast<double>(rig.app->records_of("text_context_fallback").size());
  state.counters["loadavg_start"] = load_at_start;
  state.counters["loadavg_end"] = load_average();
}
BENCHMARK(BM_ReleaseToTextMinusDecode)
    ->ArgNames({"smart", "busy"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Iterations(rounds())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
