// Latency from an XTest key event to the hotkey runtime's dispatch callback
// (the recording request; the fake core runs main-thread tasks in place),
// over 1,000 presses and releases of the primary hotkey per run, ten runs.
// A bare XInput2 listener (one thread, one connection, raw key events on the
// root window) hears the same key events beside it, so both figures of a run
// come from the same presses under the same load. Each side takes its arrival
// time where the event reaches it. The X server writes a key event first to
// the client that selected it last, and under load the first one written to
// is woken first: the second argument says which listener selects first (0:
// the hotkey runtime, so the bare listener is served first; 1: the bare
// listener). Needs an X server ($DISPLAY: the test harness or a private Xvfb).
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "fake_runtime_host.hpp"
#include "voxmerin/hotkey_listener/x11_hook_backend.hpp"
#include "voxmerin/testing/x11_raw_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace voxmerin;
using Clock = std::chrono::steady_clock;

// Where the key events arrived: counted, with the time of the latest.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  int dispatched = 0, raw = 0;
  Clock::time_point dispatched_at, raw_at;

  void dispatch() { arrive(dispatched, dispatched_at); }
  void raw_event() { arrive(raw, raw_at); }
  void arrive(int& count, Clock::time_point& at) {
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex);
      ++count;
      at = now;
    }
    changed.notify_all();
  }
  bool wait_both(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return dispatched >= count && raw >= count; });
  }
};

// A bare XInput2 listener for the events of one key code.
class RawListener {
 public:
  RawListener(KeyCode key, Arrivals& arrivals) : key_(key), arrivals_(arrivals) {}
  ~RawListener() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }

  bool start() {
    display_ = XOpenDisplay(nullptr);
    int event = 0, error = 0, major = 2, minor = 2;
    if (!display_ || !XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success)
      return false;
    testing::select_raw_key_events(display_);
    thread_ = std::thread([this] { run(); });
    return true;
  }

 private:
  void run() {
    while (!done_) {
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (ev.type != GenericEvent || ev.xcookie.extension != opcode_ || !XGetEventData(display_, &ev.xcookie))
          continue;
        if (static_cast<const XIRawEvent*>(ev.xcookie.data)->detail == key_) arrivals_.raw_event();
        XFreeEventData(display_, &ev.xcookie);
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, 100);
    }
  }

  KeyCode key_;
  Arrivals& arrivals_;
  Display* display_ = nullptr;
  int opcode_ = 0;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * p))];
}

void BM_XTestKeyToDispatch(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY is not set");
    return;
  }
  Arrivals arrivals;
  const bool raw_selects_first = state.range(1) != 0;
  Display* display = XOpenDisplay(nullptr);
  const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L), space = XKeysymToKeycode(display, XK_space);
  std::optional<RawListener> raw;
  auto start_raw = [&] {
    raw.emplace(space, arrivals);
    if (raw->start()) return true;
    state.SkipWithError("no XInput2");
    XCloseDisplay(display);
    return false;
  };
  if (raw_selects_first && !start_raw()) return;
  auto core = std::make_shared<testing::FakeCoreServices>();
  auto host = std::make_shared<testing::FakeRuntimeHost>();
  host->backend_factory = [] { return make_x11_hook_backend(); };
  host->on_request = [&](const char*) { arrivals.dispatch(); };
  auto ctx = make_hotkey_runtime(core, host);
  start_hotkey_runtime(ctx);
  if (!raw_selects_first && !start_raw()) return;
  const int presses = static_cast<int>(state.range(0));
  std::vector<double> dispatch_us, raw_us;
  int sent = 0;
  auto key = [&](bool press) {
    const auto t0 = Clock::now();
    XTestFakeKeyEvent(display, space, press ? True : False, CurrentTime);
    XFlush(display);
    if (!arrivals.wait_both(++sent)) return false;
    std::lock_guard lock(arrivals.mutex);
    dispatch_us.push_back(std::chrono::duration<double, std::micro>(arrivals.dispatched_at - t0).count());
    raw_us.push_back(std::chrono::duration<double, std::micro>(arrivals.raw_at - t0).count());
    return true;
  };
  for (auto _ : state) {
    XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
    XSync(display, False);
    for (int i = 0; i < presses; ++i) {
      if (!key(true) || !key(false)) {
        state.SkipWithError("a key event did not arrive within 5 s");
        break;
      }
    }
    XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
    XSync(display, False);
  }
  const double median = percentile(dispatch_us, 0.5), raw_median = percentile(raw_us, 0.5);
  state.counters["median_us"] = median;
  state.counters["p99_us"] = percentile(dispatch_us, 0.99);
  state.counters["max_us"] = percentile(dispatch_us, 1.0);
  state.counters["raw_median_us"] = raw_median;
  state.counters["raw_p99_us"] = percentile(raw_us, 0.99);
  state.counters["median_ratio"] = raw_median > 0 ? median / raw_median : 0;
  state.counters["events"] = static_cast<double>(dispatch_us.size());
  XCloseDisplay(display);
  core->locked([&] { core->shutting = true; });
  (void)stop_hotkey_runtime(ctx, Clock::now() + std::chrono::seconds(5));
}
BENCHMARK(BM_XTestKeyToDispatch)
    ->ArgsProduct({{1000}, {0, 1}})
    ->Iterations(1)
    ->Repetitions(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
