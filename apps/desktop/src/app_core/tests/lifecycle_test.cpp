/*
 * Covers the decisions made around application start: whether the window is shown, how further
 * starts of a running instance are reported, and which settings are applied early. The
 * single-instance tests pass one state object through successive calls, because the outcome
 * depends on whether the ready step has run. The early-settings tests work on a real data folder
 * inside a temporary directory, with a stub launcher in place of real elevation.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "lifecycle.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::app_core {
namespace {

// --show beats --hidden in either order, and options are case-sensitive, so --HIDDEN has no
// effect. A restart flag that is set at all makes the window visible, even with an empty value or
// "0".
TEST(StartVisibility, OptionsAndTheRestartFlagDecide) {
  struct Case {
    std::vector<std::string> args;
    const char* restart_flag;  // null: unset
    bool visible;
  } cases[] = {
      {{"Voxmerin"}, nullptr, true},
      {{"Voxmerin", "--hidden"}, nullptr, false},
      {{"Voxmerin", "--hidden", "--show"}, nullptr, true},
      {{"Voxmerin", "--show", "--hidden"}, nullptr, true},
      {{"Voxmerin", "--HIDDEN"}, nullptr, true},
      {{"Voxmerin", "--hidden"}, "", true},
      {{"Voxmerin", "--hidden"}, "0", true},
  };
  for (auto& c : cases) {
    // Tests the pointer, not the text: an empty string still has to be set in the environment,
    // since presence is what counts.
    if (c.restart_flag) {
      ::setenv(kRestartVisibleVariable, c.restart_flag, 1);
    } else {
      ::unsetenv(kRestartVisibleVariable);
    }
    EXPECT_EQ(read_start_visibility(c.args), c.visible) << c.args.back();
    EXPECT_EQ(std::getenv(kRestartVisibleVariable), nullptr) << "removed in every case";
  }
}

TEST(SingleInstance, OneNoticeForEarlyStartsAndOneForEachLaterStart) {
  SingleInstanceState state;
  std::vector<core::Notice> shown;
  auto show = [&](const core::Notice& item) { shown.push_back(item); };
  // Three starts before the ready step leave a single owed notice, delivered once the main window
  // has been shown.
  for (int i = 0; i < 3; ++i) notify_second_instance(state, show);
  EXPECT_TRUE(shown.empty());
  int main_shown = 0;
  ASSERT_TRUE(mark_single_instance_ready(
      state, true,
      [&]() -> Result<void, core::WindowError> {
        ++main_shown;
        return Ok{};
      },
      show));
  EXPECT_EQ(main_shown, 1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message, "Voxmerin уже запущен.");
  EXPECT_EQ(shown[0].severity, NotificationSeverity::Warning);
  EXPECT_EQ(shown[0].action->type, NotificationActionKind::restartApp);
  notify_second_instance(state, show);
  notify_second_instance(state, show);
  // One owed notice plus one for each of the two later starts.
  EXPECT_EQ(shown.size(), 3u);
}

TEST(SingleInstance, FailedMainWindowEndsTheReadyStepAndDropsTheOwedNotice) {
  SingleInstanceState state;
  std::vector<core::Notice> shown;
  auto show = [&](const core::Notice& item) { shown.push_back(item); };
  notify_second_instance(state, show);
  auto ready = mark_single_instance_ready(
      state, true,
      []() -> Result<void, core::WindowError> {
        return Err(core::WindowError::of(core::WindowErrorKind::main_window_missing));
      },
      show);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().kind, core::WindowErrorKind::main_window_missing);
  EXPECT_TRUE(shown.empty());
  // The owed notice is cleared even though it was not shown, so it cannot surface later.
  EXPECT_FALSE(state.pending_notice);
}

TEST(SingleInstance, TrayHintIsGrantedOnceAndOnlyWhenWanted) {
  SingleInstanceState state;
  // An unwanted claim is refused without using up the hint, so the next wanted claim still
  // succeeds.
  EXPECT_FALSE(claim_tray_reopen_hint(state, false));
  EXPECT_TRUE(claim_tray_reopen_hint(state, true));
  EXPECT_FALSE(claim_tray_reopen_hint(state, true));
}

class EarlySettingsTest : public ::testing::Test {
 protected:
  // Can be called repeatedly within a test: the paths hang off the fixture's folder, so each call
  // points at the same store. The launcher stub just exits with 126, which is reported as
  // UacCancelled, so no process is really elevated.
  EarlyProcessSettingsOptions options() {
    EarlyProcessSettingsOptions o;
    o.data_folder = dir / "config" / "ru.voxmerin.desktop";
    o.load.io.protector = std::make_shared<FakeUserDataProtector>();
    o.load.standard_error = [](std::string_view) {};
    o.launch.launcher = {"/bin/sh", "-c", "exit 126"};
    o.launch.program = "/bin/true";
    o.launch.handoff_directory = dir / "handoff";
    o.launch.already_administrator = false;
    return o;
  }
  // Loads before saving, so the store exists and settings other than these two keep their loaded
  // values. A failed ASSERT leaves only this helper; the calling test carries on.
  void save_settings(bool admin, bool gpu) {
    auto o = options();
    auto loaded = desktop_data_store_load(o.data_folder, o.load);
    ASSERT_TRUE(loaded);
    DesktopSettings s = desktop_data_store_settings(*loaded->store);
    s.alwaysRunAsAdmin = admin;
    s.hardwareAcceleration = gpu;
    ASSERT_TRUE(desktop_data_store_save_settings(*loaded->store, s));
  }
  voxmerin::testing::TempFolder dir;
};

TEST_F(EarlySettingsTest, WithoutAConfigurationFolderNothingIsLoaded) {
  auto o = options();
  o.data_folder.clear();
  auto early = early_process_settings(true, true, o);
  ASSERT_TRUE(early);
  // existing_data is also the status when no load took place, so alone it does not prove that a
  // data file was found.
  EXPECT_EQ(early->legacy_import_status, LegacyImportOutcome::existing_data);
  EXPECT_FALSE(early->data_recovery);
  EXPECT_TRUE(std::holds_alternative<NotAttempted>(early->admin_restart));
}

TEST_F(EarlySettingsTest, FirstStartWritesDefaultsAndNeverRestartsAsAdministrator) {
  auto early = early_process_settings(true, true, options());
  ASSERT_TRUE(early);
  EXPECT_TRUE(std::filesystem::exists(options().data_folder / "desktop-data.json"));
  // The contrast with the test above: here a load really ran on an empty folder, so the status
  // must differ.
  EXPECT_NE(early->legacy_import_status, LegacyImportOutcome::existing_data);
  EXPECT_TRUE(std::holds_alternative<NotAttempted>(early->admin_restart));
  EXPECT_TRUE(early->hardware_acceleration);
}

TEST_F(EarlySettingsTest, SettingsAskForTheRestartAndTheGpuSwitch) {
  save_settings(true, false);
  auto early = early_process_settings(true, true, options());
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->hardware_acceleration);
  // Must be an ASSERT, because std::get on the next line throws if another alternative is held.
  ASSERT_TRUE(std::holds_alternative<AdminRestartFailed>(early->admin_restart)) << "the stub launcher declines";
  EXPECT_EQ(std::get<AdminRestartFailed>(early->admin_restart).error.which, AdminRestartError::Case::UacCancelled);

  // The stored setting still asks for administrator rights, but a false second argument suppresses
  // the attempt.
  auto not_allowed = early_process_settings(true, false, options());
  ASSERT_TRUE(not_allowed);
  EXPECT_TRUE(std::holds_alternative<NotAttempted>(not_allowed->admin_restart));
}

TEST_F(EarlySettingsTest, DamagedDataFileIsRecoveredAndReported) {
  auto o = options();
  std::filesystem::create_directories(o.data_folder);
  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // the load reads it.
  std::ofstream(o.data_folder / "desktop-data.json") << "{ not json";
  auto early = early_process_settings(true, true, o);
  ASSERT_TRUE(early);
  ASSERT_TRUE(early->data_recovery);
  EXPECT_EQ(early->data_recovery->reason, DesktopDataRecoveryReason::invalid_json);
  // The reported backup is a path relative to the data folder, hence the join.
  EXPECT_TRUE(std::filesystem::exists(o.data_folder / early->data_recovery->backup));
}

TEST_F(EarlySettingsTest, UnloadableStoreIsAnError) {
  auto o = options();
  std::filesystem::create_directories(o.data_folder.parent_path());
  // A regular file takes the folder's path, so the store cannot be opened there. Unlike damaged
  // JSON, this is not recovered and comes back as an error.
  std::ofstream(o.data_folder) << "a file where the folder should be";
  EXPECT_FALSE(early_process_settings(true, true, o));
}

}  // namespace
}  // namespace voxmerin::app_core
