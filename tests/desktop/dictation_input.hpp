#pragma once

// What a user does to dictate, under the harness: the hotkey Ctrl+Space
// pressed and released on the X server (XTest), and a 1 kHz tone played into
// the sink behind the virtual microphone "voxmic".

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "voxmerin/common/child_process.hpp"

struct _XDisplay;

namespace voxmerin::testing {

inline ChildProcess spawn_or_die(std::vector<std::string> argv) {
  SpawnOptions options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.stdout_mode = StdioMode::null;
  options.stderr_mode = StdioMode::null;
  auto child = ChildProcess::spawn(options);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

inline int run(std::vector<std::string> argv) {
  auto child = spawn_or_die(std::move(argv));
  auto status = child.wait();
  return status && status->code ? *status->code : -1;
}

// A 1 kHz tone played into the sink behind "voxmic" for `seconds`.
class Tone {
 public:
  Tone(const std::filesystem::path& folder, int seconds, const std::string& volume = "0.5") {
    const std::string wav = (folder / ("tone-" + volume + ".wav")).string();
    if (run({"sox", "-n", "-r", "48000", "-c", "1", wav, "synth", std::to_string(seconds), "sine", "1000", "vol",
             volume}) != 0) {
      throw std::runtime_error("sox could not make the tone");
    }
    // A short latency, so that the sink behind the microphone renders the
    // tone in small blocks as a real microphone delivers it.
    player_.emplace(spawn_or_die({"paplay", "--latency-msec=20", "-d", "micfeed", wav}));
  }

 private:
  std::optional<ChildProcess> player_;
};

// A hotkey held on the X server through XTest: Ctrl+Space unless told
// (keysyms); keys still held are released when the keyboard goes.
// (dictation_input.cpp: the X headers' macros stay out of the tests.)
class Keyboard {
 public:
  Keyboard();
  explicit Keyboard(const std::vector<unsigned long>& keysyms);
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  void press();
  void release();

 private:
  ::_XDisplay* display_;
  std::vector<unsigned char> codes_;
  bool held_ = false;
};

}  // namespace voxmerin::testing
