// Release of the hotkey to the text in the focused window for a 5 s
// dictation of the real program under the harness (tone model, XTest hotkey,
// sound into "voxmic", paste into the GTK test window), minus the
// recognition itself (the job's recognition_duration_ms: the model runner's
// request, which is the speech library's decode plus its pipe). Counters:
// median and p99 of the remainder, and of the whole, in milliseconds. Run
// with smart insertion (the default: the caret context is read by the
// helper program the desktop program keeps) and without it.
// VOXMERIN_BENCH_DICTATION_TIMELINE=1 prints the log records of the run.
//
//   . harness/env && build/bench/bench_dictation --benchmark_repetitions=1

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "dictation_rig.hpp"

namespace {

using namespace voxmerin;
using namespace voxmerin::testing;
using namespace std::chrono_literals;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// state.range(0): 1 with smart insertion (the caret context read through the
// helper process, the default), 0 without.
void BM_ReleaseToTextMinusDecode(benchmark::State& state) {
  for (const char* name : {"DISPLAY", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (!std::getenv(name)) {
      state.SkipWithError("needs the harness (DISPLAY, PULSE_SERVER, DBUS_SESSION_BUS_ADDRESS)");
      return;
    }
  }
  DictationRig::Setup setup;
  setup.settings = {{"smartInsertion", json::Value(state.range(0) != 0)}};
  DictationRig rig(setup);
  if (!rig.ready()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  // 0.2 s + 8 words of 0.6 s: a 5 s dictation, "да нет привет мир тест да нет".
  const std::vector<double> words = {kToneDa, kToneNet, kTonePri, kToneVet, kToneMir, kToneTest, kToneDa, kToneNet};
  const std::string expected = "Да нет привет мир тест да нет. ";
  const std::size_t characters = 31;  // code points of `expected`
  std::vector<double> whole, remainder;
  for (auto _ : state) {
    state.PauseTiming();
    (void)rig.window.command("set ");
    state.ResumeTiming();
    const auto spoken = rig.speak(words);
    const std::string text = rig.window.wait_for_characters(characters, 30s);
    const auto arrived = std::chrono::steady_clock::now();
    auto completed = rig.wait_completed(spoken);
    if (text != expected || !completed) {
      state.SkipWithError(("unexpected text: " + text).c_str());
      return;
    }
    const double total_ms = std::chrono::duration<double, std::milli>(arrived - spoken.released).count();
    const double decode_ms = std::stod(log_field(*completed, "recognition_duration_ms"));
    whole.push_back(total_ms);
    remainder.push_back(total_ms - decode_ms);
    std::this_thread::sleep_for(700ms);  // the clipboard comes back before the next round
  }
  // Where the time of the last round went: the log records from the release on.
  if (std::getenv("VOXMERIN_BENCH_DICTATION_TIMELINE")) {
    for (const auto& r : rig.app->log_records()) std::fprintf(stderr, "%s\n", compact_json(r).c_str());
  }
  if (remainder.empty()) return;
  state.counters["minus_decode_median_ms"] = percentile(remainder, 0.5);
  state.counters["minus_decode_p99_ms"] = percentile(remainder, 0.99);
  state.counters["whole_median_ms"] = percentile(whole, 0.5);
  state.counters["whole_p99_ms"] = percentile(whole, 0.99);
}
BENCHMARK(BM_ReleaseToTextMinusDecode)->Arg(1)->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
