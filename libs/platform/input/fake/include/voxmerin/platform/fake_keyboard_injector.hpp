#pragma once

// A keyboard injector for tests: records what is sent, takes as many events
// as the test allows, and reports the keys the test holds; a burst whose
// guard key the test holds is refused. A scripted result can report a guard
// key met while the events went out (`held` with events taken).

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "voxmerin/platform/keyboard_injector.hpp"

namespace voxmerin::platform {

class FakeKeyboardInjector final : public KeyboardInjector {
 public:
  SendResult send(std::span<const KeyEvent> events, std::span<const std::uint16_t> guard) override;
  std::vector<std::uint16_t> held_keys(std::span<const std::uint16_t> virtual_keys) override;
  std::vector<std::string> held_key_names() override;

  // The results of the next sends, in order; without one, every event is taken.
  void script_send(SendResult result);
  void hold(std::uint16_t virtual_key);
  // Runs after each send with the events taken (another application
  // reacting to the keys, e.g. copying on Ctrl+C).
  void on_send(std::function<void(std::span<const KeyEvent>)> action);
  void release(std::uint16_t virtual_key);
  // Holds a key that is no modifier, by its name ("A"): kAnyNonModifierKey
  // counts as held while one is.
  void hold_key(std::string name);

  // Every send call that was not refused for a held guard key, with the
  // events it was given.
  std::vector<std::vector<KeyEvent>> sends() const;

 private:
  mutable std::mutex mutex_;
  std::deque<SendResult> scripted_;
  std::set<std::uint16_t> held_;
  std::vector<std::string> held_names_;
  std::vector<std::vector<KeyEvent>> sends_;
  std::function<void(std::span<const KeyEvent>)> on_send_;
};

}  // namespace voxmerin::platform
