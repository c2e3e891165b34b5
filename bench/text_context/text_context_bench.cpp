// Reading the caret context the way a dictation pays for it: one read from
// the program's provider, whose helper program (started once and kept)
// asks the accessibility bus about a focused GTK text view (the test window
// of the caret-context tests). Run under the test harness (an X display and
// the accessibility bus):
//
//   . harness/env && build/bench/bench_text_context
//
// - BM_ReadFromTheKeptHelper: reads from the warm helper at rest.
// - BM_ReadFromTheDesktopProgramInHelperMode: the peer, what a read cost
//   when every read started the desktop program in helper mode (given 5 s).
// - BM_ReadUnderLoad: 100 reads with this process, the window and the helper
//   pinned to two CPUs beside four busy loops (testing::CpuLoad); counts the
//   reads that hit the program's 300 ms time-out. Runs last: the pinning
//   stays with the process.
//
// Counters: median, 99th percentile and maximum of the single reads in
// milliseconds; misses (another answer than the window's text), time-outs,
// and the reads that took 300 ms or more.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "text_window_client.hpp"
#include "voxmerin/testing/cpu_load.hpp"
#include "voxmerin/text_context/helper_text_context_provider.hpp"

namespace {

using namespace voxmerin;
using namespace voxmerin::text_context;

void read_repeatedly(benchmark::State& state, TextContextHelperCommand command,
                     std::chrono::milliseconds timeout = HelperTextContextProvider::kDefaultTimeout) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    state.SkipWithError("DISPLAY or DBUS_SESSION_BUS_ADDRESS is not set: run under scripts/harness");
    return;
  }
  voxmerin::testing::LineChild window;
  if (!text_window::start_text_window(window) || window.command("view 6 6 Привет мир") != "ok") {
    state.SkipWithError("the test window did not come up");
    return;
  }
  HelperTextContextProvider provider(std::move(command), timeout);
  (void)provider.start();
  const TextContext expected{"вет", " ми"};
  if (!text_window::wait_until_read(provider, expected)) {
    state.SkipWithError("the window never showed on the accessibility bus");
    return;
  }

  std::vector<double> millis;
  int misses = 0;
  int timeouts = 0;
  int over_limit = 0;  // longer than the program's 300 ms
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const TextContextRead read = provider.read_text_context();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(took.count() / 1000.0);
    millis.push_back(took.count());
    if (read.context != expected) ++misses;
    if (read.issue && read.issue->kind == TextContextIssueKind::Timeout) ++timeouts;
    if (took >= HelperTextContextProvider::kDefaultTimeout) ++over_limit;
  }
  std::sort(millis.begin(), millis.end());
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["p99_ms"] = millis[millis.size() * 99 / 100];
  state.counters["max_ms"] = millis.back();
  state.counters["misses"] = misses;
  state.counters["timeouts"] = timeouts;
  state.counters["over_300ms"] = over_limit;
}

void BM_ReadFromTheKeptHelper(benchmark::State& state) {
  read_repeatedly(state, TextContextHelperCommand{VOXMERIN_TEXT_CONTEXT_HELPER});
}
BENCHMARK(BM_ReadFromTheKeptHelper)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(300);

void BM_ReadFromTheDesktopProgramInHelperMode(benchmark::State& state) {
  // Given 5 s, to see how long it takes (over_300ms: the reads the program
  // would have given up).
  read_repeatedly(state, TextContextHelperCommand{VOXMERIN_DESKTOP_PROGRAM, {std::string(kTextContextHelperFlag)}},
                  std::chrono::seconds(5));
}
BENCHMARK(BM_ReadFromTheDesktopProgramInHelperMode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

void BM_ReadUnderLoad(benchmark::State& state) {
  const int cpus = voxmerin::testing::pin_to_two_cpus();
  voxmerin::testing::CpuLoad load;
  if (cpus == 0 || !load.error().empty()) {
    state.SkipWithError(("no load: " + load.error()).c_str());
    return;
  }
  state.counters["cpus"] = cpus;
  state.counters["busy_loops"] = static_cast<double>(load.loops());
  read_repeatedly(state, TextContextHelperCommand{VOXMERIN_TEXT_CONTEXT_HELPER});
}
BENCHMARK(BM_ReadUnderLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

}  // namespace
