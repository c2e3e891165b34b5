// Files the program reads that the user or another program may replace,
// each replaced by a FIFO with no writer (a plain open() would wait on it for
// ever): the real program never hangs on one, and treats each as that file's
// owner treats a file it cannot read. The data file stops the start with the
// start-up error dialog; the update cache's folder is discarded; a profile
// to import is refused; the level profiles give the default calibration and
// the dictation goes on.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands_app.hpp"
#include "dictation_rig.hpp"
#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/files.hpp"
#include "voxmerin/testing/harness.hpp"

namespace voxmerin::testing {
namespace {

void make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

TEST(NotAFile, ADataFileThatIsNotAFileStopsTheStartWithTheErrorDialog) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  make_fifo(sandbox.data_file());
  DesktopProcess app(sandbox, {"--hidden"});
  auto exited = app.wait_exit(60s);
  ASSERT_TRUE(exited) << "the start holds on the data file";
  EXPECT_EQ(exited->code, 1);
  EXPECT_NE(app.standard_error().find("desktop data read failed: not a regular file"), std::string::npos)
      << app.standard_error();
  const std::string dialog = read_text_file(sandbox.dialog_transcript());
  EXPECT_TRUE(dialog.starts_with("Voxmerin: ошибка запуска\n")) << dialog;
  EXPECT_TRUE(std::filesystem::is_fifo(sandbox.data_file())) << "nothing is written over it";
}

TEST(NotAFile, AProfileToImportIsRefusedAndTheUpdateCacheFolderDiscarded) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  CommandsApp a;
  ASSERT_TRUE(a.ready()) << a.app->standard_error();
  const std::string before = a.data_file();
  const std::filesystem::path profile = a.sandbox.root() / "profile.json";
  make_fifo(profile);
  a.answer_dialogs({profile.string()});
  expect_app_error(a.rejection("desktop_import_settings"), "settings_import_read_failed", "expected",
                   "Не удалось прочитать файл настроек.");
  EXPECT_EQ(a.data_file(), before);

  // The next start's update check finds the cache's manifest not a file: the
  // folder does not hold a committed update and goes.
  const std::filesystem::path current = a.sandbox.data() / "ru.voxmerin.desktop" / "app-update" / "current";
  write_file(current / "installer.run", "installer");
  make_fifo(current / "manifest.json");
  ASSERT_TRUE(a.restart_with_data([](json::Value&) {}));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(current); }, 60s));
  EXPECT_TRUE(a.call("desktop_get_settings").find("ok")->as_bool()) << "the program still answers";
}

// The level profiles are read as a recording starts and written after it.
TEST(NotAFile, LevelProfilesThatAreNotAFileGiveTheDefaultCalibrationAndTheDictationGoesOn) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DictationRig::Setup setup;
  setup.before_first_start = [](const DesktopSandbox& sandbox) {
    make_fifo(sandbox.data_file().parent_path() / "widget-audio-profiles.json");
  };
  DictationRig rig(setup);
  ASSERT_TRUE(rig.ready()) << rig.error;
  auto job = rig.dictate({kTonePri, kToneVet, kToneMir}).completed;
  ASSERT_TRUE(job) << read_text_file(rig.sandbox.app_log());
  EXPECT_EQ(log_field(*job, "outcome"), "success") << compact_json(*job);
  EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == "Привет мир. "; })) << rig.window.text();
  EXPECT_FALSE(rig.app->records_of("widget_audio_profile_load_failed").empty());
  EXPECT_TRUE(eventually([&] { return !rig.app->records_of("widget_audio_profile_save_failed").empty(); }, 10s));
  EXPECT_TRUE(std::filesystem::is_fifo(rig.sandbox.data_file().parent_path() / "widget-audio-profiles.json"));
}

}  // namespace
}  // namespace voxmerin::testing
