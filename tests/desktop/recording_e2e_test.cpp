// Dictation recordings of the real program under the harness: the hotkey
// held on the X server (XTest) while a 1 kHz tone plays into the virtual
// microphone "voxmic"; on release a recognition job reaches the processing
// worker (its "realtime_recognition_completed" record), the cues are
// heard on "speaker.monitor" and the log holds the recording's records in
// order. Also: toggle mode, a tap shorter than the microphone's start, a
// microphone removed while recording, and the widget's live level display.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "voxmerin/testing/cpu_load.hpp"
#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/dictation_driver.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/line_child.hpp"
#include "x11_windows.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

// What the program does by itself is waited for this long: on a loaded
// machine a start, a window's first paint or an exit takes seconds.
constexpr auto kGenerous = 60s;

// Records "speaker.monitor" (16 kHz mono s16) into a file until stopped.
class SpeakerRecorder {
 public:
  // An idle null sink renders in blocks of up to two seconds, which breaks a
  // short sound into pieces: a silent low-latency stream keeps "speaker"
  // running in small blocks. Make the recorder well before the sounds.
  static ChildProcess keep_speaker_running() {
    return spawn_or_die({"sh", "-c",
                         "exec pacat --playback -d speaker --latency-msec=20 --format=s16le --rate=48000 "
                         "--channels=1 < /dev/zero"});
  }
  // True once the sound server runs "speaker" for the kept stream.
  static bool speaker_runs() {
    return run_quietly({"sh", "-c", "pactl list short sinks | grep -q '[[:space:]]speaker[[:space:]].*RUNNING'"}) == 0;
  }

  explicit SpeakerRecorder(const std::filesystem::path& folder) : file_(folder / "speaker.raw") {
    recorder_.emplace(spawn_or_die({"sh", "-c",
                                    "exec parec -d speaker.monitor --format=s16le --rate=16000 --channels=1 "
                                    "--latency-msec=20 > '" +
                                        file_.string() + "'"}));
    // The capture of the monitor takes a moment to start delivering.
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < end && std::filesystem::file_size(file_, ec) < 3200) {
      std::this_thread::sleep_for(20ms);
    }
  }
  // Stretches of sound (50 ms windows above -30 dBFS, gaps under 100 ms
  // joined) and their peaks.
  struct Burst {
    double start_s = 0, length_s = 0, peak = 0;
  };
  std::vector<Burst> stop_and_find_bursts() {
    (void)recorder_->terminate();
    (void)recorder_->wait_until(std::chrono::steady_clock::now() + 5s);
    return bursts();
  }
  // The bursts recorded so far; one still sounding at the end counts too.
  std::vector<Burst> bursts() const {
    std::ifstream in(file_, std::ios::binary);
    std::vector<std::int16_t> samples;
    std::int16_t s;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
    std::vector<Burst> bursts;
    constexpr std::size_t window = 800;
    std::optional<std::size_t> last_loud;
    for (std::size_t w = 0; w + window <= samples.size(); w += window) {
      double sum = 0, peak = 0;
      for (std::size_t i = w; i < w + window; ++i) {
        const double x = samples[i] / 32768.0;
        sum += x * x;
        peak = std::max(peak, std::abs(x));
      }
      if (20 * std::log10(std::sqrt(sum / window) + 1e-12) < -30) continue;
      if (!last_loud || w - *last_loud > 2 * window) bursts.push_back({w / 16000.0, 0, 0});
      bursts.back().length_s = (w + window) / 16000.0 - bursts.back().start_s;
      bursts.back().peak = std::max(bursts.back().peak, peak);
      last_loud = w;
    }
    return bursts;
  }
  // The bursts followed by at least `quiet_s` of recorded quiet.
  std::vector<Burst> ended_bursts(double quiet_s) const {
    std::error_code ec;
    const double recorded_s = static_cast<double>(std::filesystem::file_size(file_, ec)) / 32000.0;
    auto out = bursts();
    std::erase_if(out, [&](const Burst& b) { return b.start_s + b.length_s + quiet_s > recorded_s; });
    return out;
  }

 private:
  std::filesystem::path file_;
  std::optional<ChildProcess> recorder_;
};

std::vector<std::string> events_of(const DesktopProcess& app) {
  std::vector<std::string> out;
  for (auto& r : app.log_records()) out.push_back(r.find("event")->as_string());
  return out;
}

std::string write_json(const json::Value& value) {
  json::Writer w;
  json::write_value(w, value);
  auto text = std::move(w).finish();
  return text ? *text : std::string();
}

std::string field_text(const json::Value& record, std::string_view key) {
  const json::Value* fields = record.find("fields");
  const json::Value* value = fields ? fields->find(key) : nullptr;
  if (!value) return "";
  if (value->is_string()) return value->as_string();
  return write_json(*value);
}

template <class F>
bool within(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::uint64_t field_number(const json::Value& record, std::string_view key) {
  return std::stoull(field_text(record, key));
}

// The time of the program's first record of `event` whose field `key` reads
// `value` (its log's clock, ms); 0 when there is none.
std::int64_t record_time(const DesktopProcess& app, std::string_view event, std::string_view key,
                         std::string_view value) {
  for (auto& r : app.records_of(event)) {
    if (field_text(r, key) == value) return static_cast<std::int64_t>(r.find("timestamp_ms")->as_u64());
  }
  return 0;
}

std::string recording_events(const DesktopProcess& app) {
  std::string out;
  for (auto& r : app.log_records()) {
    const std::string event = r.find("event")->as_string();
    if (event.find("recording") != std::string::npos || event.find("prepared") != std::string::npos ||
        event.find("hotkey") != std::string::npos) {
      out += event + " " + r.find("message")->as_string() + "\n";
    }
  }
  return out;
}

// Starts the program and waits until it is ready: the hotkey listener's
// grabs are in place by then (its set-up step waits for them).
std::unique_ptr<DesktopProcess> start_program(const DesktopSandbox& sandbox) {
  auto app = std::make_unique<DesktopProcess>(sandbox, std::vector<std::string>{"--hidden"});
  if (!app->wait_for_event("app_ready")) {
    ADD_FAILURE() << "the program did not start: " << app->standard_error();
    return nullptr;
  }
  return app;
}

// Holds the hotkey for `hold` and waits for the job it makes.
std::optional<json::Value> dictate(DesktopProcess& app, HotkeyKeyboard& keys, std::chrono::milliseconds hold,
                                   std::size_t jobs_before) {
  keys.press();
  std::this_thread::sleep_for(hold);
  keys.release();
  const auto end = std::chrono::steady_clock::now() + kGenerous;
  while (std::chrono::steady_clock::now() < end) {
    auto jobs = app.records_of("realtime_recognition_completed");
    if (jobs.size() > jobs_before) return jobs.back();
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Runs the program, sets one setting through its data file and starts it again.
void set_settings(DesktopSandbox& sandbox, const std::vector<std::pair<std::string, json::Value>>& settings) {
  {
    DesktopProcess first(sandbox, {"--hidden"});
    ASSERT_TRUE(first.wait_for_event("app_ready")) << first.standard_error();
    first.terminate();
    ASSERT_TRUE(first.wait_exit(kGenerous));
  }
  auto data = json::parse(read_text_file(sandbox.data_file()));
  ASSERT_TRUE(data);
  json::Value& s = data->as_object().at("settings");
  for (auto& [key, value] : settings) s.as_object()[key] = value;
  std::ofstream(sandbox.data_file(), std::ios::binary | std::ios::trunc) << write_json(*data);
}

TEST(RecordingProgram, AHeldHotkeyRecordsTheToneAndQueuesOneJobWithCues) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  ChildProcess keeper = SpeakerRecorder::keep_speaker_running();
  DesktopSandbox sandbox;
  // The tone is no word: the empty result's notice (and its sound) is off.
  set_settings(sandbox, {{"keepMicHot", json::Value(true)}, {"notifyOnEmptyResult", json::Value(false)}});
  auto program = start_program(sandbox);
  ASSERT_TRUE(program);
  DesktopProcess& app = *program;
  // The kept-open microphone is primed at start-up.
  ASSERT_TRUE(app.wait_for_event("prepared_microphone_opened", kGenerous));
  HotkeyKeyboard keys;

  ASSERT_TRUE(within(kGenerous, SpeakerRecorder::speaker_runs)) << "the kept stream did not start";
  SpeakerRecorder speaker(sandbox.root());
  Tone tone(sandbox.root(), 6);
  // The user speaks a moment after the program is up, not in the very
  // first instant of the kept microphone's stream.
  std::this_thread::sleep_for(3000ms);
  SchedulingDelayProbe load;
  const auto pressed = std::chrono::steady_clock::now();
  keys.press();
  std::this_thread::sleep_for(2000ms);
  keys.release();
  const auto held_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
  std::optional<json::Value> job;
  ASSERT_TRUE(within(kGenerous,
                     [&] {
                       auto jobs = app.records_of("realtime_recognition_completed");
                       if (!jobs.empty()) job = jobs.front();
                       return job.has_value();
                     }))
      << "no recognition job reached the processing queue: " << recording_events(app);
  // The stop cue plays after the job is queued.
  EXPECT_TRUE(within(kGenerous, [&] { return speaker.ended_bursts(0.3).size() >= 2; })) << "the stop cue was not heard";
  auto bursts = speaker.stop_and_find_bursts();

  // The hold as the test made it, as the program saw it, the recording's
  // duration and the captured samples agree, give or take a buffer and the
  // resampler's chunk (100 ms). A busy machine delays each step on its way
  // (the key's delivery, the sound server's sink and source, the capture):
  // each may add the longest scheduling delay seen meanwhile.
  const double slack = 100.0 + 3.0 * static_cast<double>(load.worst().count());
  const auto captured_ms = static_cast<double>(field_number(*job, "captured_audio_duration_ms"));
  const auto duration_ms = static_cast<double>(field_number(*job, "recording_duration_ms"));
  const auto seen_ms = static_cast<double>(record_time(app, "recording_hotkey_received", "key_event", "released") -
                                           record_time(app, "recording_hotkey_received", "key_event", "pressed"));
  std::printf("hold: made %lld ms, seen %.0f ms, recording %.0f ms, captured %.0f ms, slack %.0f ms\n",
              static_cast<long long>(held_ms.count()), seen_ms, duration_ms, captured_ms, slack);
  EXPECT_NEAR(seen_ms, static_cast<double>(held_ms.count()), slack);
  EXPECT_NEAR(duration_ms, seen_ms, slack);
  EXPECT_NEAR(captured_ms, duration_ms, slack) << recording_events(app);
  EXPECT_EQ(field_number(*job, "job_id"), 1u);

  // Start and stop cue: two short bursts of sound, each no louder than 0.32.
  std::string heard;
  for (auto& b : bursts) heard += std::to_string(b.start_s) + "+" + std::to_string(b.length_s) + " ";
  ASSERT_GE(bursts.size(), 2u) << "the cues were not heard on speaker.monitor: " << heard << recording_events(app);
  for (auto& b : {bursts.front(), bursts.back()}) {
    EXPECT_LT(b.length_s, 0.6);
    EXPECT_LE(b.peak, 0.33);
  }
  // Apart by about the hold: more than one cue lasts.
  EXPECT_GT(bursts.back().start_s - bursts.front().start_s, 1.0);

  // The records of one dictation, in order.
  const std::vector<std::string> expected = {"recording_start_requested",
                                             "recording_start_decided",
                                             "recording_microphone_acquire_started",
                                             "prepared_microphone_reused",
                                             "recording_capture_starting",
                                             "recording_capture_started",
                                             "recording_start_finished",
                                             "recording_stop_requested",
                                             "recording_stop_decided",
                                             "recording_stop_worker_started",
                                             "recording_capture_stopping",
                                             "recording_capture_stopped",
                                             "recording_queued",  // the microphone goes back once the job is queued
                                             "recording_microphone_release_started",
                                             "recording_microphone_release_completed",
                                             "recording_stop_finished"};
  const auto events = events_of(app);
  auto at = events.begin();
  for (const auto& want : expected) {
    at = std::find(at, events.end(), want);
    ASSERT_NE(at, events.end()) << "missing or out of order: " << want;
  }
  auto queued = app.records_of("recording_queued");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].find("message")->as_string(), "job_id=1; queue_depth=1");
  auto finished = app.records_of("recording_stop_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(field_text(finished[0], "outcome"), "queued");
}

TEST(RecordingProgram, ToggleModeStartsOnOnePressAndStopsOnTheNext) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  set_settings(sandbox, {{"hotkeyMode", json::Value("toggle")}, {"playSounds", json::Value(false)}});
  auto program = start_program(sandbox);
  ASSERT_TRUE(program);
  DesktopProcess& app = *program;
  HotkeyKeyboard keys;

  for (std::size_t round = 0; round < 2; ++round) {
    keys.press();
    keys.release();
    ASSERT_TRUE(within(kGenerous, [&] { return app.records_of("recording_start_finished").size() > round; }));
    // The press and its release are handled (four records a round); the
    // release changes nothing.
    std::vector<json::Value> handled;
    ASSERT_TRUE(within(kGenerous,
                       [&] { return (handled = app.records_of("recording_hotkey_handled")).size() >= 4 * round + 2; }));
    EXPECT_EQ(field_text(handled[4 * round + 1], "action"), "Ignore");
    std::this_thread::sleep_for(1s);  // the user speaks
    keys.press();
    keys.release();
    ASSERT_TRUE(within(kGenerous, [&] { return app.records_of("realtime_recognition_completed").size() > round; }));
  }
  for (auto& r : app.records_of("recording_toggle_requested")) EXPECT_EQ(field_text(r, "source"), "hotkey");
  // The stop of a toggle is logged with its decision, without a separate
  // "decided" record.
  EXPECT_TRUE(app.records_of("recording_stop_decided").empty());
  auto durations = app.records_of("realtime_recognition_completed");
  EXPECT_GT(field_number(durations[0], "recording_duration_ms"), 800u);
}

TEST(RecordingProgram, ATapAndASecondPressWhileStartingStillMakeOneShortDictation) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  auto program = start_program(sandbox);
  ASSERT_TRUE(program);
  DesktopProcess& app = *program;
  HotkeyKeyboard keys;

  // Press, release and press again at once: the release comes before the
  // microphone is open (the stop is deferred or, when the start already
  // ended, accepted), the second press finds the dictation still busy.
  keys.press();
  keys.release();
  keys.press();
  keys.release();
  // All four key events handled, every recording they started stopped and
  // every job it queued completed.
  ASSERT_TRUE(within(kGenerous, [&] {
    const auto queued = app.records_of("recording_queued").size();
    return app.records_of("recording_hotkey_handled").size() >= 4 && queued > 0 &&
           app.records_of("recording_start_finished").size() == app.records_of("recording_stop_finished").size() &&
           app.records_of("realtime_recognition_completed").size() == queued;
  })) << recording_events(app);
  EXPECT_EQ(app.records_of("realtime_recognition_completed").size(), 1u);
  std::vector<std::string> stop_outcomes;
  for (auto& r : app.records_of("recording_stop_decided")) stop_outcomes.push_back(field_text(r, "outcome"));
  ASSERT_FALSE(stop_outcomes.empty());
  EXPECT_TRUE(stop_outcomes[0] == "deferred" || stop_outcomes[0] == "accepted") << stop_outcomes[0];
  // A deferred stop plays no start cue and still finishes the start.
  EXPECT_EQ(app.records_of("recording_start_finished").size(), app.records_of("recording_stop_finished").size());

  // The program is idle again: the next dictation works.
  auto next = dictate(app, keys, 800ms, 1);
  EXPECT_TRUE(next);
}

TEST(RecordingProgram, AMicrophoneRemovedWhileRecordingStopsWithItsNotice) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  // A microphone of this test's own, so that removing it disturbs nobody.
  const std::string name = "voxmic_unplug_" + std::to_string(::getpid());
  const std::filesystem::path module_file = sandbox.root() / "module.txt";
  auto loaded = spawn_or_die({"sh", "-c",
                              "pactl load-module module-remap-source source_name=" + name +
                                  " master=micfeed.monitor > '" + module_file.string() + "'"});
  ASSERT_EQ(loaded.wait()->code, 0);
  std::string module = read_text_file(module_file);
  module = module.substr(0, module.find_first_of("\r\n"));
  ASSERT_FALSE(module.empty());
  struct Unload {
    std::string module;
    ~Unload() { (void)run_quietly({"pactl", "unload-module", module}); }  // already gone: refused, harmless
  } unload{module};

  set_settings(sandbox, {{"microphoneId", json::Value("pulse:" + name)}, {"playSounds", json::Value(false)}});
  auto program = start_program(sandbox);
  ASSERT_TRUE(program);
  DesktopProcess& app = *program;
  HotkeyKeyboard keys;

  keys.press();
  const bool started = within(kGenerous, [&] { return !app.records_of("recording_start_finished").empty(); });
  EXPECT_TRUE(started);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(run_quietly({"pactl", "unload-module", module}), 0);
  const bool stopped = within(kGenerous, [&] { return !app.records_of("recording_stop_finished").empty(); });
  keys.release();
  ASSERT_TRUE(started && stopped) << app.standard_error();

  bool from_audio_runtime = false;
  for (auto& r : app.records_of("recording_stop_requested"))
    from_audio_runtime |= field_text(r, "source") == "audio_runtime";
  EXPECT_TRUE(from_audio_runtime) << "the failure watch did not ask for the stop";
  EXPECT_EQ(field_text(app.records_of("recording_stop_finished").front(), "outcome"), "failed");
  EXPECT_TRUE(app.records_of("realtime_recognition_completed").empty());
  // The notice is logged once its window shows it.
  const bool noticed = within(kGenerous, [&] {
    for (auto& r : app.records_of("desktop_notice_shown")) {
      if (r.find("message")->as_string().find("Не удалось завершить запись.") != std::string::npos) return true;
    }
    return false;
  });
  EXPECT_TRUE(noticed) << "no notice of the failed stop";
}

// A connection of the test's own to the X server, to look at the screen.
struct ScreenConnection {
  Display* display = XOpenDisplay(nullptr);
  ScreenConnection() = default;
  ScreenConnection(const ScreenConnection&) = delete;
  ScreenConnection& operator=(const ScreenConnection&) = delete;
  ~ScreenConnection() {
    if (display) XCloseDisplay(display);
  }
};

// Pixels of the widget's bright level colour inside `rect`: the bars of a
// loud signal stand tall and opaque, those of silence are short and dim.
std::size_t bright_level_pixels(Display* display, WindowRect rect) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), rect.x, rect.y, static_cast<unsigned>(rect.width),
                            static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
  if (!image) return 0;
  std::size_t count = 0;
  for (int y = 0; y < rect.height; ++y) {
    for (int x = 0; x < rect.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const unsigned long r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
      if (g > 200 && r < 110 && b > 140 && b < 230) ++count;
    }
  }
  XDestroyImage(image);
  return count;
}

TEST(RecordingProgram, TheWidgetShowsLiveLevelsWhileRecordingAndHidesAfterTheDictation) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  ScreenConnection screen;
  Display* display = screen.display;
  ASSERT_NE(display, nullptr);
  DesktopSandbox sandbox;
  // The tone is no word: no notice of an empty result either.
  set_settings(sandbox, {{"playSounds", json::Value(false)}, {"notifyOnEmptyResult", json::Value(false)}});
  auto program = start_program(sandbox);
  ASSERT_TRUE(program);
  DesktopProcess& app = *program;
  // The widget's page is drawn once unseen after the start, then the widget waits hidden.
  ASSERT_TRUE(app.wait_for_event("widget_first_frame_prepared", kGenerous)) << app.standard_error();
  ASSERT_TRUE(within(kGenerous, [&] { return viewable_windows_of(display, app.pid(), true).empty(); }))
      << "the widget waits hidden";
  HotkeyKeyboard keys;

  keys.press();
  std::vector<Window> widget;
  ASSERT_TRUE(within(kGenerous, [&] { return (widget = viewable_windows_of(display, app.pid(), true)).size() == 1; }))
      << "the widget did not appear: " << recording_events(app);
  ASSERT_TRUE(within(kGenerous, [&] { return !app.records_of("recording_start_finished").empty(); }));
  const WindowRect rect = window_rect(display, widget[0]);
  ASSERT_TRUE(within(kGenerous, [&] { return distinct_colours(display, rect) > 20; }))
      << "the widget's pill and text are drawn";
  // The microphone hears a faint hum: short, dim bars. The sounds last as
  // long as the waits for them may.
  Tone hum(sandbox.root(), 90, "0.005");
  std::this_thread::sleep_for(1500ms);
  const std::size_t quiet = bright_level_pixels(display, rect);
  std::size_t loud = 0;
  {
    Tone tone(sandbox.root(), 60);
    EXPECT_TRUE(within(kGenerous, [&] { return (loud = bright_level_pixels(display, rect)) > quiet + 150; }))
        << "the bars did not rise with the tone: quiet " << quiet << ", loud " << loud;
    std::this_thread::sleep_for(2500ms);
    keys.release();
  }
  ASSERT_TRUE(within(kGenerous, [&] { return !app.records_of("realtime_recognition_completed").empty(); }));
  EXPECT_TRUE(within(kGenerous, [&] { return viewable_windows_of(display, app.pid(), true).empty(); }))
      << "the widget stays on screen after the dictation";

  // The level pipeline of the recording is keyed by its id.
  auto pipeline = app.records_of("widget_audio_pipeline_start");
  ASSERT_EQ(pipeline.size(), 1u);
  EXPECT_NE(pipeline[0].find("message")->as_string().find("stream_id=1"), std::string::npos)
      << pipeline[0].find("message")->as_string();
}

std::string hex_of(std::string_view text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(RecordingProgram, TheQuickAddHotkeyHandsTheSelectedTextToTheReplacementPage) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  ScreenConnection screen;
  Display* display = screen.display;
  ASSERT_NE(display, nullptr);
  DesktopSandbox sandbox;
  set_settings(sandbox, {{"quickAddReplacementHotkey", json::Value("Ctrl+Alt+J")}});
  auto program = start_program(sandbox);
  ASSERT_TRUE(program);
  DesktopProcess& app = *program;

  // A GTK window of another program holds the focus with its text selected.
  LineChild window;
  SpawnOptions options;
  options.program = VOXMERIN_TEST_WINDOW;
  ASSERT_TRUE(window.start(options));
  const std::string selected = "превед медвед";
  ASSERT_EQ(window.command("set " + hex_of(selected)), "ok");
  ASSERT_EQ(window.command("focus"), "ok");
  ASSERT_TRUE(viewable_windows_of(display, app.pid()).empty());

  HotkeyKeyboard keys({XK_Control_L, XK_Alt_L, XK_j});
  keys.press();
  std::this_thread::sleep_for(100ms);
  keys.release();

  std::optional<json::Value> request;
  std::chrono::steady_clock::time_point requested;
  ASSERT_TRUE(within(kGenerous, [&] {
    auto reply = app.command("main", "get_quick_add_replacement_request", "{}");
    if (!reply || !reply->find("ok")->as_bool() || reply->find("value")->is_null()) return false;
    request = *reply->find("value");
    requested = std::chrono::steady_clock::now();
    return true;
  })) << read_text_file(sandbox.app_log());
  EXPECT_EQ(request->find("text")->as_string(), selected);
  const std::string id(request->find("id")->as_string());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(within(kGenerous, [&] { return viewable_windows_of(display, app.pid()).size() == 1; }))
      << "the main window opens for the new rule";

  // The page confirms the request: nothing is pending any more.
  auto acknowledged = app.command("main", "acknowledge_quick_add_replacement_request", "{\"id\":\"" + id + "\"}");
  ASSERT_TRUE(acknowledged && acknowledged->find("ok")->as_bool());
  auto after = app.command("main", "get_quick_add_replacement_request", "{}");
  ASSERT_TRUE(after && after->find("ok")->as_bool());
  EXPECT_TRUE(after->find("value")->is_null());
  // The dictation hotkey works again: the claim ended with the copy.
  // The listener takes XTest keys that arrive within 2 s of the copy's
  // synthetic Ctrl+C for the program's own and ignores them; this test's
  // "user" types through XTest, so it waits till that time is over for
  // certain: the copy was sent before the request could be read.
  std::this_thread::sleep_until(requested + 2100ms);
  HotkeyKeyboard dictation;
  auto job = dictate(app, dictation, 600ms, 0);
  EXPECT_TRUE(job) << recording_events(app);
}

}  // namespace
}  // namespace voxmerin::testing
