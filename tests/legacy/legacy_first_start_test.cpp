// An earlier installation (settings, history, statistics, rules, voice and
// AI commands, its registration and autostart entry) taken over at the first
// start with the real files: the data store's load converts the settings,
// the transition hands autostart over in the registry emulation's files and
// the XDG autostart entry; a second start changes nothing, unless the first
// was cut short before its hand-over.

#include <gtest/gtest.h>

#include "earlier_installation.hpp"
#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/desktop_data/store.hpp"
#include "voxmerin/legacy_installation/legacy_transition.hpp"
#include "voxmerin/records/user_data_protector.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::legacy_installation {
namespace {

using testing::read_file;
using testing::write_file;

// One start of the program as far as the earlier installation goes.
class Start : public LegacyTransitionHost {
 public:
  // Builds one start on files shared with other starts: a second Start given the same root and
  // registry sees what the first left behind, while its store, logs and captured output begin
  // empty. The autostart entry wraps the XDG one in the Run key one, so the tests can expect a
  // single hand-over to show up in both places.
  Start(const std::filesystem::path& root, std::shared_ptr<platform::Registry> registry)
      : root_(root), registry_(std::move(registry)) {
    platform::AutostartEntry entry{"ru.voxmerin.desktop", "Voxmerin", program(), {"--hidden"}};
    autostart_ = platform::make_run_key_autostart(registry_, platform::make_linux_autostart(entry, root / "config"),
                                                  program(), {"--hidden"});
  }

  // A fixed path under the root rather than the test binary's own, so the Run key value and the
  // Exec line can be compared as exact text.
  std::filesystem::path program() const { return root_ / "opt" / "voxmerin" / "Voxmerin"; }

  // The data store's load, then (unless the start is cut short before it)
  // the transition with its outcome, and the earlier installation settled.
  void run(bool cut_short = false) {
    DesktopDataLoadOptions options;
    options.io.protector = std::shared_ptr<const UserDataProtector>(make_sodium_user_data_protector(root_ / "local"));
    options.legacy_settings_file = root_ / "config" / "Voxmerin" / "settings.json";
    // Appends, so the tests compare the joined text of all diagnostics of this start, line breaks
    // included.
    options.standard_error = [this](std::string_view line) { standard_error += line; };
    const std::filesystem::path folder = root_ / "config" / "ru.voxmerin.desktop";
    auto loaded = desktop_data_store_load(folder, std::move(options));
    // A fatal assertion returns from run() only; the calling test carries on with its own checks.
    // A damaged settings file does not end here: the load still succeeds and the failure travels
    // in the outcome.
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    store_ = loaded->store;
    outcome = loaded->outcome;
    // By now the data file is written but nothing is settled, which is why the next start gets the
    // imported outcome again and can do the hand-over.
    if (cut_short) return;
    auto transition = run_legacy_transition(*this, core, *registry_, outcome);
    ASSERT_TRUE(transition.ok()) << transition.error().display();
    // Settling must come after the transition. Once it is done the next load answers
    // existing_data; settling earlier would lose the hand-over if the start ended in between.
    if (outcome == LegacyImportOutcome::imported || outcome == LegacyImportOutcome::skipped) {
      ASSERT_TRUE(settle_legacy_migration(folder).ok());
    }
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : core.logs) out.push_back(r.event + ": " + r.message);
    return out;
  }

  // Needs store_, which run() sets after a successful load, so the transition must not be run
  // before that.
  bool auto_launch_setting() override { return desktop_data_store_settings(*store_).autoLaunch; }
  platform::Autostart& autostart() override { return *autostart_; }
  Result<std::filesystem::path, IoError> current_executable() override { return program(); }
  void startup_step_begin(std::string_view) override {}
  void startup_step_ok(std::string_view) override {}
  // Any step reported as failed fails the test. The unreadable Run key test therefore also shows
  // that such an error arrives through report_setup_io_error and not through here.
  void startup_step_failed(std::string_view step, std::string_view error) override {
    ADD_FAILURE() << step << ": " << error;
  }
  void report_setup_io_error(std::string_view event, const IoError& error) override {
    reports.push_back(std::string(event) + ": " + error.display());
  }

  testing::FakeCoreServices core;
  std::string standard_error;
  std::vector<std::string> reports;
  // Holds this value until a load succeeds and overwrites it.
  LegacyImportOutcome outcome = LegacyImportOutcome::existing_data;

 private:
  std::filesystem::path root_;
  std::shared_ptr<platform::Registry> registry_;
  // Created in the constructor's body, because program() reads root_, which has to be initialised
  // first.
  std::unique_ptr<platform::Autostart> autostart_;
  std::shared_ptr<DesktopDataStore> store_;
};

class LegacyFirstStartTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(root() / "opt" / "voxmerin" / "Voxmerin", "ELF"); }

  std::filesystem::path root() const { return temp_.path(); }
  std::vector<std::string> values(std::string_view path) { return earlier_.values(path); }
  // The file name is the id given to AutostartEntry in Start plus ".desktop"; change both
  // together, or the checks for a missing entry would pass without testing anything.
  std::filesystem::path xdg_entry() const { return root() / "config" / "autostart" / "ru.voxmerin.desktop.desktop"; }
  std::filesystem::path data_file() const { return root() / "config" / "ru.voxmerin.desktop" / "desktop-data.json"; }

  // Must stay the first member: the initialisers of the two below call root(), which reads it. It
  // is also destroyed last, after everything that uses the folder.
  testing::TempFolder temp_;
  EarlierInstallation earlier_{root() / "Program Files", root() / "registry"};
  // Works on the same registry folder as earlier_, so Start sees what the earlier installation
  // registered, and values() sees what Start changed.
  std::shared_ptr<platform::Registry> reg_ =
      platform::make_emulated_registry(platform::make_file_registry_storage(root() / "registry"));
};

TEST_F(LegacyFirstStartTest, TakenOverOnceThenLeftAlone) {
  write_file(root() / "config" / "Voxmerin" / "settings.json", legacy_fixture("settings.json"));
  Start first(root(), reg_);
  first.run();
  EXPECT_EQ(first.outcome, LegacyImportOutcome::imported);
  // Unusable items are counted by kind and left out without failing the import: here nine dropped
  // items and three settings that fell back, followed by the success line.
  EXPECT_EQ(first.standard_error,
            "legacy_settings_import_diagnostics: {\"counts\":{\"command_dropped\":4,\"history_item_dropped\":2,"
            "\"replacement_dropped\":2,\"setting_fallback\":3,\"statistic_dropped\":1}}\n"
            "legacy_settings_imported\n");
  const std::string data = read_file(data_file());
  EXPECT_NE(data.find("\"hotkey\": \"Ctrl+Shift+Space\""), std::string::npos);
  EXPECT_NE(data.find("\"Привет мир\""), std::string::npos);
  EXPECT_EQ(data.find("sk-legacy"), std::string::npos);

  const std::string own = "Voxmerin=\"" + first.program().string() + "\" --hidden";
  // Compares the whole list: another program's entry survives, and exactly one Voxmerin value
  // remains, now pointing at the new program.
  EXPECT_EQ(values(platform::kRunKeyPath), (std::vector<std::string>{"Editor=\"/usr/bin/editor.exe\"", own}));
  EXPECT_TRUE(values(platform::kStartupApprovedRunKeyPath).empty());
  EXPECT_NE(read_file(xdg_entry()).find("Exec=" + first.program().string() + " --hidden\n"), std::string::npos);
  EXPECT_EQ(first.lines(),
            std::vector<std::string>{"legacy_transition_stage_completed: stage=autolaunch; outcome=applied"});
  EXPECT_TRUE(first.reports.empty());

  // The second start converts nothing and, while the earlier installation is
  // still registered, leaves autostart alone.
  const std::string registry_files = read_file(root() / "registry" / "HKCU.json");
  const std::string entry = read_file(xdg_entry());
  Start second(root(), reg_);
  second.run();
  EXPECT_EQ(second.outcome, LegacyImportOutcome::existing_data);
  EXPECT_EQ(second.standard_error, "");
  // Byte for byte, so even a rewrite with different formatting would fail.
  EXPECT_EQ(read_file(data_file()), data);
  EXPECT_EQ(read_file(root() / "registry" / "HKCU.json"), registry_files);
  EXPECT_EQ(read_file(xdg_entry()), entry);
  EXPECT_TRUE(second.lines().empty());
}

TEST_F(LegacyFirstStartTest, AStartCutShortBeforeTheHandOverLeavesItToTheNext) {
  write_file(root() / "config" / "Voxmerin" / "settings.json", legacy_fixture("settings.json"));
  const auto before = values(platform::kRunKeyPath);
  Start first(root(), reg_);
  first.run(true);
  EXPECT_EQ(first.outcome, LegacyImportOutcome::imported);
  const std::string data = read_file(data_file());
  EXPECT_EQ(values(platform::kRunKeyPath), before);

  // The next start imports nothing again but hands autostart over.
  Start second(root(), reg_);
  second.run();
  // The outcome repeats because the first start never settled; the empty diagnostics and the
  // unchanged data file show that nothing was converted again.
  EXPECT_EQ(second.outcome, LegacyImportOutcome::imported);
  EXPECT_EQ(second.standard_error, "");
  EXPECT_EQ(read_file(data_file()), data);
  EXPECT_EQ(values(platform::kRunKeyPath),
            (std::vector<std::string>{"Editor=\"/usr/bin/editor.exe\"",
                                      "Voxmerin=\"" + second.program().string() + "\" --hidden"}));
  EXPECT_EQ(second.lines(),
            std::vector<std::string>{"legacy_transition_stage_completed: stage=autolaunch; outcome=applied"});

  // Shows that the second start settled the migration, so the hand-over is not repeated.
  Start third(root(), reg_);
  third.run();
  EXPECT_EQ(third.outcome, LegacyImportOutcome::existing_data);
  EXPECT_TRUE(third.lines().empty());
}

TEST_F(LegacyFirstStartTest, DamagedSettingsStopTheTransition) {
  write_file(root() / "config" / "Voxmerin" / "settings.json", legacy_fixture("settings-damaged.json"));
  const auto before = values(platform::kRunKeyPath);
  Start first(root(), reg_);
  first.run();
  EXPECT_EQ(first.outcome, LegacyImportOutcome::failed);
  EXPECT_EQ(first.standard_error, "legacy_settings_import_failed: invalid_json\n");
  // The transition stops at the settings stage, before autostart is touched, and still returns
  // success to run().
  EXPECT_EQ(first.lines(),
            std::vector<std::string>{"legacy_transition_stopped: stage=settings; outcome=failed; electron=preserved"});
  EXPECT_EQ(values(platform::kRunKeyPath), before);  // the earlier program keeps its autostart
  EXPECT_FALSE(std::filesystem::exists(xdg_entry()));
}

TEST_F(LegacyFirstStartTest, UnreadableRunKeyIsReportedAndAutostartLeftAlone) {
  // Access to the Run key denied: the hand-over cannot read the entries.
  earlier_.fail(platform::RegistryHive::current_user, platform::kRunKeyPath, "enumerate", platform::kErrorAccessDenied);
  write_file(root() / "config" / "Voxmerin" / "settings.json", legacy_fixture("settings-unusable.json"));
  Start first(root(), reg_);
  first.run();
  EXPECT_EQ(first.outcome, LegacyImportOutcome::imported);
  // The number is 0x80070005 read as a signed 32-bit value: 2147942405 - 4294967296 = -2147024891,
  // the HRESULT form of Win32 error 5, access denied.
  EXPECT_EQ(first.reports,
            std::vector<std::string>{"legacy_autolaunch_failed: Access is denied. (os error -2147024891)"});
  // Being best effort, the failed stage does not fail the transition, so run() goes on to settle
  // the migration.
  EXPECT_EQ(first.lines(),
            std::vector<std::string>{"legacy_transition_stage_failed: stage=Autolaunch; detail=Access is "
                                     "denied. (os error -2147024891); best_effort=true"});
  EXPECT_FALSE(std::filesystem::exists(xdg_entry()));

  // Once the earlier installation is gone, a later start follows the setting.
  earlier_.unregister();
  Start second(root(), reg_);
  second.run();
  // The entry was absent after the first start, so the second one must have created it.
  EXPECT_TRUE(std::filesystem::exists(xdg_entry()));
}

}  // namespace
}  // namespace voxmerin::legacy_installation
