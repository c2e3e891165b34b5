// The desktop program started for real on the harness's display
// (scripts/harness/start, then source its env file):
//   build/bench/bench_desktop
// StartUntilTrayReady: from the process start until its tray item has
// registered on the session bus and its menu can be read (goal 1.5 s).
// IdleResidentMemory: the resident memory of the native process once the
// start-up is over and it idles (goal 60 MB); the web processes are counted
// apart.
#include <benchmark/benchmark.h>

#include <sstream>

#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/status_notifier.hpp"

namespace voxmerin::testing {
namespace {

bool have_harness(benchmark::State& state) {
  if (std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
  state.SkipWithError("DISPLAY or DBUS_SESSION_BUS_ADDRESS is not set: start the harness");
  return false;
}

// One "<key>: <n> kB" value of a /proc file, in megabytes (0 when absent).
double proc_mb(pid_t pid, const char* file, std::string_view key) {
  std::istringstream in(read_text_file("/proc/" + std::to_string(pid) + "/" + file));
  std::string line;
  double total = 0;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      total += std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
  }
  return total;
}
double resident_mb(pid_t pid) { return proc_mb(pid, "status", "VmRSS"); }

void StartUntilTrayReady(benchmark::State& state) {
  if (!have_harness(state)) return;
  for (auto _ : state) {
    FakeWatcher watcher;
    DesktopSandbox sandbox;
    const auto started = std::chrono::steady_clock::now();
    DesktopProcess app(sandbox, {"--hidden"});
    bool ready = watcher.wait_for_item(std::chrono::seconds(30));
    while (ready && read_tray_menu(watcher).size() < 9) FakeWatcher::pump();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (!ready) {
      state.SkipWithError("the tray never registered");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    app.terminate();
    (void)app.wait_exit(std::chrono::seconds(10));
  }
}
BENCHMARK(StartUntilTrayReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void IdleResidentMemory(benchmark::State& state) {
  if (!have_harness(state)) return;
  for (auto _ : state) {
    DesktopSandbox sandbox;
    DesktopProcess app(sandbox, {"--hidden"});
    if (!app.wait_for_event("app_ready")) {
      state.SkipWithError("the program did not become ready");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.counters["native_rss_mb"] = resident_mb(app.pid());
    // Most of the resident set is the shared libraries (WebKit, Mesa).
    state.counters["native_private_mb"] = proc_mb(app.pid(), "smaps_rollup", "Private_Clean") +
                                          proc_mb(app.pid(), "smaps_rollup", "Private_Dirty");
    state.counters["native_pss_mb"] = proc_mb(app.pid(), "smaps_rollup", "Pss");
    double web = 0;
    for (pid_t child : app.children()) web += resident_mb(child);
    state.counters["web_processes_rss_mb"] = web;
    app.terminate();
    (void)app.wait_exit(std::chrono::seconds(10));
  }
}
BENCHMARK(IdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voxmerin::testing
