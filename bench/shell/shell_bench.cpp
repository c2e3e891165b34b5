// Command round trips (page -> native -> page) and window creation, on the
// harness's X display (scripts/harness/start, then source its env file).
//   build/bench/bench_shell
// Each invoke benchmark iteration is a batch of sequential calls made by the
// page. The page's clock is coarse (whole milliseconds), so single round trips
// are timed natively: the time between the arrival of one call and the next
// is one full cycle (reply to the page, the page's next call). The counters
// give their median and 99th percentile; the iteration time is the batch's.
#include "shell_fixture.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <sstream>

namespace voxmerin::testing {
namespace {

bool have_display(benchmark::State& state) {
  if (std::getenv("DISPLAY") != nullptr) return true;
  state.SkipWithError("DISPLAY is not set: start the harness");
  return false;
}

// Written on the shell's IPC thread only, read between batches.
std::vector<std::chrono::steady_clock::time_point>& arrivals() {
  static std::vector<std::chrono::steady_clock::time_point> list;
  return list;
}

Shell& bench_shell() {
  static std::unique_ptr<Shell> shell = [] {
    AppContext context = desktop_app_context(voxmerin_shell_test_asset_table);
    context.windows.clear();
    auto created = Shell::create(context);
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().c_str());
      std::exit(1);
    }
    auto s = std::move(created.value());
    s->set_invoke_handler([](Invocation& call) {
      if (call.command != "echo") return false;
      arrivals().push_back(std::chrono::steady_clock::now());
      call.responder.resolve(std::move(call.args_json));
      return true;
    });
    return s;
  }();
  return *shell;
}

bool wait_started(Shell& shell, const std::string& label) {
  return pump_until([&] {
    auto r = run_in_page(shell.web_view(label), "return document.readyState === 'complete' && !!window.testBridge",
                         std::chrono::seconds(5));
    return r && *r == "true";
  });
}

void ensure_window(Shell& shell) {
  if (shell.has_window("main")) return;
  WindowConfig config;
  config.label = "main";
  config.visible = true;
  if (!shell.create_window(config) || !wait_started(shell, "main")) {
    std::fprintf(stderr, "the bench window did not start\n");
    std::exit(1);
  }
}

std::vector<double> parse_numbers(const std::string& json) {
  std::vector<double> out;
  std::string text = json;
  std::replace(text.begin(), text.end(), ',', ' ');
  std::replace(text.begin(), text.end(), '[', ' ');
  std::replace(text.begin(), text.end(), ']', ' ');
  std::istringstream in(text);
  double d;
  while (in >> d) out.push_back(d);
  return out;
}

void invoke_round_trip(benchmark::State& state, const std::string& payload_expr, int batch) {
  if (!have_display(state)) return;
  Shell& shell = bench_shell();
  ensure_window(shell);
  const std::string script = "const payload = " + payload_expr + "; const t0 = performance.now();" +
                             "for (let i = 0; i < " + std::to_string(batch) +
                             "; ++i) await testBridge.invoke('echo', payload); return [performance.now() - t0];";
  run_in_page(shell.web_view("main"), script);  // warm up
  std::vector<double> samples;
  for (auto _ : state) {
    arrivals().clear();
    const auto t0 = std::chrono::steady_clock::now();
    auto result = run_in_page(shell.web_view("main"), script, std::chrono::minutes(5));
    const auto t1 = std::chrono::steady_clock::now();
    if (!result || arrivals().size() != static_cast<size_t>(batch)) {
      state.SkipWithError("the page did not answer");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    for (size_t i = 1; i < arrivals().size(); ++i) {
      samples.push_back(std::chrono::duration<double, std::micro>(arrivals()[i] - arrivals()[i - 1]).count());
    }
  }
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return;
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}

void BM_InvokeSmall(benchmark::State& state) { invoke_round_trip(state, "{id: 'x', generation: 7}", 200); }
BENCHMARK(BM_InvokeSmall)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

// The bridge's own floor: a message the shell answers on the main thread.
void BM_BridgeFloor(benchmark::State& state) {
  if (!have_display(state)) return;
  Shell& shell = bench_shell();
  ensure_window(shell);
  const std::string script =
      "const h = window.webkit.messageHandlers.voxmerin; const t0 = performance.now();"
      "for (let i = 0; i < 200; ++i) await h.postMessage({kind: 'unlisten', event: 'x', id: 0});"
      "return [performance.now() - t0];";
  for (auto _ : state) {
    auto result = run_in_page(shell.web_view("main"), script);
    state.SetIterationTime(parse_numbers(result.value_or("[0]")).at(0) / 1000.0 / 200.0);
  }
}
BENCHMARK(BM_BridgeFloor)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

void BM_Invoke1MiB(benchmark::State& state) { invoke_round_trip(state, "{text: 'x'.repeat(1024 * 1024)}", 20); }
BENCHMARK(BM_Invoke1MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// From create_window to a page whose scripts have run.
void BM_WindowCreation(benchmark::State& state) {
  if (!have_display(state)) return;
  Shell& shell = bench_shell();
  int n = 0;
  for (auto _ : state) {
    const std::string label = "bench-" + std::to_string(n++);
    WindowConfig config;
    config.label = label;
    config.visible = true;
    const auto t0 = std::chrono::steady_clock::now();
    if (!shell.create_window(config)) {
      state.SkipWithError("create_window failed");
      return;
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (!wait_started(shell, label)) {
      state.SkipWithError("the page did not start");
      return;
    }
    const auto t2 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    state.counters["create_call_ms"] += std::chrono::duration<double, std::milli>(t1 - t0).count();
    (void)shell.close(label);
    pump_until([&] { return !shell.has_window(label); });
  }
  state.counters["create_call_ms"] /= static_cast<double>(n);
}
BENCHMARK(BM_WindowCreation)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voxmerin::testing
