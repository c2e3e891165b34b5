#pragma once

// Shared by the file transcription tests: core services that record what the
// job and the worker tell the program, and ffmpeg making test media.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runner_fixture.hpp"
#include "test_audio.hpp"
#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/file_transcription/file_job.hpp"
#include "voxmerin/records/user_data_protector.hpp"

namespace voxmerin::file_transcription {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model_runner::testing::RunnerFolder;
using model_runner::testing::WorkerFixture;
using voxmerin::testing::TempFolder;

// Core services that record the item's progress at every "desktop-files-changed"
// (the emit follows the list change on the job's thread) and can run a hook there.
class RecordingCore final : public core::CoreServices {
 public:
  explicit RecordingCore(DesktopDataStore& store) : store_(store) {}
  bool has_log(std::string_view event) {
    std::lock_guard lock(mutex);
    for (const auto& l : logs)
      if (l.first == event) return true;
    return false;
  }
  void log(AppLogLevel, std::string_view event, std::string_view message, std::optional<LogFields>) override {
    std::lock_guard lock(mutex);
    logs.emplace_back(std::string(event), std::string(message));
  }
  std::optional<std::string> report_failure(std::string_view operation, std::string_view detail,
                                            std::source_location) override {
    std::lock_guard lock(mutex);
    reports.emplace_back(std::string(operation), std::string(detail));
    // The id is numbered while the lock is still held, so the first report answers "event-1" and
    // two threads can't get the same number.
    return "event-" + std::to_string(reports.size());
  }
  std::optional<std::string> report_error(std::string_view operation, const AnyError&, std::string_view error_text,
                                          std::source_location where) override {
    // Takes no lock here: report_failure locks the mutex itself, and std::mutex can't be locked
    // twice by one thread.
    return report_failure(operation, error_text, where);
  }
  void log_app_error(std::string_view, std::string_view, const AppError&) override {}
  void notify(const core::Notice&) override {}
  void notify_error(const AppError&) override {}
  Result<void, std::string> post_to_main_thread(std::function<void()> task) override {
    // Runs the task at once on the calling thread, so its effects are there before the answer.
    task();
    return Ok{};
  }
  Result<void, std::string> emit_ui_event(std::string_view event, json::Value payload) override {
    {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), payload);
    }
    // The mutex is released by now, so the hook may call has_log or events_named without a
    // deadlock.
    if (event == frontend_contract::events::files_changed) {
      auto items = desktop_data_store_files_snapshot(store_).items;
      // Only the first item of the list is followed; -1 stands for an empty list, which no
      // progress of 0 can be mistaken for.
      float p = items.empty() ? -1 : items.front().progress;
      {
        std::lock_guard lock(mutex);
        progress.push_back(p);
      }
      if (on_progress) on_progress(p);
    }
    return Ok{};
  }
  bool shutting_down() const override { return false; }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> logs, reports;
  std::vector<float> progress;
  std::vector<std::pair<std::string, json::Value>> events;
  std::vector<std::pair<std::string, json::Value>> events_named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, json::Value>> out;
    for (const auto& e : events)
      if (e.first == name) out.push_back(e);
    return out;
  }
  // Set it before the job starts: it is read without the lock, on the thread that emits.
  std::function<void(float)> on_progress;

 private:
  DesktopDataStore& store_;
};

// The assertions leave only this function, so a caller that needs the media must check for a fatal
// failure itself.
inline void run_ffmpeg(const std::vector<std::string>& args) {
  SpawnOptions options;
  options.program = "ffmpeg";
  options.args = {"-nostdin", "-v", "error", "-y"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.stdout_mode = StdioMode::null;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status.ok() && status->success()) << "ffmpeg failed making test media";
}

inline DesktopDataIo test_store_io() {
  DesktopDataIo io;
  io.protector = std::make_shared<FakeUserDataProtector>();
  return io;
}

inline FileTranscriptionItem new_file_item(std::string id, const fs::path& path) {
  FileTranscriptionItem item;
  item.id = std::move(id);
  item.path = path.string();
  item.name = path.filename().string();
  // The first attempt; a requeue counts up from here, which the worker's stop test checks as 2.
  item.attempt = 1;
  return item;
}

}  // namespace voxmerin::file_transcription
