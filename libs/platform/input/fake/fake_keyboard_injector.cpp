/*
 * Plays the keyboard for tests: a send is checked against the held keys, recorded, answered from
 * the script and then passed to the callback. One mutex guards this state across threads. Script,
 * held keys and callback take effect only on sends that start after they are set.
 */
#include "voxmerin/platform/fake_keyboard_injector.hpp"

#include <algorithm>

namespace voxmerin::platform {

SendResult FakeKeyboardInjector::send(std::span<const KeyEvent> events, std::span<const std::uint16_t> guard) {
  SendResult result{static_cast<std::uint32_t>(events.size()), 0};
  std::function<void(std::span<const KeyEvent>)> action;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::uint16_t> held;
    for (std::uint16_t vk : guard) {
      if (held_.count(vk)) held.push_back(vk);
    }
    // A refusal returns before the script is touched, so the scripted result stays queued for the
    // next unrefused send.
    if (!held.empty()) return SendResult{0, 0, std::move(held)};
    sends_.emplace_back(events.begin(), events.end());
    if (!scripted_.empty()) {
      result = scripted_.front();
      scripted_.pop_front();
      // Keeps first() below within the span: a script accepting 5 of 3 events yields 3.
      result.accepted = std::min<std::uint32_t>(result.accepted, static_cast<std::uint32_t>(events.size()));
    }
    action = on_send_;
  }
  // Runs on a copy outside the lock, so the callback can call this object without deadlocking.
  if (action) action(events.first(result.accepted));
  return result;
}

void FakeKeyboardInjector::on_send(std::function<void(std::span<const KeyEvent>)> action) {
  std::lock_guard lock(mutex_);
  on_send_ = std::move(action);
}

std::vector<std::uint16_t> FakeKeyboardInjector::held_keys(std::span<const std::uint16_t> virtual_keys) {
  std::lock_guard lock(mutex_);
  std::vector<std::uint16_t> held;
  for (std::uint16_t vk : virtual_keys) {
    if (held_.count(vk)) held.push_back(vk);
  }
  return held;
}

std::vector<std::string> FakeKeyboardInjector::held_key_names() {
  std::lock_guard lock(mutex_);
  return held_names_;
}

void FakeKeyboardInjector::hold_key(std::string name) {
  std::lock_guard lock(mutex_);
  held_.insert(kAnyNonModifierKey);
  held_names_.push_back(std::move(name));
}

void FakeKeyboardInjector::script_send(SendResult result) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(result);
}

void FakeKeyboardInjector::hold(std::uint16_t virtual_key) {
  std::lock_guard lock(mutex_);
  held_.insert(virtual_key);
}

void FakeKeyboardInjector::release(std::uint16_t virtual_key) {
  std::lock_guard lock(mutex_);
  held_.erase(virtual_key);
  // One release drops every name, however many hold_key() calls added them, since they share one
  // entry in the set.
  if (virtual_key == kAnyNonModifierKey) held_names_.clear();
}

std::vector<std::vector<KeyEvent>> FakeKeyboardInjector::sends() const {
  std::lock_guard lock(mutex_);
  return sends_;
}

}  // namespace voxmerin::platform
