// Latency from an XTest key event to the hotkey runtime's dispatch callback
// (the recording request on the main thread), over 1,000 presses of the
// primary hotkey. Needs an X server ($DISPLAY, e.g. the test harness).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <vector>

#include "fake_runtime_host.hpp"
#include "voxmerin/hotkey_listener/x11_hook_backend.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace voxmerin;
using Clock = std::chrono::steady_clock;

void BM_XTestKeyToDispatch(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY is not set");
    return;
  }
  auto core = std::make_shared<testing::FakeCoreServices>();
  auto host = std::make_shared<testing::FakeRuntimeHost>();
  host->backend_factory = [] { return make_x11_hook_backend(); };
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  host->on_request = [&](const char*) {
    std::lock_guard lock(mutex);
    ++count;
    arrived.notify_all();
  };
  auto ctx = make_hotkey_runtime(core, host);
  start_hotkey_runtime(ctx);
  Display* display = XOpenDisplay(nullptr);
  const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L), space = XKeysymToKeycode(display, XK_space);
  const int presses = static_cast<int>(state.range(0));
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(presses));

  auto wait_for = [&](int target) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return count >= target; });
  };
  for (auto _ : state) {
    XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
    XSync(display, False);
    for (int i = 0; i < presses; ++i) {
      const int before = count;
      const auto t0 = Clock::now();
      XTestFakeKeyEvent(display, space, True, CurrentTime);
      XFlush(display);
      if (!wait_for(before + 1)) {
        state.SkipWithError("no dispatch within 5 s");
        break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      XTestFakeKeyEvent(display, space, False, CurrentTime);
      XFlush(display);
      if (!wait_for(before + 2)) {
        state.SkipWithError("no release within 5 s");
        break;
      }
    }
    XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
    XSync(display, False);
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["presses"] = static_cast<double>(micros.size());
  }
  XCloseDisplay(display);
  core->locked([&] { core->shutting = true; });
  (void)stop_hotkey_runtime(ctx, Clock::now() + std::chrono::seconds(5));
}
BENCHMARK(BM_XTestKeyToDispatch)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
