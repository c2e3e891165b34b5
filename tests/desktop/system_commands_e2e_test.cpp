// The commands that reach outside the program, sent to the running program
// through its control socket: the system targets (stand-in openers first on
// PATH record what the program starts), the command-target picker (scripted
// file dialogs) and the retry of the last insertion.

#include <gtest/gtest.h>

#include "commands_app.hpp"
#include "hex.hpp"
#include "voxmerin/testing/files.hpp"
#include "voxmerin/testing/line_child.hpp"
#include "x11_windows.hpp"

namespace voxmerin::testing {
namespace {

// Stand-ins for programs the program starts (xdg-open, the sound settings,
// pkexec), first on PATH, each appending "<name> <argument count> <first
// argument>" to one record file and ending with its exit code.
struct StandInOpeners {
  TempFolder folder{"openers"};
  std::filesystem::path record = folder / "started.txt";

  explicit StandInOpeners(std::vector<std::pair<std::string, int>> programs = {{"xdg-open", 0}, {"pavucontrol", 0}}) {
    for (const auto& [name, code] : programs) {
      write_file(folder / "bin" / name, "#!/bin/sh\nprintf '%s %s %s\\n' " + name + " \"$#\" \"$1\" >> '" +
                                            record.string() + "'\nexit " + std::to_string(code) + "\n");
      std::filesystem::permissions(folder / "bin" / name, std::filesystem::perms::owner_all);
    }
  }
  CommandsApp::Environment environment() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", (folder / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }
  std::vector<std::string> started() const { return lines_of(read_file(record)); }
  // Waits until `count` starts are recorded (a started program records a moment later).
  std::vector<std::string> started(std::size_t count) const {
    EXPECT_TRUE(eventually([&] { return started().size() >= count; })) << count;
    return started();
  }
};

TEST(SystemCommands, SystemTargetsOpenTheirLinuxCounterparts) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  StandInOpeners openers;
  CommandsApp a(openers.environment());
  ASSERT_TRUE(a.ready()) << a.app->standard_error();

  // Refusals of the argument.
  const std::string refused = "invalid args `target` for command `desktop_open_system_target`: ";
  EXPECT_EQ(a.rejection("desktop_open_system_target", "{}").as_string(),
            refused + "command desktop_open_system_target missing required key target");
  for (std::string_view args : {"{\"target\":7}", "{\"target\":null}", "{\"target\":[\"logs\"]}"}) {
    json::Value text = a.rejection("desktop_open_system_target", args);
    ASSERT_TRUE(text.is_string()) << args;
    EXPECT_EQ(text.as_string().rfind(refused, 0), 0u) << text.as_string();
  }

  // Every target that starts something, in order; the archive only once it exists.
  const std::filesystem::path archive = a.sandbox.config() / "ru.voxmerin.desktop" / "recognition-archive";
  expect_app_error(a.rejection("desktop_open_system_target", "{\"target\":\"recognitionArchive\"}"),
                   "recognition_archive_empty", "expected", "Архив распознаваний пока пуст.");
  std::filesystem::create_directories(archive);
  struct Case {
    std::string target;
    std::string started;
  };
  const std::vector<Case> cases{
      {"help", "xdg-open 1 https://voxmerin.ru/help"},
      {"website", "xdg-open 1 https://voxmerin.ru"},
      {"socialVk", "xdg-open 1 https://vk.com/voxmerin"},
      {"supportVk", "xdg-open 1 https://vk.me/voxmerin"},
      {"socialTelegram", "xdg-open 1 https://t.me/voxmerin"},
      {"supportTelegram", "xdg-open 1 https://t.me/voxmerin_support"},
      {"logs", "xdg-open 1 " + a.sandbox.logs().string()},
      {"recognitionArchive", "xdg-open 1 " + archive.string()},
      {"microphone", "pavucontrol 1 --tab=4"},
      {"microphonePrivacy", "pavucontrol 1 --tab=4"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_TRUE(a.value("desktop_open_system_target", "{\"target\":\"" + c.target + "\"}").is_null()) << c.target;
    expected.push_back(c.started);
    // One at a time: the record keeps the order of the calls.
    ASSERT_EQ(openers.started(expected.size()), expected) << c.target;
  }

  // Words outside the table (letter case counts) start nothing.
  for (std::string_view word : {"Logs", "RESTART", "explorer"}) {
    json::Value error = a.rejection("desktop_open_system_target", "{\"target\":\"" + std::string(word) + "\"}");
    expect_app_error(error, "system_target_open_failed", "unexpected", "Не удалось открыть системный раздел.");
    EXPECT_TRUE(error.find("recovery")->is_null());
  }
  EXPECT_EQ(a.app->records_of("unsupported_system_target").size(), 3u);
  EXPECT_EQ(a.app->records_of("recognition_archive_missing").size(), 1u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(openers.started(), expected) << "nothing more was started";
}

TEST(SystemCommands, TheRestartTargetsStartTheProgramAgainVisibly) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  for (const bool as_admin : {false, true}) {
    SCOPED_TRACE(as_admin ? "restartAsAdmin" : "restart");
    // A root process counts as not elevated; the stand-in pkexec declines.
    StandInOpeners openers({{"pkexec", 126}});
    CommandsApp::Environment env = openers.environment();
    env.emplace_back("VOXMERIN_TEST_NOT_ELEVATED", "1");
    CommandsApp a(env);
    ASSERT_TRUE(a.ready()) << a.app->standard_error();
    (void)a.app->command("main", "desktop_open_system_target",
                         as_admin ? "{\"target\":\"restartAsAdmin\"}" : "{\"target\":\"restart\"}");
    ASSERT_TRUE(eventually([&] { return a.app_ready_count() == 2; }, 60s)) << a.app->standard_error();
    EXPECT_EQ(a.app->records_of("desktop_shutdown_completed").size(), 1u) << "the old process shut down first";
    // Only the administrator restart asks pkexec for the elevated copy.
    const std::vector<std::string> started = openers.started();
    ASSERT_EQ(started.size(), as_admin ? 1u : 0u);
    if (as_admin) {
      EXPECT_EQ(started[0].rfind("pkexec ", 0), 0u) << started[0];
    }
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    EXPECT_TRUE(eventually([&] { return viewable_windows_of(display, a.app->pid()).size() == 1; }, 20s))
        << "the restart is visible although the first start was --hidden";
    XCloseDisplay(display);
  }
}

TEST(SystemCommands, TheCommandTargetPickerAnswersTheChosenPath) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  CommandsApp a;
  ASSERT_TRUE(a.ready()) << a.app->standard_error();

  // Kinds outside the three are refused before any dialog opens.
  const std::string refused = "invalid args `kind` for command `desktop_pick_command_target`: ";
  EXPECT_EQ(a.rejection("desktop_pick_command_target", "{}").as_string(),
            refused + "command desktop_pick_command_target missing required key kind");
  EXPECT_EQ(a.rejection("desktop_pick_command_target", "{\"kind\":\"script\"}").as_string(),
            refused + "unknown variant `script`, expected one of `program`, `directory`, `workingDirectory`");
  EXPECT_EQ(a.rejection("desktop_pick_command_target", "{\"kind\":\"Program\"}").as_string().rfind(refused, 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(a.dialogs / "requests.jsonl"));

  a.answer_dialogs({std::nullopt, "/home/user/Рабочий стол/запуск.bat", "/srv/Проекты"});
  EXPECT_TRUE(a.value("desktop_pick_command_target", "{\"kind\":\"program\"}").is_null());
  EXPECT_EQ(a.value("desktop_pick_command_target", "{\"kind\":\"program\"}").as_string(),
            "/home/user/Рабочий стол/запуск.bat");
  EXPECT_EQ(a.value("desktop_pick_command_target", "{\"kind\":\"workingDirectory\"}").as_string(), "/srv/Проекты");
  const std::vector<json::Value> requests = read_json_lines(a.dialogs / "requests.jsonl");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(compact(requests[0]), same_form(R"({"kind":"open","title":"","filters":[{"name":"Программы",)"
                                            R"("patterns":["*"]}],)"
                                            R"("multiple":false,"directory":false,"defaultPath":""})"));
  EXPECT_EQ(compact(requests[2]), same_form(R"({"kind":"open","title":"","filters":[],"multiple":false,)"
                                            R"("directory":true,"defaultPath":""})"));
}

// The last dictation of the data file, as the delivery left it.
json::Value last_dictation(std::string_view id, std::string_view text, std::string_view status) {
  json::Value last = *json::parse(R"({"createdAt":"1700000000000","wordCount":2})");
  last.set("id", std::string(id));
  last.set("text", std::string(text));
  last.set("status", std::string(status));
  return last;
}

TEST(SystemCommands, RetryPastesTheLastTextIntoTheFocusedWindow) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  CommandsApp a;
  ASSERT_TRUE(a.ready()) << a.app->standard_error();
  const std::string text = "Повторная вставка, ещё раз";
  ASSERT_TRUE(a.restart_with_data(
      [&](json::Value& file) { file.set("lastDictation", last_dictation("d-failed", text, "insertionFailed")); }));
  ASSERT_TRUE(a.main_page_listens("desktop-home-changed"));

  // Refusals of the argument; nothing is inserted.
  const std::string refused = "invalid args `id` for command `desktop_retry_last_insertion`: ";
  EXPECT_EQ(a.rejection("desktop_retry_last_insertion", "{}").as_string(),
            refused + "command desktop_retry_last_insertion missing required key id");
  EXPECT_EQ(a.rejection("desktop_retry_last_insertion", "{\"id\":5}").as_string().rfind(refused, 0), 0u);

  // Another id: nothing to retry, and the overview is still told.
  const std::size_t home_events = a.main_events("desktop-home-changed");
  json::Value unavailable = a.rejection("desktop_retry_last_insertion", "{\"id\":\"d-other\"}");
  expect_app_error(unavailable, "last_insertion_retry_unavailable", "expected",
                   "Текст для повторной вставки больше недоступен.");
  EXPECT_TRUE(eventually([&] { return a.main_events("desktop-home-changed") > home_events; }));

  // A GTK window with the keyboard focus receives the text.
  LineChild window;
  SpawnOptions options;
  options.program = (std::filesystem::path(VOXMERIN_BINARY_DIR) / "tests" / "keyout_test_window").string();
  ASSERT_TRUE(window.start(options)) << "the test window did not come up";
  json::Value home = a.value("desktop_retry_last_insertion", "{\"id\":\"d-failed\"}");
  EXPECT_EQ(window.command("wait 26 10000", 15s), "text " + to_hex(text));
  ASSERT_TRUE(home.find("lastDictation") && home.find("lastDictation")->is_object()) << compact(home);
  EXPECT_EQ(home.find("lastDictation")->find("status")->as_string(), "inserted");
  EXPECT_EQ(a.data().find("lastDictation")->find("status")->as_string(), "inserted");
  EXPECT_FALSE(a.app->records_of("text_insertion_finished").empty());

  // Inserted now: a second retry is refused and types nothing.
  expect_app_error(a.rejection("desktop_retry_last_insertion", "{\"id\":\"d-failed\"}"),
                   "last_insertion_retry_unavailable", "expected", "Текст для повторной вставки больше недоступен.");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(window.command("text"), "text " + to_hex(text));
  window.stop();
}

}  // namespace
}  // namespace voxmerin::testing
