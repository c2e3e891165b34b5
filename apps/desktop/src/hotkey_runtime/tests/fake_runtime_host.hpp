#pragma once

// A host for the hotkey runtime that records what the runtime asks of the
// program and lets the test steer settings, flags and backends.

#include <map>
#include <mutex>
#include <thread>

#include "voxmerin/hotkey_listener/fake_hook_backend.hpp"
#include "voxmerin/hotkey_runtime/hotkey_runtime.hpp"
#include "voxmerin/platform/fake_session_monitor.hpp"

namespace voxmerin::testing {

struct LogRecord {
  std::string event, message;
  std::optional<LogFields> fields;
};

class FakeRuntimeHost final : public HotkeyRuntimeHost {
 public:
  std::mutex mutex;
  HotkeySettings settings;
  bool shutting = false, idle = true, installing = false, post_fails = false, monitor_fails = false;
  std::optional<std::string> error_text;
  int home_changed = 0, released_slots = 0;
  std::vector<LogRecord> logs;
  std::vector<std::pair<std::string, std::string>> reports;
  std::vector<HotkeyAppError> notices, logged_errors;
  std::vector<std::pair<std::string, RecordingRequest>> requests;
  std::vector<std::string> microphone;  // "invalidate:<reason>", "prime:<reason>"
  std::vector<std::shared_ptr<FakeHookControl>> backends;
  std::function<void(FakeHookControl&)> configure_backend;
  std::shared_ptr<RepeatLastDictationState> repeat = std::make_shared<RepeatLastDictationState>();
  std::function<void()> repeat_body = [] {};
  platform::FakeSessionMonitor* monitor = nullptr;
  // Set to use real parts instead of the fakes.
  std::function<std::unique_ptr<HotkeyBackend>()> backend_factory;
  std::function<Result<std::unique_ptr<platform::SessionMonitor>, std::string>(platform::SessionEventHandler)>
      monitor_factory;

  template <class F>
  auto locked(F f) {
    std::lock_guard lock(mutex);
    return f();
  }

  HotkeySettings hotkey_settings() override { return locked([&] { return settings; }); }
  Result<HotkeyBinding, HotkeyListenerError> parse_hotkey(std::string_view text) override {
    static const std::map<std::string, HotkeyBinding, std::less<>> known = {
        {"Ctrl+Space", {true, false, false, false, "Space"}}, {"Alt+K", {false, true, false, false, "K"}},
        {"F13", {false, false, false, false, "F13"}},         {"Ctrl+Win", {true, false, false, true, {}}},
        {"Shift+F2", {false, false, true, false, "F2"}}};
    auto it = known.find(text);
    if (it == known.end())
      return Err(HotkeyListenerError{HotkeyListenerErrorKind::InvalidHotkey,
                                     "unsupported hotkey key: " + std::string(text)});
    return it->second;
  }
  bool shutting_down() override { return locked([&] { return shutting; }); }
  void set_hotkey_runtime_error(std::optional<std::string> text) override {
    locked([&] { error_text = std::move(text); });
  }
  void emit_desktop_home_changed() override { locked([&] { ++home_changed; }); }
  bool try_claim_idle_dictation() override { return locked([&] { return idle; }); }
  void release_text_output_slot() override { locked([&] { ++released_slots; }); }
  // Called (outside the lock) after each log line ("log:<event>") and notice ("notice:<code>").
  std::function<void(const std::string& what)> on_output;
  void log_info(std::string_view event, std::string_view message, std::optional<LogFields> fields) override {
    locked([&] { logs.push_back({std::string(event), std::string(message), std::move(fields)}); });
    if (on_output) on_output("log:" + std::string(event));
  }
  std::optional<std::string> report_operation_message(std::string_view operation, std::string_view detail) override {
    return locked([&] {
      reports.emplace_back(operation, detail);
      return std::optional<std::string>("event-" + std::to_string(reports.size()));
    });
  }
  void log_app_error_with_diagnostic(std::string_view, std::string_view, const HotkeyAppError& error) override {
    locked([&] { logged_errors.push_back(error); });
  }
  void show_error_notification(const HotkeyAppError& error) override {
    locked([&] { notices.push_back(error); });
    if (on_output) on_output("notice:" + error.code);
  }
  Result<void, std::string> post_to_main_thread(std::function<void()> task) override {
    if (locked([&] { return post_fails; })) return Err(std::string("the event loop has ended"));
    task();
    return Ok{};
  }
  std::function<void(const char* kind)> on_request;  // called after the request is recorded
  void request(const char* kind, const RecordingRequest& r) {
    locked([&] { requests.emplace_back(kind, r); });
    if (on_request) on_request(kind);
  }
  void request_recording_start(const RecordingRequest& r) override { request("start", r); }
  void request_recording_stop(const RecordingRequest& r) override { request("stop", r); }
  void request_recording_toggle(const RecordingRequest& r) override { request("toggle", r); }
  bool quick_add_managed() override { return false; }
  void start_quick_add_replacement() override {}
  void set_quick_add_hotkey_released() override {}
  std::shared_ptr<RepeatLastDictationState> repeat_last_dictation() override { return repeat; }
  void run_repeat_last_dictation() override { repeat_body(); }
  void invalidate_prepared_microphone_logged(std::string_view reason) override {
    locked([&] { microphone.push_back("invalidate:" + std::string(reason)); });
  }
  void prime_prepared_microphone(std::string_view reason) override {
    locked([&] { microphone.push_back("prime:" + std::string(reason)); });
  }
  bool update_installing() override { return locked([&] { return installing; }); }
  Result<std::unique_ptr<platform::SessionMonitor>, std::string> start_session_monitor(
      platform::SessionEventHandler handler) override {
    if (monitor_factory) return monitor_factory(std::move(handler));
    if (monitor_fails) return Err(std::string("widget window is unavailable"));
    auto fake = std::make_unique<platform::FakeSessionMonitor>(std::move(handler));
    monitor = fake.get();
    return std::unique_ptr<platform::SessionMonitor>(std::move(fake));
  }
  std::unique_ptr<HotkeyBackend> make_hotkey_backend() override {
    if (backend_factory) return backend_factory();
    auto control = std::make_shared<FakeHookControl>();
    locked([&] {
      if (configure_backend) configure_backend(*control);
      backends.push_back(control);
    });
    return std::make_unique<FakeHookBackend>(control);
  }

  std::shared_ptr<FakeHookControl> backend(std::size_t i) {
    return locked([&] { return i < backends.size() ? backends[i] : nullptr; });
  }
  std::size_t backend_count() { return locked([&] { return backends.size(); }); }
  bool has_log(std::string_view event) {
    return locked([&] {
      for (const auto& r : logs)
        if (r.event == event) return true;
      return false;
    });
  }
};

}  // namespace voxmerin::testing
