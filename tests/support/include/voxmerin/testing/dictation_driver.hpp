#pragma once

// Driving dictations of the real program under the harness, as a user does:
// the hotkey (Ctrl+Space) pressed and released on the X server through
// XTest, and sound played into the sink "micfeed" behind the virtual
// microphone "voxmic". The caller links x11 and xtst.
//
//   HotkeyKeyboard keys;
//   keys.press();
//   play_into_microphone(wav);   // blocks until played
//   keys.release();

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "voxmerin/common/child_process.hpp"

namespace voxmerin::testing {

// A hotkey held on the X server through XTest: Ctrl+Space unless told;
// pressed in order, released in reverse; keys still held are released when
// the keyboard goes.
class HotkeyKeyboard {
 public:
  explicit HotkeyKeyboard(std::vector<KeySym> keys = {XK_Control_L, XK_space}) : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no X display");
    for (KeySym key : keys) codes_.push_back(XKeysymToKeycode(display_, key));
  }
  ~HotkeyKeyboard() {
    if (held_) release();
    XCloseDisplay(display_);
  }
  HotkeyKeyboard(const HotkeyKeyboard&) = delete;
  HotkeyKeyboard& operator=(const HotkeyKeyboard&) = delete;

  // Each returns once the server has taken the keys: keys of two keyboards
  // pressed one after the other reach it in that order.
  void press() {
    for (KeyCode code : codes_) XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XSync(display_, False);
    held_ = true;
  }
  void release() {
    for (auto code = codes_.rbegin(); code != codes_.rend(); ++code)
      XTestFakeKeyEvent(display_, *code, False, CurrentTime);
    XSync(display_, False);
    held_ = false;
  }

 private:
  Display* display_;
  std::vector<KeyCode> codes_;
  bool held_ = false;
};

// `argv` started with its output dropped.
inline SpawnOptions quiet_spawn_options(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.stdout_mode = StdioMode::null;
  options.stderr_mode = StdioMode::null;
  return options;
}

// Runs a program to its end with its output dropped; its exit code, -1 when
// it did not start or did not exit normally.
inline int run_quietly(const std::vector<std::string>& argv) {
  auto child = ChildProcess::spawn(quiet_spawn_options(argv));
  if (!child) return -1;
  auto status = child->wait();
  return status && status->code ? *status->code : -1;
}

// `argv` started with its output dropped; throws when it cannot start.
inline ChildProcess spawn_or_die(const std::vector<std::string>& argv) {
  auto child = ChildProcess::spawn(quiet_spawn_options(argv));
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// A 1 kHz tone played into the sink behind "voxmic" for `seconds`, from its
// construction on; the player stops when the tone goes.
class Tone {
 public:
  Tone(const std::filesystem::path& folder, int seconds, const std::string& volume = "0.5") {
    const std::string wav = (folder / ("tone-" + volume + ".wav")).string();
    if (run_quietly({"sox", "-n", "-r", "48000", "-c", "1", wav, "synth", std::to_string(seconds), "sine", "1000",
                     "vol", volume}) != 0) {
      throw std::runtime_error("sox could not make the tone");
    }
    // A short latency, so that the sink behind the microphone renders the
    // tone in small blocks as a real microphone delivers it.
    player_.emplace(spawn_or_die({"paplay", "--latency-msec=20", "-d", "micfeed", wav}));
  }

 private:
  std::optional<ChildProcess> player_;
};

// Mono 16-bit PCM WAV of `samples` at `rate`.
inline void write_pcm16_wav(const std::filesystem::path& path, const std::vector<float>& samples, int rate) {
  std::ofstream out(path, std::ios::binary);
  auto put = [&](auto value) { out.write(reinterpret_cast<const char*>(&value), sizeof value); };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put(std::uint32_t{36 + data_bytes});
  out.write("WAVEfmt ", 8);
  put(std::uint32_t{16});
  put(std::uint16_t{1});
  put(std::uint16_t{1});
  put(static_cast<std::uint32_t>(rate));
  put(static_cast<std::uint32_t>(rate * 2));
  put(std::uint16_t{2});
  put(std::uint16_t{16});
  out.write("data", 4);
  put(data_bytes);
  for (float s : samples) put(static_cast<std::int16_t>(std::lround(s * 32767)));
}

// The tone-burst words of the generated test model (tools/test-models):
// 400 Hz "да", 700 "нет", 1200 "при", 2000 "вет", 3200 "мир", 5000 "тест";
// each burst lasts 0.4 s and is followed by 0.2 s of silence.
inline std::vector<float> tone_words(const std::vector<double>& tones, double lead_silence_s = 0.2,
                                     double tail_silence_s = 0.0, int rate = 48000) {
  std::vector<float> s(static_cast<std::size_t>(lead_silence_s * rate), 0.0f);
  for (double hz : tones) {
    const auto n = static_cast<std::size_t>(0.4 * rate);
    for (std::size_t i = 0; i < n; ++i)
      s.push_back(static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / rate)));
    s.insert(s.end(), static_cast<std::size_t>(0.2 * rate), 0.0f);
  }
  s.insert(s.end(), static_cast<std::size_t>(tail_silence_s * rate), 0.0f);
  return s;
}

// Plays a WAV file into the virtual microphone and waits until it ends; the
// exit code of paplay.
inline int play_into_microphone(const std::filesystem::path& wav) {
  return run_quietly({"paplay", "--latency-msec=20", "-d", "micfeed", wav.string()});
}

}  // namespace voxmerin::testing
