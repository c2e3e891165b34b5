// The program started for real beside an earlier installation (its settings
// file, its registration and autostart entry in the registry emulation's
// files, its program folder): the first start converts the settings, lists
// what it skipped and hands autostart over once; a second start does
// nothing again; a damaged settings file and an unreadable Run key leave the
// earlier program's autostart alone; a visible start offers its folder. A
// settings file of 20 MB is imported whole; one that cannot be read is
// imported by the first start that can read it, and the user is told once
// the notice has been shown; a FIFO in its place holds nothing up.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "earlier_installation.hpp"
#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/harness.hpp"

namespace voxmerin::legacy_installation {
namespace {

using namespace std::chrono_literals;
using testing::DesktopProcess;
using testing::read_file;
using testing::write_file;

#define VOXMERIN_NEED_DESKTOP_HARNESS()          \
  VOXMERIN_NEED_ENV("DISPLAY");                  \
  VOXMERIN_NEED_ENV("DBUS_SESSION_BUS_ADDRESS"); \
  VOXMERIN_NEED_ENV("PULSE_SERVER")

constexpr std::string_view kTransitionEvents[] = {"legacy_transition_stage_completed", "legacy_transition_stopped",
                                                  "legacy_transition_stage_failed"};

class LegacyProgramTest : public ::testing::Test {
 protected:
  std::filesystem::path settings_file() const { return sandbox.config() / "Voxmerin" / "settings.json"; }
  std::filesystem::path registry_file(std::string_view name) const {
    return sandbox.config() / "ru.voxmerin.desktop" / "registry" / name;
  }
  std::filesystem::path xdg_entry() const { return sandbox.config() / "autostart" / "ru.voxmerin.desktop.desktop"; }
  std::string own_run_value() const {
    return "Voxmerin=\"" + std::filesystem::canonical(testing::desktop_program()).string() + "\" --hidden";
  }

  // Starts the program and waits for its `starts`-th app_ready.
  std::unique_ptr<DesktopProcess> start(std::vector<std::string> args, std::size_t starts,
                                        std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                                        std::vector<std::string> launcher = {}) {
    auto app = std::make_unique<DesktopProcess>(sandbox, std::move(args), std::move(env), std::move(launcher));
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (all_records("app_ready").size() < starts && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(all_records("app_ready").size(), starts) << app->standard_error();
    return app;
  }
  // The records of every start in the sandbox so far (a DesktopProcess reads
  // those of its own run only).
  std::vector<json::Value> all_records(std::string_view event) const {
    return testing::records_with_event(sandbox.app_log(), event);
  }
  static void stop(DesktopProcess& app) {
    app.terminate();
    auto exited = app.wait_exit(20s);
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->code, 0) << "signal " << exited->signal.value_or(0) << "\n" << app.standard_error();
  }
  // "event: message" of the legacy transition's records so far, of every start.
  std::vector<std::string> transition_lines() const {
    std::vector<std::string> out;
    for (const json::Value& r : testing::read_json_lines(sandbox.app_log())) {
      const std::string event = r.find("event")->as_string();
      for (std::string_view e : kTransitionEvents) {
        if (event == e) out.push_back(event + ": " + r.find("message")->as_string());
      }
    }
    return out;
  }
  // The legacy import's lines of the program's standard error.
  static std::vector<std::string> import_lines(DesktopProcess& app) {
    std::vector<std::string> out;
    std::istringstream in(app.standard_error());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("legacy_settings_")) out.push_back(line);
    }
    return out;
  }

  testing::DesktopSandbox sandbox;
  EarlierInstallation earlier{sandbox.root() / "Program Files", sandbox.config() / "ru.voxmerin.desktop" / "registry"};
};

TEST_F(LegacyProgramTest, FirstStartTakesOverOnceAndTheSecondDoesNothing) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  write_file(settings_file(), legacy_fixture("settings.json"));
  {
    auto app = start({"--hidden"}, 1);
    EXPECT_EQ(import_lines(*app),
              (std::vector<std::string>{
                  "legacy_settings_import_diagnostics: {\"counts\":{\"command_dropped\":4,\"history_item_dropped\":2,"
                  "\"replacement_dropped\":2,\"setting_fallback\":3,\"statistic_dropped\":1}}",
                  "legacy_settings_imported"}));
    EXPECT_EQ(transition_lines(),
              std::vector<std::string>{"legacy_transition_stage_completed: stage=autolaunch; outcome=applied"});
    stop(*app);
  }
  // The data file holds the converted settings, rules, commands, history
  // and statistics; the AI key only protected.
  const std::string data_text = read_file(sandbox.data_file());
  auto data = json::parse(data_text);
  ASSERT_TRUE(data.ok());
  const json::Value& settings = *data->find("settings");
  EXPECT_EQ(settings.find("hotkey")->as_string(), "Ctrl+Shift+Space");
  EXPECT_EQ(settings.find("clipboardRestoreDelayMs")->as_u64(), 800u);
  EXPECT_NE(data_text.find("\"Привет мир\""), std::string::npos);
  EXPECT_NE(data_text.find("\"/usr/bin/gedit\""), std::string::npos);
  EXPECT_NE(data_text.find("\"Первая заметка\""), std::string::npos);
  EXPECT_NE(data_text.find("\"Нейросеть|Сделай красиво\""), std::string::npos);
  EXPECT_NE(data_text.find("\"2024-01-30\": 500"), std::string::npos);
  EXPECT_EQ(data_text.find("sk-legacy"), std::string::npos);

  // Autostart moved from the earlier program to this one, in the registry
  // and in the XDG entry that really starts it.
  EXPECT_EQ(earlier.values(platform::kRunKeyPath),
            (std::vector<std::string>{"Editor=\"/usr/bin/editor.exe\"", own_run_value()}));
  EXPECT_TRUE(earlier.values(platform::kStartupApprovedRunKeyPath).empty());
  EXPECT_NE(read_file(xdg_entry())
                .find("Exec=" + std::filesystem::canonical(testing::desktop_program()).string() + " --hidden\n"),
            std::string::npos);

  const std::string hkcu = read_file(registry_file("HKCU.json"));
  const std::string entry = read_file(xdg_entry());
  auto second = start({"--hidden"}, 2);
  EXPECT_TRUE(import_lines(*second).empty());
  EXPECT_EQ(transition_lines().size(), 1u);
  stop(*second);
  EXPECT_EQ(read_file(sandbox.data_file()), data_text);
  EXPECT_EQ(read_file(registry_file("HKCU.json")), hkcu);
  EXPECT_EQ(read_file(xdg_entry()), entry);
}

TEST_F(LegacyProgramTest, DamagedSettingsKeepTheEarlierProgramsAutostart) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  write_file(settings_file(), legacy_fixture("settings-damaged.json"));
  const auto before = earlier.values(platform::kRunKeyPath);
  auto app = start({"--hidden"}, 1);
  EXPECT_EQ(import_lines(*app), std::vector<std::string>{"legacy_settings_import_failed: invalid_json"});
  EXPECT_EQ(transition_lines(),
            std::vector<std::string>{"legacy_transition_stopped: stage=settings; outcome=failed; electron=preserved"});
  stop(*app);
  EXPECT_EQ(earlier.values(platform::kRunKeyPath), before);
  EXPECT_FALSE(std::filesystem::exists(xdg_entry()));
  auto data = json::parse(read_file(sandbox.data_file()));
  ASSERT_TRUE(data.ok()) << "the defaults are written whole";
  EXPECT_EQ(data->find("settings")->find("hotkey")->as_string(), "Ctrl+Space");
}

// The earlier program's settings as a user of many years has them: 200
// phrase rules, 150 program commands and 42,000 dictations, about 20 MB.
constexpr std::size_t kLargeRules = 200, kLargeCommands = 150, kLargeHistory = 42000;
std::string large_history_text(std::size_t i) {
  std::string text = "Заметка " + std::to_string(i) + ":";
  for (int k = 0; k < 4; ++k) text += " съешь же ещё этих мягких французских булок да выпей чаю";
  return text;
}
std::string large_settings() {
  std::string out = R"({"version":1,"hotkeyModifiers":{"ctrl":true,"alt":true},"hotkeyKey":"K","replacements":[)";
  for (std::size_t i = 0; i < kLargeRules; ++i) {
    out += (i ? "," : "") + std::string(R"({"kind":"replace_phrase","phrase":"фраза )") + std::to_string(i) +
           R"(","replacement":"замена )" + std::to_string(i) + "\"}";
  }
  out += R"(],"commands":[)";
  for (std::size_t i = 0; i < kLargeCommands; ++i) {
    out += (i ? "," : "") + std::string(R"({"kind":"program","id":"c)") + std::to_string(i) +
           R"(","trigger":"открой )" + std::to_string(i) + R"(","filePath":"/usr/bin/prog)" + std::to_string(i) + "\"}";
  }
  out += R"(],"dictationHistory":[)";
  for (std::size_t i = 0; i < kLargeHistory; ++i) {
    out += (i ? "," : "") + std::string(R"({"id":"h)") + std::to_string(i) + R"(","text":")" + large_history_text(i) +
           R"(","createdAt":"2024-01-29T10:00:00.000Z"})";
  }
  return out + "]}";
}

TEST_F(LegacyProgramTest, ALargeSettingsFileIsImportedWhole) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  write_file(settings_file(), large_settings());
  ASSERT_GT(std::filesystem::file_size(settings_file()), 20'000'000u);
  auto app = start({"--hidden"}, 1);
  EXPECT_EQ(import_lines(*app), std::vector<std::string>{"legacy_settings_imported"});
  stop(*app);

  auto data = json::parse(read_file(sandbox.data_file()));
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->find("settings")->find("hotkey")->as_string(), "Ctrl+Alt+K");
  const json::Array& rules = data->find("replacements")->find("items")->as_array();
  ASSERT_EQ(rules.size(), kLargeRules);
  for (std::size_t i = 0; i < kLargeRules; ++i) {
    EXPECT_EQ(rules[i].find("trigger")->as_string(), "фраза " + std::to_string(i));
    EXPECT_EQ(rules[i].find("replacement")->as_string(), "замена " + std::to_string(i));
  }
  const json::Array& commands = data->find("commands")->find("items")->as_array();
  ASSERT_EQ(commands.size(), kLargeCommands);
  for (std::size_t i = 0; i < kLargeCommands; ++i) {
    EXPECT_EQ(commands[i].find("trigger")->as_string(), "открой " + std::to_string(i));
    EXPECT_EQ(commands[i].find("target")->as_string(), "/usr/bin/prog" + std::to_string(i));
  }
  // The data file keeps the first 100 dictations of the list.
  const json::Array& history = data->find("history")->find("items")->as_array();
  ASSERT_EQ(history.size(), 100u);
  for (std::size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i].find("id")->as_string(), "h" + std::to_string(i));
    EXPECT_EQ(history[i].find("text")->as_string(), large_history_text(i));
  }
}

TEST_F(LegacyProgramTest, AnUnreadableSettingsFileIsImportedByTheFirstStartThatCanReadIt) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  write_file(settings_file(), legacy_fixture("settings.json"));
  ::chmod(settings_file().c_str(), 0);
  // Root reads any file; the program runs without that power.
  std::vector<std::string> launcher;
  if (::geteuid() == 0) launcher = {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
  const auto before = earlier.values(platform::kRunKeyPath);
  // The failure notice a start puts up, and the one the window showed.
  const auto put_up = [](DesktopProcess& app) { return app.records_of("legacy_settings_import_failed").size(); };
  const auto shown = [](DesktopProcess& app) {
    std::size_t n = 0;
    for (const json::Value& r : app.records_of("desktop_notice_shown")) {
      n += r.find("message")->as_string().ends_with("; code=legacy_settings_import_failed");
    }
    return n;
  };
  const std::string stopped = "legacy_transition_stopped: stage=settings; outcome=failed; electron=preserved";
  // The first start ends as soon as it is ready, before the notice shows: it
  // is still owed. The second shows it; the third has nothing to tell.
  for (std::size_t starts = 1; starts <= 3; ++starts) {
    SCOPED_TRACE(starts);
    auto app = start({"--hidden"}, starts, {}, launcher);
    EXPECT_EQ(import_lines(*app), std::vector<std::string>{"legacy_settings_import_failed: read_error"});
    const std::vector<std::string> lines = transition_lines();
    ASSERT_EQ(lines.size(), starts);
    EXPECT_EQ(lines.back(), stopped);
    EXPECT_EQ(put_up(*app), starts <= 2 ? 1u : 0u);
    if (starts == 1) {
      EXPECT_EQ(shown(*app), 0u) << "shown within moments of ready";
    } else if (starts == 2) {
      EXPECT_TRUE(testing::eventually([&] { return shown(*app) == 1; }, 60s));
    }
    stop(*app);
    EXPECT_EQ(earlier.values(platform::kRunKeyPath), before);
    EXPECT_TRUE(std::filesystem::exists(sandbox.config() / "ru.voxmerin.desktop" / "legacy-migration-pending"));
  }
  EXPECT_TRUE(all_records("legacy_settings_import_failed")[0].find("message")->as_string().starts_with(
      "reason=read_error; path=" + settings_file().string()));

  // Nothing made meanwhile: imported as the first start would have.
  ::chmod(settings_file().c_str(), 0600);
  auto app = start({"--hidden"}, 4, {}, launcher);
  const std::vector<std::string> imported = import_lines(*app);
  ASSERT_EQ(imported.size(), 2u);  // the diagnostics line first
  EXPECT_EQ(imported[1], "legacy_settings_imported");
  EXPECT_EQ(transition_lines(),
            (std::vector<std::string>{stopped, stopped, stopped,
                                      "legacy_transition_stage_completed: stage=autolaunch; outcome=applied"}));
  EXPECT_TRUE(app->records_of("legacy_settings_merged").empty());
  stop(*app);
  auto data = json::parse(read_file(sandbox.data_file()));
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->find("settings")->find("hotkey")->as_string(), "Ctrl+Shift+Space");
  for (const auto& e : std::filesystem::directory_iterator(sandbox.config() / "ru.voxmerin.desktop")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("desktop-data.json.")) << e.path();
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox.config() / "ru.voxmerin.desktop" / "legacy-migration-pending"));
  EXPECT_EQ(earlier.values(platform::kRunKeyPath),
            (std::vector<std::string>{"Editor=\"/usr/bin/editor.exe\"", own_run_value()}));
}

// A FIFO in place of the earlier settings file (a plain open would wait for a
// writer for ever): the start goes on, the import fails as for a file that
// cannot be read, and the user is told.
TEST_F(LegacyProgramTest, AFifoInPlaceOfTheSettingsFileFailsTheImportWithoutHolding) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  std::filesystem::create_directories(settings_file().parent_path());
  ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0);
  const auto before = earlier.values(platform::kRunKeyPath);
  auto app = start({"--hidden"}, 1);
  EXPECT_EQ(import_lines(*app), std::vector<std::string>{"legacy_settings_import_failed: read_error"});
  EXPECT_TRUE(testing::eventually(
      [&] {
        for (const json::Value& r : app->records_of("desktop_notice_shown")) {
          if (r.find("message")->as_string().starts_with("Не удалось перенести настройки из прежней версии Voxmerin."))
            return true;
        }
        return false;
      },
      60s));
  stop(*app);
  EXPECT_EQ(earlier.values(platform::kRunKeyPath), before);
}

TEST_F(LegacyProgramTest, UnreadableRunKeyIsReportedAndAutostartFollowsTheSettingOnceUnregistered) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  write_file(settings_file(), legacy_fixture("settings-unusable.json"));
  earlier.fail(platform::RegistryHive::current_user, platform::kRunKeyPath, "enumerate", platform::kErrorAccessDenied);
  const auto before = earlier.values(platform::kRunKeyPath);
  {
    auto app = start({"--hidden"}, 1);
    EXPECT_EQ(import_lines(*app),
              (std::vector<std::string>{
                  "legacy_settings_import_diagnostics: {\"counts\":{\"command_dropped\":1,\"history_item_dropped\":1,"
                  "\"replacement_dropped\":2,\"setting_fallback\":10,\"statistic_dropped\":1}}",
                  "legacy_settings_imported"}));
    EXPECT_EQ(transition_lines(),
              std::vector<std::string>{"legacy_transition_stage_failed: stage=Autolaunch; detail=Access is denied. "
                                       "(os error -2147024891); best_effort=true"});
    ASSERT_FALSE(app->records_of("legacy_autolaunch_failed").empty());
    stop(*app);
  }
  EXPECT_EQ(earlier.values(platform::kRunKeyPath), before);
  EXPECT_FALSE(std::filesystem::exists(xdg_entry()));

  // The earlier program uninstalled: the next start follows autoLaunch
  // (its unusable value fell back to on).
  earlier.unregister();
  auto second = start({"--hidden"}, 2);
  stop(*second);
  EXPECT_TRUE(std::filesystem::exists(xdg_entry()));
}

TEST_F(LegacyProgramTest, AVisibleStartOffersTheEarlierFolderOnce) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  const std::filesystem::path opened = sandbox.root() / "opened.txt";
  write_file(sandbox.root() / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  ::chmod((sandbox.root() / "bin" / "xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  auto app = start({}, 1,
                   {{"ProgramFiles", (sandbox.root() / "Program Files").string()},
                    {"PATH", (sandbox.root() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});
  // The prompt is filled once the shell is ready.
  std::string prompt;
  for (int i = 0; i < 500 && prompt != earlier.folder().string(); ++i) {
    auto reply = app->command("main", "desktop_get_legacy_folder_prompt", "{}");
    ASSERT_TRUE(reply);
    const json::Value* value = reply->find("value");
    if (value && value->is_string()) prompt = value->as_string();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(prompt, earlier.folder().string());

  auto answered = app->command("main", "desktop_respond_legacy_folder_prompt", "{\"confirmed\":true}");
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->find("ok")->as_bool());
  auto again = app->command("main", "desktop_get_legacy_folder_prompt", "{}");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->find("value")->is_null());
  for (int i = 0; i < 250 && read_file(opened).empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read_file(opened), earlier.folder().string() + "\n");
  stop(*app);
}

}  // namespace
}  // namespace voxmerin::legacy_installation
