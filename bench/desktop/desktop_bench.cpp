// The desktop program started for real on the harness's display
// (scripts/harness/start, then source its env file):
//   build/bench/bench_desktop
// StartUntilTrayReady: from the process start until its tray item has
// registered on the session bus and its menu can be read (goal 1.5 s).
// IdleResidentMemory: the resident memory of the native process once the
// start-up is over and it idles (goal 60 MB); the web processes are counted
// apart.
// WidgetShowLatency: from the click on the tray's "Начать запись" (over
// D-Bus, as a panel sends it) until the widget's window is viewable on the X
// server. After the timed rounds, one recording of 5 s gives
// levels_per_second (the level messages the widget's page received through
// its channel, from the event transcript), cpu_percent (the share of one
// core the program and its web processes used meanwhile) and of that
// web_cpu_percent, the web processes' share (the widget's drawing; goal 10).
// MemoryAgainstMinimalWebKit: the program idling with its main window shown
// and bench/minimal_webkit (one window, one web view, one short page), side
// by side: the resident and proportional sets of each one's native and
// WebKit processes and their ratios, native_rss_ratio the native processes'
// alone (goal 1.15; the model runner is counted apart), and the largest
// mappings of both native processes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/line_child.hpp"
#include "voxmerin/testing/status_notifier.hpp"

// After the rest: Xlib's macros (None, Bool, Status) would clash with them.
#include "../../tests/desktop/x11_windows.hpp"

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

std::string command_name(pid_t pid) {
  std::string name = read_text_file("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

bool is_web_process(pid_t pid) { return command_name(pid).starts_with("WebKit"); }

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
    state.counters["native_private_mb"] =
        proc_mb(app.pid(), "smaps_rollup", "Private_Clean") + proc_mb(app.pid(), "smaps_rollup", "Private_Dirty");
    state.counters["native_pss_mb"] = proc_mb(app.pid(), "smaps_rollup", "Pss");
    double web = 0;
    for (pid_t child : app.children()) web += resident_mb(child);
    state.counters["web_processes_rss_mb"] = web;
    app.terminate();
    (void)app.wait_exit(std::chrono::seconds(10));
  }
}
BENCHMARK(IdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The CPU time of a process so far, in seconds (user + system).
double cpu_seconds(pid_t pid) {
  const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The widget page's level messages so far (channel messages to a widget window).
std::size_t widget_level_messages(const std::filesystem::path& transcript) {
  std::size_t count = 0;
  for (auto& line : read_json_lines(transcript)) {
    const json::Value* window = line.find("window");
    if (line.find("channel") && line.find("message") && window && window->as_string().starts_with("widget")) ++count;
  }
  return count;
}

void WidgetShowLatency(benchmark::State& state) {
  if (!have_harness(state)) return;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    state.SkipWithError("no X display");
    return;
  }
  FakeWatcher watcher;
  DesktopSandbox sandbox;
  const auto transcript = sandbox.root() / "events.jsonl";
  DesktopProcess app(sandbox, {"--hidden"}, {{"VOXMERIN_EVENT_TRANSCRIPT", transcript.string()}});
  std::vector<MenuEntry> menu;
  if (!app.wait_for_event("app_ready") || !watcher.wait_for_item(std::chrono::seconds(30)) ||
      !pumped_within(std::chrono::seconds(10), [&] { return (menu = read_tray_menu(watcher)).size() == 9; })) {
    state.SkipWithError("the program or its tray did not become ready");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the widget page has loaded
  const auto record = [&](bool start) {
    const auto& item = menu[start ? 2 : 3];
    // The item is enabled again once the previous dictation is through.
    return pumped_within(std::chrono::seconds(30),
                         [&] {
                           auto now = read_tray_menu(watcher);
                           return now.size() == 9 && now[start ? 2 : 3].enabled;
                         }) &&
           click_tray_entry(watcher, item.id);
  };
  const auto widget_shown = [&] { return !viewable_windows_of(display, app.pid(), true).empty(); };
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    if (!record(true)) {
      state.SkipWithError("the recording did not start");
      return;
    }
    while (!widget_shown()) {
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(10)) {
        state.SkipWithError("the widget never showed");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)record(false);
    (void)pumped_within(std::chrono::seconds(30), [&] { return !widget_shown(); });
  }
  // Levels and CPU share during one recording.
  (void)record(true);
  (void)pumped_within(std::chrono::seconds(10), widget_shown);
  auto total = [&] {
    double seconds = cpu_seconds(app.pid());
    for (pid_t child : app.children()) seconds += cpu_seconds(child);
    return seconds;
  };
  auto web = [&] {
    double seconds = 0;
    for (pid_t child : app.children()) seconds += is_web_process(child) ? cpu_seconds(child) : 0;
    return seconds;
  };
  const std::size_t levels_before = widget_level_messages(transcript);
  const double before = total();
  const double web_before = web();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  state.counters["cpu_percent"] = (total() - before) / 5.0 * 100.0;
  state.counters["web_cpu_percent"] = (web() - web_before) / 5.0 * 100.0;
  state.counters["levels_per_second"] = static_cast<double>(widget_level_messages(transcript) - levels_before) / 5.0;
  (void)record(false);
  app.terminate();
  (void)app.wait_exit(std::chrono::seconds(10));
  XCloseDisplay(display);
}
BENCHMARK(WidgetShowLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The resident and proportional sets of `root` and its WebKit children, in MB;
// `label` names them in the printed breakdown.
struct Footprint {
  double rss = 0, pss = 0;
};
Footprint web_program_footprint(pid_t root, const char* label) {
  Footprint total;
  std::vector<pid_t> processes{root};
  for (pid_t child : children_of(root)) {
    if (is_web_process(child)) processes.push_back(child);
  }
  for (pid_t pid : processes) {
    const Footprint one{resident_mb(pid), proc_mb(pid, "smaps_rollup", "Pss")};
    std::printf("%s %-16s rss %6.1f MB  pss %6.1f MB\n", label, command_name(pid).c_str(), one.rss, one.pss);
    total.rss += one.rss;
    total.pss += one.pss;
  }
  return total;
}

// Prints the `count` mappings of `pid` with the largest resident sets (by
// file; anonymous memory as one line): what a grown footprint is made of.
void print_largest_mappings(pid_t pid, const char* label, std::size_t count) {
  std::istringstream in(read_text_file("/proc/" + std::to_string(pid) + "/smaps"));
  std::map<std::string, double> by_name;
  std::string line, name;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode   [path]"
      std::istringstream fields(line);
      std::string skip;
      for (int i = 0; i < 5; ++i) fields >> skip;
      std::getline(fields >> std::ws, name);
      if (name.empty()) name = "[anonymous]";
    } else if (line.rfind("Rss:", 0) == 0) {
      by_name[name] += std::stod(line.substr(4)) / 1024.0;
    }
  }
  std::vector<std::pair<double, std::string>> largest;
  for (auto& [file, mb] : by_name) largest.emplace_back(mb, file);
  std::sort(largest.rbegin(), largest.rend());
  largest.resize(std::min(count, largest.size()));
  for (auto& [mb, file] : largest) std::printf("%s   %6.1f MB %s\n", label, mb, file.c_str());
}

void MemoryAgainstMinimalWebKit(benchmark::State& state) {
  if (!have_harness(state)) return;
  for (auto _ : state) {
    LineChild minimal;
    SpawnOptions options;
    options.program = (std::filesystem::path(VOXMERIN_BINARY_DIR) / "bench" / "minimal_webkit").string();
    if (!minimal.start(options, "painted", std::chrono::seconds(60))) {
      state.SkipWithError("bench/minimal_webkit did not paint");
      return;
    }
    pid_t minimal_pid = 0;
    for (pid_t child : children_of(::getpid())) {
      if (command_name(child) == "minimal_webkit") minimal_pid = child;
    }
    DesktopSandbox sandbox;
    DesktopProcess app(sandbox, {});  // the main window shown, as after a plain start
    if (!app.wait_for_event("app_ready") ||
        !app.wait_for_event("widget_first_frame_prepared", std::chrono::minutes(2))) {
      state.SkipWithError("the program did not become ready");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));  // past the start-up's last work
    const Footprint program = web_program_footprint(app.pid(), "program");
    const Footprint yardstick = web_program_footprint(minimal_pid, "minimal");
    print_largest_mappings(app.pid(), "program", 12);
    print_largest_mappings(minimal_pid, "minimal", 12);
    state.counters["native_rss_ratio"] = resident_mb(app.pid()) / resident_mb(minimal_pid);
    if (auto runner = app.runner_child()) state.counters["runner_rss_mb"] = resident_mb(*runner);
    state.counters["program_rss_mb"] = program.rss;
    state.counters["program_pss_mb"] = program.pss;
    state.counters["minimal_rss_mb"] = yardstick.rss;
    state.counters["minimal_pss_mb"] = yardstick.pss;
    state.counters["rss_ratio"] = yardstick.rss > 0 ? program.rss / yardstick.rss : 0;
    state.counters["pss_ratio"] = yardstick.pss > 0 ? program.pss / yardstick.pss : 0;
    app.terminate();
    (void)app.wait_exit(std::chrono::seconds(10));
  }
}
BENCHMARK(MemoryAgainstMinimalWebKit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voxmerin::testing
