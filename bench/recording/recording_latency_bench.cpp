// Latency from a hotkey press (XTest) to the first captured sample of the
// recording, with the kept-open (prepared) microphone, on the real X server
// and PulseAudio of the test harness. Two parts, each over 200 presses:
//   - press to recording: the XTest press goes through the hotkey listener
//     and runtime to the recording runtime's start request, which leases the
//     ready microphone and attaches the recording's route; measured until
//     the phase is Recording (from then on every captured buffer belongs to
//     the recording);
//   - route to first sample: on a running capture stream, a route attached
//     and the time until its first buffer arrives.
// The sum of the two medians is the press-to-first-sample figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fake_runtime_host.hpp"
#include "stub_recording_host.hpp"
#include "voxmerin/audio_input/recording.hpp"
#include "voxmerin/hotkey_listener/x11_hook_backend.hpp"
#include "voxmerin/recording/recording_runtime.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace voxmerin;
using Clock = std::chrono::steady_clock;

void figures(benchmark::State& state, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["samples"] = static_cast<double>(micros.size());
}

// The program as the recording runtime sees it: its dictation record, fixed
// settings, a thread per blocking task, and a processing queue that counts a
// job as finished at once, so that the next dictation may start.
class BenchHost final : public recording::testing::StubRecordingHost {
 public:
  explicit BenchHost(std::shared_ptr<recording::DictationRecordState> dictation) : dictation_(std::move(dictation)) {}
  std::shared_ptr<recording::DictationRecordState> dictation() override { return dictation_; }
  DesktopSettings settings() override {
    DesktopSettings s;
    s.keepMicHot = true;
    s.playSounds = false;
    return s;
  }
  bool spawn_blocking(std::function<void()> task) override {
    std::thread(std::move(task)).detach();
    return true;
  }
  Result<void, std::string> enqueue_recognition_job(std::uint64_t job_id, core::RecognitionJob) override {
    std::thread([d = dictation_, job_id] { d->record_recording_job_finished(job_id); }).detach();
    return Ok{};
  }

 private:
  std::shared_ptr<recording::DictationRecordState> dictation_;
};

void BM_HotkeyPressToRecording(benchmark::State& state) {
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) {
    state.SkipWithError("needs the harness (DISPLAY, PULSE_SERVER)");
    return;
  }
  auto core = std::make_shared<testing::FakeCoreServices>();
  auto app_state = std::make_shared<recording::DictationRecordState>(core, nullptr, CancelToken());
  recording::RecordingRuntimeDeps deps;
  deps.core = core;
  deps.host = std::make_shared<BenchHost>(app_state);
  deps.audio_host = platform::pulse_audio_host();
  auto runtime = recording::make_recording_runtime(std::move(deps));
  runtime->prime_prepared_microphone("startup");

  auto host = std::make_shared<testing::FakeRuntimeHost>();
  host->backend_factory = [] { return make_x11_hook_backend(); };
  host->on_request = [&](const char* kind) {
    if (std::string_view(kind) == "start") runtime->request_start({std::nullopt, "hotkey"});
    if (std::string_view(kind) == "stop") runtime->request_stop({std::nullopt, "hotkey"});
  };
  auto ctx = make_hotkey_runtime(core, host);
  start_hotkey_runtime(ctx);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Display* display = XOpenDisplay(nullptr);
  const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L), space = XKeysymToKeycode(display, XK_space);
  auto wait_until = [&](auto done) {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
  };
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i) {
      if (!wait_until([&] {
            return app_state->view().phase_index == 0 && app_state->view().pending_jobs == 0 &&
                   runtime->slot()->view().state == recording::PreparedMicrophoneSlot::State::ready;
          })) {
        state.SkipWithError("the microphone is not ready again within 5 s");
        break;
      }
      const auto t0 = Clock::now();
      XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
      XTestFakeKeyEvent(display, space, True, CurrentTime);
      XFlush(display);
      if (!wait_until([&] { return app_state->view().phase_index == 2; })) {
        state.SkipWithError("no recording within 5 s");
        break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      XTestFakeKeyEvent(display, space, False, CurrentTime);
      XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
      XFlush(display);
    }
  }
  figures(state, micros);
  XCloseDisplay(display);
  core->locked([&] { core->shutting = true; });
  (void)stop_hotkey_runtime(ctx, Clock::now() + std::chrono::seconds(5));
  (void)runtime->wait_idle(Clock::now() + std::chrono::seconds(5));
}
BENCHMARK(BM_HotkeyPressToRecording)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RouteToFirstCapturedSample(benchmark::State& state) {
  if (!std::getenv("PULSE_SERVER")) {
    state.SkipWithError("needs PULSE_SERVER");
    return;
  }
  auto mic = open_default_microphone(*platform::pulse_audio_host());
  if (!mic) {
    state.SkipWithError(format_audio_input_error(mic.error()).c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the stream is running
  auto router = mic->router();
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i) {
      auto [sender, receiver] = make_channel<std::vector<float>>();
      const std::uint64_t id = router->next_route_id.fetch_add(1) + 1;
      const auto t0 = Clock::now();
      {
        std::lock_guard lock(router->mutex);
        router->route = CaptureRoute{std::move(sender), std::make_shared<CaptureHealth>(), id,
                                     std::make_shared<CaptureQueueRoom>(capture_queue_capacity(48000, 2))};
      }
      auto first = receiver.receive_until(Clock::now() + std::chrono::seconds(5));
      if (!first || !*first) {
        state.SkipWithError("no buffer within 5 s");
        break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      (void)detach_capture_route(*router, id);
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
  }
  figures(state, micros);
}
BENCHMARK(BM_RouteToFirstCapturedSample)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
