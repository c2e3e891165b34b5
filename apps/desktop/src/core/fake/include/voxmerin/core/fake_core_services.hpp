#pragma once

// CoreServices for tests: records every call, runs posted tasks at once, and
// lets the test set the shutdown flag and make posting or emitting fail.
// Given an application log (`app_log`), log lines and reports also go there
// as the program writes them (and a report's event id is the real one).

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "voxmerin/core/core_services.hpp"
#include "voxmerin/core/notification_item.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/failure_reporters.hpp"

namespace voxmerin::testing {

class FakeCoreServices final : public core::CoreServices {
 public:
  struct LogRecord {
    AppLogLevel level = AppLogLevel::info;
    std::string event, message;
    std::optional<LogFields> fields;
  };

  mutable std::mutex mutex;
  std::optional<AppLogHandle> app_log;
  bool shutting = false, post_fails = false, emit_fails = false;
  std::vector<LogRecord> logs;
  std::vector<std::pair<std::string, std::string>> reports;  // operation, detail
  std::vector<AppError> notices, logged_errors;              // notices: notify_error's and the errors of notify's items
  std::vector<core::Notice> items;                           // notify's
  std::vector<std::string> events;                           // emitted event names, in order

  template <class F>
  auto locked(F f) const {
    std::lock_guard lock(mutex);
    return f();
  }

  // Called (outside the lock) after each log line ("log:<event>") and each
  // notice ("notice:<code>"); set it before the code under test runs.
  std::function<void(const std::string& what)> on_output;

  void log(AppLogLevel level, std::string_view event, std::string_view message,
           std::optional<LogFields> fields) override {
    if (app_log) {
      if (auto ts = app_log_time_ms_now(*app_log))
        (void)write_app_log_record(*app_log, *ts, level, event, message, fields);
    }
    locked([&] { logs.push_back({level, std::string(event), std::string(message), std::move(fields)}); });
    if (on_output) on_output("log:" + std::string(event));
  }
  std::optional<std::string> report_failure(std::string_view operation, std::string_view detail,
                                            std::source_location where) override {
    auto id = app_log ? report_operation_message(*app_log, operation, detail, where) : std::nullopt;
    return locked([&] {
      reports.emplace_back(operation, detail);
      return app_log ? id : std::optional<std::string>("event-" + std::to_string(reports.size()));
    });
  }
  std::optional<std::string> report_error(std::string_view operation, const AnyError& error,
                                          std::string_view error_text, std::source_location where) override {
    auto id = app_log ? report_operation_error(*app_log, operation, error, error_text, where) : std::nullopt;
    return locked([&] {
      reports.emplace_back(operation, error_text);
      return app_log ? id : std::optional<std::string>("event-" + std::to_string(reports.size()));
    });
  }
  void log_app_error(std::string_view, std::string_view, const AppError& error) override {
    locked([&] { logged_errors.push_back(error); });
  }
  void notify(const core::Notice& item) override {
    locked([&] {
      items.push_back(item);
      if (item.error) notices.push_back(*item.error);
    });
    if (on_output && item.error) on_output("notice:" + item.error->code);
  }
  void notify_error(const AppError& error) override {
    locked([&] { notices.push_back(error); });
    if (on_output) on_output("notice:" + error.code);
  }
  Result<void, std::string> post_to_main_thread(std::function<void()> task) override {
    if (locked([&] { return post_fails; })) return Err(std::string("the event loop has ended"));
    task();
    return Ok{};
  }
  Result<void, std::string> emit_ui_event(std::string_view event, json::Value) override {
    return locked([&]() -> Result<void, std::string> {
      if (emit_fails) return Err(std::string("the windows are gone"));
      events.emplace_back(event);
      return Ok{};
    });
  }
  bool shutting_down() const override {
    return locked([&] { return shutting; });
  }

  bool has_log(std::string_view event) const { return count_logs(event) != 0; }
  std::size_t count_logs(std::string_view event) const {
    return locked([&] {
      std::size_t n = 0;
      for (const auto& r : logs) n += r.event == event;
      return n;
    });
  }
  std::size_t count_events(std::string_view event) const {
    return locked([&] {
      std::size_t n = 0;
      for (const auto& e : events) n += e == event;
      return n;
    });
  }
};

}  // namespace voxmerin::testing
