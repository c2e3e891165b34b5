// Reading the caret context, the whole way a dictation pays for it: start of
// the helper process, its AT-SPI queries to a focused GTK text view (in the
// test window of the caret-context tests), the answer, the exit. Run under
// the test harness (an X display and the accessibility bus). The counters
// are the median and the 99th percentile of the single reads.
//
// The helper is the small stand-in program of the tests; set
// VOXMERIN_BENCH_TEXT_CONTEXT_HELPER to another program that takes
// --voxmerin-text-context-helper (the desktop program) to measure that one:
// a program that links the web view pays for its libraries' start-up.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "voxmerin/text_context/helper_text_context_provider.hpp"
#include "text_window_client.hpp"

namespace {

using namespace voxmerin;
using namespace voxmerin::text_context;

void BM_ReadTextContext(benchmark::State& state) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    state.SkipWithError("DISPLAY or DBUS_SESSION_BUS_ADDRESS is not set: run under scripts/harness");
    return;
  }
  voxmerin::testing::LineChild window;
  if (!text_window::start_text_window(window) || window.command("view 6 6 Привет мир") != "ok") {
    state.SkipWithError("the test window did not come up");
    return;
  }
  const char* helper = std::getenv("VOXMERIN_BENCH_TEXT_CONTEXT_HELPER");
  HelperTextContextProvider provider(TextContextHelperCommand{helper ? helper : VOXMERIN_TEXT_CONTEXT_HELPER});
  const TextContext expected{"вет", " ми"};
  if (!text_window::wait_until_read(provider, expected)) {
    state.SkipWithError("the window never showed on the accessibility bus");
    return;
  }

  std::vector<double> millis;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const TextContextRead read = provider.read_text_context();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(took.count() / 1000.0);
    millis.push_back(took.count());
    if (read.context != expected) state.SkipWithError("a read gave another context");
  }
  std::sort(millis.begin(), millis.end());
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["p99_ms"] = millis[millis.size() * 99 / 100];
  state.counters["max_ms"] = millis.back();
}
BENCHMARK(BM_ReadTextContext)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(300);

}  // namespace
