#pragma once

// The real program in a sandbox with a GTK text window of the test in front
// (the key output's test window, which also owns the clipboard), driven as
// a user does: the hotkey held through XTest while tone-burst words of the
// generated test model play into the virtual microphone. Shared by the
// dictation e2e tests and the dictation benchmark; needs the harness, x11,
// xtst and VOXMERIN_TEST_WINDOW.

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_window_client.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/dictation_driver.hpp"

namespace voxmerin::testing {

// The tones of the test model's words.
inline constexpr double kToneDa = 400, kToneNet = 700, kTonePri = 1200, kToneVet = 2000, kToneMir = 3200,
                        kToneTest = 5000;

inline std::string compact_json(const json::Value& value) {
  auto text = json::to_compact(value);
  return text ? *text : std::string();
}

template <class F>
bool within(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A field of a log record as text (numbers in their JSON form); "" when absent.
inline std::string log_field(const json::Value& record, std::string_view key) {
  const json::Value* fields = record.find("fields");
  const json::Value* value = fields ? fields->find(key) : nullptr;
  if (!value) return "";
  return value->is_string() ? value->as_string() : compact_json(*value);
}

class DictationRig {
 public:
  // What a test changes in the data file before the real start, and the
  // program's extra environment.
  struct Setup {
    std::vector<std::pair<std::string, json::Value>> settings;  // after "playSounds": false
    std::vector<json::Value> rules;                             // appended replacement rules
    std::vector<json::Value> commands;                          // appended voice commands
    std::vector<std::pair<std::string, json::Value>> ai;        // AI command settings
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool accessible_window = false;                                 // the window's text readable through AT-SPI
    std::vector<std::string> launcher;                              // both starts (DesktopProcess)
    std::function<void(const DesktopSandbox&)> before_first_start;  // files the first start finds
  };

  // Runs the program once so that it writes its data file, makes the
  // changes of `setup` there, then starts it for real and opens the window,
  // which takes the focus. Any failure is in `error`.
  DictationRig() : DictationRig(Setup()) {}
  explicit DictationRig(const Setup& setup) {
    using namespace std::chrono_literals;
    if (setup.before_first_start) setup.before_first_start(sandbox);
    {
      DesktopProcess first(sandbox, {"--hidden"}, {}, setup.launcher);
      if (!first.wait_for_event("app_ready")) {
        error = "the first start failed: " + first.standard_error();
        return;
      }
      first.terminate();
      (void)first.wait_exit(20s);
    }
    auto data = json::parse(read_text_file(sandbox.data_file()));
    if (!data) {
      error = "the data file is not JSON";
      return;
    }
    auto& file = data->as_object();
    json::Value& s = file.at("settings");
    s.set("playSounds", false);
    for (auto& [key, value] : setup.settings) s.set(key, value);
    for (const auto& rule : setup.rules) file.at("replacements").as_object().at("items").as_array().push_back(rule);
    auto& commands = file.at("commands").as_object();
    for (const auto& command : setup.commands) commands.at("items").as_array().push_back(command);
    for (auto& [key, value] : setup.ai) commands.at("ai").set(key, value);
    std::ofstream(sandbox.data_file(), std::ios::binary | std::ios::trunc) << compact_json(*data);

    app = std::make_unique<DesktopProcess>(sandbox, std::vector<std::string>{"--hidden"}, setup.env, setup.launcher);
    if (!app->wait_for_event("app_ready") || !app->wait_for_event("model_runner_ready", 30s)) {
      error = "the program did not start: " + app->standard_error();
      return;
    }
    if (!window.start(setup.accessible_window)) error = "the test window did not start";
  }

  bool ready() const { return error.empty(); }

  // What another application copied: the window owns the clipboard.
  bool own_clipboard(const std::string& text, const std::string& png) {
    return window.command("own " + to_hex(text) + " " + to_hex(png)) == "ok";
  }

  struct Spoken {
    bool capturing = false;  // the recording started
    std::size_t completed_before = 0;
    std::chrono::steady_clock::time_point released;
  };
  struct Dictation {
    std::optional<json::Value> completed;  // the job's "realtime_recognition_completed"
    std::chrono::steady_clock::time_point released;
  };

  // Holds the hotkey while `tones` (0.4 s bursts, 0.2 s apart) play into the
  // microphone, then releases it.
  Spoken speak(const std::vector<double>& tones, double tail_silence_s = 0.0) {
    return speak_with(
        tones, tail_silence_s, [&] { keys.press(); }, [&] { keys.release(); });
  }
  // The same with the hotkey pressed by `press` and let go by `release`.
  template <class Press, class Release>
  Spoken speak_with(const std::vector<double>& tones, double tail_silence_s, Press press, Release release) {
    using namespace std::chrono_literals;
    Spoken out;
    const std::size_t started = app->records_of("recording_capture_started").size();
    out.completed_before = app->records_of("realtime_recognition_completed").size();
    const auto wav = sandbox.root() / "words.wav";
    write_pcm16_wav(wav, tone_words(tones, 0.2, tail_silence_s), 48000);
    press();
    out.capturing = within(10s, [&] { return app->records_of("recording_capture_started").size() > started; });
    std::this_thread::sleep_for(200ms);
    (void)play_into_microphone(wav);
    std::this_thread::sleep_for(300ms);
    release();
    out.released = std::chrono::steady_clock::now();
    return out;
  }

  // The completion record of the job `spoken` made (60 s at most).
  std::optional<json::Value> wait_completed(const Spoken& spoken) {
    std::optional<json::Value> record;
    if (!spoken.capturing) return record;
    within(std::chrono::seconds(60), [&] {
      auto records = app->records_of("realtime_recognition_completed");
      if (records.size() > spoken.completed_before) record = records.back();
      return record.has_value();
    });
    return record;
  }

  Dictation dictate(const std::vector<double>& tones, double tail_silence_s = 0.0) {
    const Spoken spoken = speak(tones, tail_silence_s);
    return {wait_completed(spoken), spoken.released};
  }

  // Changes settings through the front end's command; "" or the failure.
  std::string save_settings(const std::vector<std::pair<std::string, json::Value>>& changes) {
    auto reply = app->command("main", "desktop_get_settings", "{}");
    if (!reply || !reply->find("value")) return "no settings: " + (reply ? compact_json(*reply) : "");
    json::Value settings = *reply->find("value")->find("settings");
    for (auto& [key, value] : changes) settings.set(key, value);
    auto saved = app->command("main", "desktop_save_settings",
                              "{\"settings\":" + compact_json(settings) + ",\"expectedImportGeneration\":0}");
    if (!saved || !saved->find("ok") || !saved->find("ok")->as_bool())
      return saved ? compact_json(*saved) : "no answer";
    return "";
  }

  json::Value data_file() const {
    auto parsed = json::parse(read_text_file(sandbox.data_file()));
    return parsed ? *parsed : json::Value();
  }

  DesktopSandbox sandbox;
  std::unique_ptr<DesktopProcess> app;
  TestWindow window;
  HotkeyKeyboard keys;
  std::string error;
};

}  // namespace voxmerin::testing
