// Capture and cue playback against the harness PulseAudio server: the
// virtual microphone "voxmic" records what is played into the sink
// "micfeed"; cues go to the default sink "speaker" and are heard on its
// monitor.

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "channel_values.hpp"
#include "signals.hpp"
#include "voxmerin/audio_input/cue_sound.hpp"
#include "voxmerin/audio_input/recording.hpp"
#include "voxmerin/testing/harness.hpp"

namespace voxmerin {
namespace {

using namespace std::chrono_literals;

pa_simple* open_simple(pa_stream_direction_t direction, const char* device, std::uint32_t rate) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = rate / 20 * sizeof(float);  // 50 ms: the tone reaches the sink at once
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = rate / 50 * sizeof(float);  // 20 ms
  int error = 0;
  auto* s = pa_simple_new(nullptr, "voxmerin-audio-test", direction, device, "test", &spec, nullptr, &attr, &error);
  EXPECT_NE(s, nullptr) << pa_strerror(error);
  return s;
}

// Plays a continuous 1 kHz tone (or silence) into a sink until destroyed.
class ToneFeeder {
 public:
  explicit ToneFeeder(double amplitude, const char* sink = "micfeed")
      : stream_(open_simple(PA_STREAM_PLAYBACK, sink, 48000)) {
    thread_ = std::thread([this, amplitude] {
      auto period = test::sine(1000.0, 48000, 4800, 1, amplitude);  // 100 ms, whole periods
      int error = 0;
      while (!stop_ && stream_) {
        if (pa_simple_write(stream_, period.data(), period.size() * sizeof(float), &error) < 0) break;
      }
    });
  }
  ~ToneFeeder() {
    stop_ = true;
    thread_.join();
    if (stream_) pa_simple_free(stream_);
  }

 private:
  pa_simple* stream_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The harness's sound server (a process of the harness folder named
// "pulseaudio"); 0 when there is none.
pid_t harness_sound_server() {
  std::ifstream pids(testing::env_or_empty("VOXMERIN_HARNESS_DIR") + "/pids");
  pid_t pid = 0;
  while (pids >> pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "pulseaudio") return pid;
  }
  return 0;
}

// Waits until the tone is heard on the level readings.
bool hear_tone(Receiver<LevelReading>& levels) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    if (auto r = next_value_for(levels, 100ms); r && r->peak > 0.3f) return true;
  }
  return false;
}

TEST(PulseDevices, ListsTheVirtualMicrophoneAsDefault) {
  VOXMERIN_NEED_ENV("PULSE_SERVER");
  auto host = platform::pulse_audio_host();
  auto devices = list_input_devices(*host);
  ASSERT_TRUE(devices) << format_audio_input_error(devices.error());
  const InputDeviceDescriptor* voxmic = nullptr;
  for (const auto& d : *devices) {
    if (d.id == "pulse:voxmic") voxmic = &d;
    EXPECT_EQ(d.id.find(".monitor"), std::string::npos) << d.id;  // monitors are not microphones
  }
  ASSERT_NE(voxmic, nullptr);
  EXPECT_EQ(voxmic->label, "VoxMic");
  EXPECT_TRUE(voxmic->is_default);
  EXPECT_EQ(voxmic->default_sample_format, CaptureSampleFormat::f32());
  EXPECT_GT(voxmic->default_sample_rate.value_or(0), 0u);
  EXPECT_FALSE(voxmic->supported_configs.empty());
  EXPECT_EQ(*default_input_device(*host), "pulse:voxmic");
  EXPECT_EQ(find_input_device_by_id(*host, "pulse:nothing").error().kind, AudioInputErrorKind::MicrophoneNotFound);
}

TEST(PulseCapture, OneSecondOfToneComesBackAsMono16k) {
  VOXMERIN_NEED_ENV("PULSE_SERVER");
  ToneFeeder feeder(0.5);
  auto mic = open_microphone_by_id(*platform::pulse_audio_host(), "pulse:voxmic");
  ASSERT_TRUE(mic) << format_audio_input_error(mic.error());
  auto [levels_tx, levels_rx] = make_channel<LevelReading>(1024);
  auto recording =
      start_prepared_recording_with_levels(std::move(*mic), std::move(levels_tx), kDefaultLevelCalibration, 960000);
  ASSERT_TRUE(recording) << format_audio_input_error(recording.error());
  // Wait until the tone arrives (stream start-up), then record one second of it.
  ASSERT_TRUE(hear_tone(levels_rx)) << "no tone reached the microphone";
  std::this_thread::sleep_for(1s);
  auto stopped = stop_recording_and_release(std::move(*recording));
  ASSERT_TRUE(stopped) << format_audio_input_error(stopped.error());
  auto integrity = check_recorded_audio_integrity(stopped->status);
  EXPECT_TRUE(integrity) << format_audio_input_error(integrity.error());
  const auto& audio = std::get<InMemoryAudio>(stopped->output.audio);
  EXPECT_EQ(audio.sample_rate, 16000u);
  EXPECT_EQ(audio.channels, 1u);
  ASSERT_GE(audio.samples.size(), 16000u);
  // The last second (less the resampler's edges) is all tone.
  std::span<const float> tail(audio.samples.data() + audio.samples.size() - 16000 + 800, 14400);
  EXPECT_NEAR(test::rms(tail), 0.5 / std::sqrt(2.0), 0.035);
  EXPECT_NEAR(test::dominant_frequency(tail, 16000, 900.0, 1100.0, 1.0), 1000.0, 5.0);
}

// Opens the virtual microphone (a tone playing into it) and keeps it open
// until its stream runs steadily: a stream of the virtual microphone lags by
// up to a few hundred milliseconds during its first seconds, and a recording
// started then begins with that backlog.
void open_settled_microphone(std::optional<PreparedMicrophone>& kept) {
  auto mic = open_microphone_by_id(*platform::pulse_audio_host(), "pulse:voxmic");
  ASSERT_TRUE(mic) << format_audio_input_error(mic.error());
  {
    auto [levels_tx, levels_rx] = make_channel<LevelReading>(1024);
    auto warming = start_prepared_recording_default_levels(std::move(*mic), std::move(levels_tx));
    ASSERT_TRUE(warming) << format_audio_input_error(warming.error());
    ASSERT_TRUE(hear_tone(levels_rx)) << "no tone reached the microphone";
    auto warmed = stop_recording_and_release(std::move(*warming));
    ASSERT_TRUE(warmed) << format_audio_input_error(warmed.error());
    kept.emplace(std::move(warmed->microphone));
  }
  int steady = 0;
  for (auto end = std::chrono::steady_clock::now() + 20s; steady < 10 && std::chrono::steady_clock::now() < end;) {
    steady = kept->deliver_captured(std::chrono::steady_clock::now() + 30ms) ? steady + 1 : 0;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(steady, 10) << "the microphone's stream did not settle";
}

// The harness's sound server, and a tone playing into the virtual microphone,
// which open_settled_microphone keeps open.
struct StalledServerRig {
  pid_t server = harness_sound_server();
  ToneFeeder feeder{0.5};
  std::optional<PreparedMicrophone> kept;
};

// Lets a stopped process go on when the test ends, however it ends.
struct ResumeAtEnd {
  pid_t pid;
  ~ResumeAtEnd() { ::kill(pid, SIGCONT); }
};

TEST(PulseCapture, AStopKeepsTheAudioTheStalledServerHadNotDeliveredYet) {
  VOXMERIN_NEED_ENV("PULSE_SERVER");
  StalledServerRig rig;
  ASSERT_GT(rig.server, 0) << "the harness's sound server was not found";
  ASSERT_NO_FATAL_FAILURE(open_settled_microphone(rig.kept));
  const double samples_per_ms = rig.kept->sample_rate() * rig.kept->channels() / 1000.0;
  const auto started = std::chrono::steady_clock::now();
  auto recording = start_prepared_recording_default_levels(std::move(*rig.kept), std::nullopt);
  ASSERT_TRUE(recording) << format_audio_input_error(recording.error());
  std::this_thread::sleep_for(1000ms);

  // The server stalls (as on a busy machine, only longer) just before the
  // stop is asked for, and goes on once the stop waits.
  ResumeAtEnd resume{rig.server};
  ASSERT_EQ(::kill(rig.server, SIGSTOP), 0);
  std::this_thread::sleep_for(600ms);
  const auto asked = std::chrono::steady_clock::now();
  std::thread resumer([&] {
    std::this_thread::sleep_for(200ms);
    ::kill(rig.server, SIGCONT);
  });
  auto stopped = stop_recording_and_release(std::move(*recording));
  resumer.join();
  ASSERT_TRUE(stopped) << format_audio_input_error(stopped.error());
  EXPECT_TRUE(check_recorded_audio_integrity(stopped->status));

  // What the stop gave is the audio from the start to the stop, less one
  // fragment at most; more by the backlog the start found queued, which a
  // busy machine makes longer.
  const auto& audio = std::get<InMemoryAudio>(stopped->output.audio);
  const double recorded_ms = static_cast<double>(audio.samples.size()) / samples_per_ms;
  const double asked_ms = std::chrono::duration<double, std::milli>(asked - started).count();
  EXPECT_GE(recorded_ms, asked_ms - 60.0);
  EXPECT_LE(recorded_ms, asked_ms + 400.0);
}

TEST(PulseCapture, AServerThatSendsNothingMoreEndsTheWaitLongBeforeItsDeadline) {
  VOXMERIN_NEED_ENV("PULSE_SERVER");
  StalledServerRig rig;
  ASSERT_GT(rig.server, 0) << "the harness's sound server was not found";
  ASSERT_NO_FATAL_FAILURE(open_settled_microphone(rig.kept));

  // While the server is stopped the stream counts audio as pending that does
  // not come: the wait gives up once nothing has come for a while.
  {
    ResumeAtEnd resume{rig.server};
    ASSERT_EQ(::kill(rig.server, SIGSTOP), 0);
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(rig.kept->deliver_captured(asked + 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  }
  // Once the server goes on, the stream catches up and delivers again.
  bool caught_up = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; !caught_up && std::chrono::steady_clock::now() < end;) {
    caught_up = rig.kept->deliver_captured(std::chrono::steady_clock::now() + 1s);
  }
  EXPECT_TRUE(caught_up);
}

TEST(PulseCapture, UnpluggedMicrophoneEndsTheRecordingWithDeviceLost) {
  VOXMERIN_NEED_ENV("PULSE_SERVER");
  auto host = platform::pulse_audio_host();
  std::mutex mutex;
  std::vector<platform::AudioDeviceEvent> events;
  auto subscription = host->subscribe_device_events([&](const platform::AudioDeviceEvent& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  });
  ASSERT_TRUE(subscription);

  auto module =
      run("pactl load-module module-remap-source source_name=voxmic_unplug master=micfeed.monitor "
          "source_properties=device.description=Unplug");
  ASSERT_FALSE(module.empty());
  struct Unload {
    std::string id;
    ~Unload() { run("pactl unload-module " + id + " 2>/dev/null"); }
  } unload{module};

  ToneFeeder feeder(0.3);
  auto mic = open_microphone_by_id(*host, "pulse:voxmic_unplug");
  ASSERT_TRUE(mic) << format_audio_input_error(mic.error());
  auto recording = start_prepared_recording(std::move(*mic), std::nullopt, -50, -40, 960000);
  ASSERT_TRUE(recording);
  auto end = std::move(*recording->end_notifier);
  recording->end_notifier.reset();
  std::this_thread::sleep_for(300ms);
  run("pactl unload-module " + module);

  std::optional<bool> ended;
  for (int i = 0; i < 50 && !ended; ++i) ended = next_value_for(end, 100ms).has_value();
  ASSERT_EQ(ended, true) << "the recording was not told that its microphone went away";
  auto stopped = stop_recording_and_release(std::move(*recording));
  ASSERT_TRUE(stopped) << format_audio_input_error(stopped.error());
  auto check = check_recorded_audio_integrity(stopped->status);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(),
            (AudioInputError{AudioInputErrorKind::RecordingRuntimeFailed,
                             "The requested device is no longer available. For example, it has been unplugged.",
                             std::nullopt, AudioBackendErrorKind::DeviceNotAvailable}));
  EXPECT_FALSE(prepared_microphone_is_healthy(stopped->microphone));

  // Both the arrival and the removal of the source were announced.
  auto announced = [&](platform::AudioDeviceEventKind kind) {
    for (int i = 0; i < 50; ++i) {
      {
        std::lock_guard lock(mutex);
        for (const auto& e : events) {
          if (e == platform::AudioDeviceEvent{kind, "pulse:voxmic_unplug"}) return true;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  EXPECT_TRUE(announced(platform::AudioDeviceEventKind::Added));
  EXPECT_TRUE(announced(platform::AudioDeviceEventKind::Removed));
}

// Records the speaker's monitor while a cue plays; returns 48 kHz mono.
std::vector<float> record_cue(CueSound cue) {
  auto* monitor = open_simple(PA_STREAM_RECORD, "speaker.monitor", 48000);
  if (!monitor) return {};
  std::vector<float> recorded;
  std::atomic<bool> played{false};
  std::thread recorder([&] {
    std::vector<float> block(960);
    int error = 0;
    std::optional<std::size_t> onset;
    auto deadline = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < deadline &&
           pa_simple_read(monitor, block.data(), block.size() * sizeof(float), &error) == 0) {
      for (float v : block) {
        if (!onset && std::fabs(v) >= 0.005f) onset = recorded.size();
        recorded.push_back(v);
      }
      // Done once the cue has played and 400 ms after its start are in.
      if (played && onset && recorded.size() >= *onset + 48000 * 4 / 10) break;
    }
  });
  std::this_thread::sleep_for(300ms);
  OutputDeviceCueSoundPlayer player(platform::pulse_audio_host());
  auto result = player.play_cue_sound(cue);
  EXPECT_TRUE(result) << (result ? "" : result.error());
  played = true;
  recorder.join();
  pa_simple_free(monitor);
  return recorded;
}

TEST(PulseCue, StartAndStopCuesReachTheSpeaker) {
  VOXMERIN_NEED_ENV("PULSE_SERVER");
  struct Case {
    CueSound cue;
    double first, second;
  } cases[] = {{CueSound::Start, 220.0, 440.0}, {CueSound::Stop, 440.0, 220.0}};
  // An idle null sink renders in blocks of up to two seconds, which would
  // break a short sound into pieces; a silent low-latency stream started well
  // before the cues brings its block size down and keeps it running.
  ToneFeeder keep_running(0.0, "speaker");
  std::this_thread::sleep_for(2500ms);
  for (const auto& c : cases) {
    auto recorded = record_cue(c.cue);
    ASSERT_FALSE(recorded.empty());
    std::size_t onset = 0;
    while (onset < recorded.size() && std::fabs(recorded[onset]) < 0.005f) ++onset;
    ASSERT_LT(onset + 48000 * 3 / 10, recorded.size()) << "the cue was not heard in full";
    auto at = [&](int from_ms, int to_ms) {
      return std::span<const float>(recorded.data() + onset + from_ms * 48,
                                    static_cast<std::size_t>(to_ms - from_ms) * 48);
    };
    float peak_first = 0.0f, peak_all = 0.0f;
    for (float v : at(0, 90)) peak_first = std::max(peak_first, std::fabs(v));
    for (float v : recorded) peak_all = std::max(peak_all, std::fabs(v));
    EXPECT_NEAR(peak_first, 0.16f, 0.02f);
    EXPECT_LE(peak_all, 0.33f);
    EXPECT_NEAR(test::zero_crossing_frequency(at(10, 60), 48000), c.first, c.first * 0.03);
    EXPECT_NEAR(test::zero_crossing_frequency(at(105, 140), 48000), c.second, c.second * 0.03);
    float after = 0.0f;
    for (float v : at(260, 300)) after = std::max(after, std::fabs(v));
    EXPECT_LT(after, 0.001f);
  }
}

}  // namespace
}  // namespace voxmerin
