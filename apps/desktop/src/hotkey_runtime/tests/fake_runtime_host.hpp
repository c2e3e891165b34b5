/*
 * Stands in for the program behind the hotkey runtime's host interface. Settings and flags are
 * read when the runtime asks for them, so a test can change them between events, while requests,
 * microphone calls and new backends are appended to lists the test reads back. The runtime's
 * threads and the test meet here, so the shared state goes through one mutex by way of locked().
 * Factories, when set, take the place of the fake monitor and the fake backend.
 */
#pragma once

// A host for the hotkey runtime that records what the runtime asks of the
// program and lets the test steer settings, flags and backends. The core
// services are a testing::FakeCoreServices beside it.

#include <map>
#include <mutex>
#include <thread>

#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/hotkey_listener/fake_hook_backend.hpp"
#include "voxmerin/hotkey_runtime/hotkey_runtime.hpp"
#include "voxmerin/platform/fake_session_monitor.hpp"

namespace voxmerin::testing {

class FakeRuntimeHost final : public HotkeyRuntimeHost {
 public:
  std::mutex mutex;
  HotkeySettings settings;
  bool idle = true, installing = false, monitor_fails = false;
  std::optional<std::string> error_text;
  int repeat_presses = 0, repeat_releases = 0;
  std::vector<std::pair<std::string, core::RecordingRequest>> requests;
  std::vector<std::string> microphone;  // "invalidate:<reason>", "prime:<reason>"
  std::vector<std::shared_ptr<FakeHookControl>> backends;
  std::function<void(FakeHookControl&)> configure_backend;
  // Points into a monitor owned by whoever took the result of start_session_monitor, so it may be
  // used only while that owner keeps it. It stays null when the monitor fails or comes from
  // monitor_factory.
  platform::FakeSessionMonitor* monitor = nullptr;
  // Set to use real parts instead of the fakes.
  std::function<std::unique_ptr<HotkeyBackend>()> backend_factory;
  std::function<Result<std::unique_ptr<platform::SessionMonitor>, std::string>(platform::SessionEventHandler)>
      monitor_factory;

  // Returns by value, so what the caller gets is a copy that stays valid after the lock is gone.
  // The mutex is not recursive: calling locked() from inside f would deadlock.
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(mutex);
    return f();
  }

  HotkeySettings hotkey_settings() override {
    return locked([&] { return settings; });
  }
  Result<HotkeyBinding, HotkeyListenerError> parse_hotkey(std::string_view text) override {
    // The transparent comparator lets find() take the string_view without building a string. A
    // text has to match a key exactly, so "Ctrl+Foo" ends as InvalidHotkey.
    static const std::map<std::string, HotkeyBinding, std::less<>> known = {
        {"Ctrl+Space", {true, false, false, false, "Space"}},
        {"Alt+K", {false, true, false, false, "K"}},
        {"F13", {false, false, false, false, "F13"}},
        {"Ctrl+Win", {true, false, false, true, {}}},
        {"Shift+F2", {false, false, true, false, "F2"}}};
    auto it = known.find(text);
    if (it == known.end())
      return Err(
          HotkeyListenerError{HotkeyListenerErrorKind::InvalidHotkey, "unsupported hotkey key: " + std::string(text)});
    return it->second;
  }
  void set_hotkey_runtime_error(std::optional<std::string> text) override {
    locked([&] { error_text = std::move(text); });
  }
  std::function<void(const char* kind)> on_request;  // called after the request is recorded
  void request(const char* kind, const core::RecordingRequest& r) {
    locked([&] { requests.emplace_back(kind, r); });
    // Runs outside the lock, so the callback may itself call locked() to look at the recorded
    // requests.
    if (on_request) on_request(kind);
  }
  void request_recording_start(const core::RecordingRequest& r) override { request("start", r); }
  void request_recording_stop(const core::RecordingRequest& r) override { request("stop", r); }
  void request_recording_toggle(const core::RecordingRequest& r) override { request("toggle", r); }
  bool quick_add_managed() override { return false; }
  void start_quick_add_replacement() override {}
  void set_quick_add_hotkey_released() override {}
  void start_repeat_last_dictation() override {
    locked([&] { ++repeat_presses; });
  }
  void set_repeat_hotkey_released() override {
    locked([&] { ++repeat_releases; });
  }
  void invalidate_prepared_microphone_logged(core::PreparedMicrophoneInvalidation reason) override {
    const std::string name(core::prepared_microphone_invalidation_name(reason));
    locked([&] { microphone.push_back("invalidate:" + name); });
  }
  void prime_prepared_microphone(std::string_view reason) override {
    locked([&] { microphone.push_back("prime:" + std::string(reason)); });
  }
  bool update_installing() override {
    return locked([&] { return installing; });
  }
  Result<std::unique_ptr<platform::SessionMonitor>, std::string> start_session_monitor(
      platform::SessionEventHandler handler) override {
    if (monitor_factory) return monitor_factory(std::move(handler));
    if (monitor_fails) return Err(std::string("widget window is unavailable"));
    auto fake = std::make_unique<platform::FakeSessionMonitor>(std::move(handler));
    // The pointer has to be taken before the move below empties the unique_ptr.
    monitor = fake.get();
    return std::unique_ptr<platform::SessionMonitor>(std::move(fake));
  }
  std::unique_ptr<HotkeyBackend> make_hotkey_backend() override {
    if (backend_factory) return backend_factory();
    auto control = std::make_shared<FakeHookControl>();
    locked([&] {
      // Runs with the mutex held, so configure_backend must not call locked(). It runs before the
      // control is listed, so a backend the test can see is already configured.
      if (configure_backend) configure_backend(*control);
      backends.push_back(control);
    });
    return std::make_unique<FakeHookBackend>(control);
  }

  // Gives null for an index not created yet. Backends are numbered in order of creation: 0 is the
  // first listener's, 1 its first replacement's.
  std::shared_ptr<FakeHookControl> backend(std::size_t i) {
    return locked([&] { return i < backends.size() ? backends[i] : nullptr; });
  }
  std::size_t backend_count() {
    return locked([&] { return backends.size(); });
  }
};

}  // namespace voxmerin::testing
