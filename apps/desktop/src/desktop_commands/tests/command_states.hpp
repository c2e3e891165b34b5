#pragma once

// The managed states the command works run against, fresh for each test:
// the data store (its files in a temporary folder, real) and the commands'
// view of the application state (a double whose widget status the test
// sets), with the application log beside them.

#include <gtest/gtest.h>

#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/desktop_commands/command_state.hpp"
#include "voxmerin/desktop_data/store.hpp"
#include "voxmerin/records/user_data_protector.hpp"
#include "voxmerin/testing/json_lines.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::desktop_commands {

// The application state as the commands see it, with no file worker and no
// prepared microphone; its core services count the events emitted.
class FakeCommandState final : public CommandState {
 public:
  explicit FakeCommandState(AppLogHandle log) { core_.app_log = std::move(log); }

  core::CoreServices& core() override { return core_; }
  WidgetStatus widget_status() override { return widget; }
  std::optional<core::MicrophoneStartFailure> last_start_failure() override { return start_failure; }
  std::optional<std::string> hotkey_runtime_error() override { return hotkey_error; }
  void request_ui_sync() override { ++ui_syncs; }
  bool reconfigure_prepared_microphone(std::optional<std::string>, bool) override { return false; }
  Result<void, core::FileWorkerError> notify_file_processing_worker() override {
    return Err(core::FileWorkerError::of(core::FileWorkerErrorKind::unavailable));
  }
  Result<FilesSnapshot, core::FileWorkerError> clear_file_tasks_through_worker(
      const std::function<Result<FilesSnapshot, IoError>()>& direct) override {
    auto changed = direct();
    if (!changed) return Err(core::FileWorkerError::store(changed.error()));
    return std::move(*changed);
  }
  Result<std::optional<FilesSnapshot>, core::FileWorkerError> cancel_file_task_through_worker(
      std::string_view, const std::function<Result<std::optional<FilesSnapshot>, IoError>()>& direct) override {
    auto changed = direct();
    if (!changed) return Err(core::FileWorkerError::store(changed.error()));
    return std::move(*changed);
  }

  WidgetStatus widget = WidgetStatus::Hidden;
  std::optional<core::MicrophoneStartFailure> start_failure;
  std::optional<std::string> hotkey_error;
  int ui_syncs = 0;
  // The "desktop-home-changed" events emitted so far.
  std::size_t home_changes() const { return core_.count_events("desktop-home-changed"); }

 private:
  voxmerin::testing::FakeCoreServices core_;
};

class CommandStatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DesktopDataLoadOptions options;
    options.io.protector = std::make_shared<FakeUserDataProtector>();
    auto loaded = desktop_data_store_load(temp.path(), std::move(options));
    ASSERT_TRUE(loaded) << loaded.error().message;
    store = loaded->store;
    state = std::make_shared<FakeCommandState>(open_app_log(temp.path() / "logs", std::nullopt, {"session", "0.1.0"}));
  }
  // The application log's records of `event`.
  std::vector<json::Value> log_of(std::string_view event) const {
    return voxmerin::testing::records_with_event(temp.path() / "logs" / "voxmerin.jsonl", event);
  }

  voxmerin::testing::TempFolder temp{"desktop-commands"};
  std::shared_ptr<DesktopDataStore> store;
  std::shared_ptr<FakeCommandState> state;
};

}  // namespace voxmerin::desktop_commands
