// The desktop program started for real under the harness: start-up to the
// tray, the data file and the logs, commands through the control socket,
// second starts, the ordered exit on SIGTERM, recovery of a damaged data
// file, failed start-ups with their reports, the administrator restart
// through a stand-in pkexec, thousands of control connections under a small
// descriptor limit, and the loss of the X display.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/private_xvfb.hpp"
#include "voxmerin/testing/status_notifier.hpp"
#include "x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

// Compares whole strings, so a list holding only "step=setup_tray_extra" would not satisfy a
// search for "step=setup_tray".
bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Keeps the order of the records, which lets callers take [0] as the first message and back() as
// the latest. The lookup result is dereferenced unchecked, so each record passed in must carry a
// string `message`.
std::vector<std::string> messages(const std::vector<json::Value>& records) {
  std::vector<std::string> out;
  for (auto& r : records) out.push_back(r.find("message")->as_string());
  return out;
}

// Every file left below `root` (folders do not count).
std::vector<std::string> files_below(const std::filesystem::path& root) {
  // The root itself must exist, because the iterator's constructor throws otherwise. The order of
  // the result is unspecified, so compare it only with an empty list or sort it first.
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_directory()) out.push_back(e.path().string());
  }
  return out;
}

// Polls until `event` has been logged `count` times.
bool wait_for_records(const DesktopProcess& app, std::string_view event, std::size_t count,
                      std::chrono::milliseconds limit) {
  // The count is looked at before the deadline, so records already present succeed even with a
  // zero limit. The steady clock keeps a change of the system time from shortening or stretching
  // the wait. More than `count` records also succeed; a test that needs an exact number has to
  // check it separately.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (app.records_of(event).size() < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Walks one hidden start from the outside in: tray menu, data file, logs, then commands sent in
// the name of a window. ASSERT is used where later lines dereference or index the result, EXPECT
// where the test can carry on.
TEST(DesktopProgram, StartsToTheTrayWithDefaultsLogsAndCommands) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  // Declared before the process, so the watcher is already there when the tray item looks for one,
  // and it is destroyed after the process object.
  FakeWatcher watcher;
  DesktopSandbox sandbox;
  DesktopProcess app(sandbox, {"--hidden"});
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();

  // The tray and its menu, over D-Bus.
  ASSERT_TRUE(watcher.wait_for_item(30s)) << "the tray item never registered";
  std::string error;
  std::vector<MenuEntry> menu;
  // The menu may not be complete when the item registers, so it is read again until it has nine
  // entries. A hundred rounds of 20 ms give it at least two seconds; the bus is pumped in each
  // round so that D-Bus traffic moves on. After a failure `error` holds what the reads left there,
  // for the message below.
  for (int i = 0; i < 100 && menu.size() != 9; ++i) {
    menu = read_tray_menu(watcher, &error);
    FakeWatcher::pump();
    std::this_thread::sleep_for(20ms);
  }
  // Has to stop the test on a mismatch, since the lines below index the menu up to entry 8.
  ASSERT_EQ(menu.size(), 9u) << error;
  EXPECT_EQ(menu[0].label, "Показать");
  EXPECT_EQ(menu[2].label, "Начать запись");
  // Together with entry 3 this pins the idle state: recording can be started and, as none is
  // running, not stopped.
  EXPECT_TRUE(menu[2].enabled);
  EXPECT_EQ(menu[3].label, "Остановить запись");
  EXPECT_FALSE(menu[3].enabled);
  EXPECT_EQ(menu[6].label, "Перезапустить от имени администратора");
  EXPECT_EQ(menu[8].label, "Выход");

  // The data file with its defaults.
  auto data = json::parse(read_text_file(sandbox.data_file()));
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->find("settings")->find("hotkey")->as_string(), "Ctrl+Space");

  // Both logs hold the start-up through its end.
  const std::vector<std::string> startup = app.startup_events();
  for (const char* event :
       {"process_entry", "context_prepare_ok", "shell_build_ok", "setup_begin", "setup_ok", "event_loop_enter_ok"}) {
    EXPECT_TRUE(contains(startup, event)) << event;
  }
  // These messages come from a different record than the start-up events above. Membership is
  // checked, not order, so a new step between the listed ones does not break the test.
  std::vector<std::string> steps;
  for (auto& m : messages(app.records_of("startup_step_ok"))) steps.push_back(m);
  for (const char* step : {"step=jsonl_logger_init", "step=desktop_data_store_init", "step=setup_tray",
                           "step=widget_create", "step=setup_processing_worker", "step=setup_hotkey"}) {
    EXPECT_TRUE(contains(steps, step)) << step;
  }
  // A count of exactly one also catches a start-up that ran its set-up twice, which a mere search
  // for the event would miss.
  EXPECT_EQ(app.records_of("app_session_started").size(), 1u);
  EXPECT_EQ(app.records_of("app_ready").size(), 1u);

  // Commands answer through the control socket as they answer the main page.
  auto snapshot = app.command("main", "get_widget_snapshot", "{}");
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->find("ok")->as_bool());
  EXPECT_EQ(snapshot->find("value")->find("status")->as_string(), "hidden");
  // The command needs `ids` and gets an empty object. The reply still arrives, with the reason in
  // `error`, and the wording is pinned to the letter.
  auto refused = app.command("main", "acknowledge_error_details", "{}");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->find("error")->as_string(),
            "invalid args `ids` for command `acknowledge_error_details`: command acknowledge_error_details missing "
            "required key ids");
  EXPECT_EQ(app.command("main", "desktop_get_Home", "{}")->find("error")->as_string(),
            "Command desktop_get_Home not found");
  // The widget window files the error details and the main window collects them. The pending list
  // must then hold one entry whose httpStatus comes back as the number 502, and the same read in
  // the name of the widget must be refused because of the window it comes from.
  auto requested = app.command(
      "widget", "request_error_details",
      R"({"error":{"code":"c","kind":"unexpected","message":"Не удалось.","recovery":null,"eventId":null},"details":{"httpStatus":502}})");
  ASSERT_TRUE(requested && requested->find("ok")->as_bool());
  auto pending = app.command("main", "get_pending_error_details", "{}");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->find("value")->as_array().size(), 1u);
  EXPECT_EQ(pending->find("value")->as_array()[0].find("details")->find("httpStatus")->as_u64(), 502u);
  EXPECT_EQ(app.command("widget", "get_pending_error_details", "{}")->find("error")->as_string(),
            "command get_pending_error_details not allowed on window `widget`");
}

// The first process is the one observed afterwards: the forwarded start shows up as a notice
// there, while the second process merely has to end with code 0.
TEST(DesktopProgram, ASecondStartForwardsItsArgumentsAndExitsZero) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  DesktopProcess first(sandbox, {"--hidden"});
  ASSERT_TRUE(first.wait_for_event("app_ready")) << first.standard_error();
  // Using the same sandbox is what makes this a second start; with a sandbox of its own it would
  // come up as an independent program.
  DesktopProcess second(sandbox, {"--show"});
  auto exited = second.wait_exit(20s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0);
  ASSERT_TRUE(first.wait_for_event("desktop_notice_shown", 10s));
  // Takes the latest notice, so an earlier one from the first start would not disturb the
  // comparison.
  EXPECT_EQ(messages(first.records_of("desktop_notice_shown")).back(), "Voxmerin уже запущен.");
  EXPECT_EQ(first.records_of("app_session_started").size(), 1u) << "the second start never reached the set-up";
}

// The order of the checks matters: the children are listed while the program lives, then come the
// signal, the exit, the log and finally what is left on disk and in the process table.
TEST(DesktopProgram, SigtermShutsDownInOrderWithinTheBudget) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  DesktopProcess app(sandbox, {"--hidden"});
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  // A runner still loading its model is stopped without its graceful phase.
  ASSERT_TRUE(app.wait_for_event("model_runner_ready", 30s)) << app.standard_error();
  // The pids are taken before the signal, because an ended program no longer has children to list.
  // The check for an empty list keeps the loop further down from passing without having looked at
  // a single process.
  const std::vector<pid_t> children = app.children();
  EXPECT_FALSE(children.empty()) << "the web processes and the model runner run as children";
  const auto started = std::chrono::steady_clock::now();
  app.terminate(SIGTERM);
  // The wait is longer than the budget of 6 s checked below, so an exit after 8 s, for example, is
  // reported as too slow with its exit code still checked, rather than as a hang.
  auto exited = app.wait_exit(15s);
  ASSERT_TRUE(exited) << "still running 15 s after SIGTERM";
  EXPECT_EQ(exited->code, 0) << app.standard_error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);

  auto summary = messages(app.records_of("desktop_shutdown_completed"));
  ASSERT_EQ(summary.size(), 1u);
  // Prefix and suffix are pinned and the time between them is left free: "phase=cooperative;
  // elapsed_ms=840; events=0" would pass, while another phase or a non-zero event count would not.
  EXPECT_TRUE(summary[0].starts_with("phase=cooperative; elapsed_ms=")) << summary[0];
  EXPECT_TRUE(summary[0].ends_with("; events=0")) << summary[0];
  // Must agree with events=0 above; if a component did log something, its messages are printed
  // with the failure.
  EXPECT_TRUE(app.records_of("desktop_shutdown_component").empty())
      << ::testing::PrintToString(messages(app.records_of("desktop_shutdown_component")));
  EXPECT_EQ(app.records_of("model_runner_stopped").size(), 1u);

  // One deadline is shared by the children, so the loop waits 10 s in total and not 10 s for each.
  // A child reached after the deadline is still checked once.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (pid_t child : children) {
    while (process_alive(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(process_alive(child)) << "child " << child << " outlived the program";
  }
  // Comparing with an empty list instead of testing for emptiness makes a failure print the paths
  // left behind. Empty folders are allowed to remain.
  EXPECT_EQ(files_below(sandbox.tmp()), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(sandbox.control_socket()));
}

TEST(DesktopProgram, ADamagedDataFileIsSetAsideAndReported) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  // The program has not run in this sandbox yet and an ofstream creates no folders, so the parent
  // folder has to be made first.
  std::filesystem::create_directories(sandbox.data_file().parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the broken text is
  // on disk before the program starts.
  std::ofstream(sandbox.data_file()) << "{\"settings\": [broken";
  DesktopProcess app(sandbox, {"--hidden"});
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  auto data = json::parse(read_text_file(sandbox.data_file()));
  ASSERT_TRUE(data.ok()) << "the defaults replaced the damaged file";
  std::vector<std::string> backups;
  // The part of the name after "corrupt-" is not known here, so the backup is found by its prefix.
  // Exactly one is expected, and its path is used again to check the log message.
  for (auto& e : std::filesystem::directory_iterator(sandbox.data_file().parent_path())) {
    if (e.path().filename().string().starts_with("desktop-data.json.corrupt-")) backups.push_back(e.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  // The damaged bytes must survive unchanged, so that the user's data can still be examined or
  // rescued.
  EXPECT_EQ(read_text_file(backups[0]), "{\"settings\": [broken");
  auto recovered = messages(app.records_of("desktop_data_corruption_recovered"));
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0], "reason=invalid_json; backup=" + backups[0]);
  ASSERT_TRUE(app.wait_for_event("desktop_notice_shown", 10s));
  EXPECT_TRUE(messages(app.records_of("desktop_notice_shown"))[0].starts_with(
      "Данные Voxmerin были повреждены, поэтому приложение запустилось с настройками по умолчанию."));
}

// Shows that --hidden does not silence a fatal start-up error: it is reported through the exit
// code, standard error, the dialog and the start-up log.
TEST(DesktopProgram, AnUnusableWebViewFolderStopsTheStartWithItsReport) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  // A path below a regular file cannot be created even by a privileged user. The system answers
  // ENOTDIR, which is the code 20 expected in the error text.
  const std::filesystem::path blocker = sandbox.root() / "a-file";
  std::ofstream(blocker) << "not a folder";
  DesktopProcess app(sandbox, {"--hidden"}, {{"WEBVIEW2_USER_DATA_FOLDER", (blocker / "webview").string()}});
  auto exited = app.wait_exit(60s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 1);
  // The leading line break requires the error to begin a line of its own.
  EXPECT_NE(app.standard_error().find("\nError: Os { code: 20, kind: NotADirectory"), std::string::npos)
      << app.standard_error();
  // The transcript holds the title, a line of three dashes and then the text, so the prefix below
  // covers the title and the first sentence together.
  const std::string dialog = read_text_file(sandbox.dialog_transcript());
  EXPECT_TRUE(
      dialog.starts_with("Voxmerin: ошибка запуска\n---\nVoxmerin не удалось открыть каталог данных интерфейса.\n"))
      << dialog;
  EXPECT_NE(dialog.find("Код операции: webview_data_unavailable"), std::string::npos) << dialog;
  EXPECT_NE(dialog.find("Этап: webview_data_directory"), std::string::npos) << dialog;
  const std::vector<std::string> startup = app.startup_events();
  EXPECT_TRUE(contains(startup, "startup_step_failed"));
  EXPECT_FALSE(contains(startup, "event_loop_enter_begin")) << "the event loop never starts";
}

TEST(DesktopProgram, AnUnloadableDataStoreStopsTheStartEarly) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  // A regular file takes the name of the data folder, so the folder can be neither created nor
  // opened.
  std::ofstream(sandbox.config() / "ru.voxmerin.desktop") << "a file where the data folder belongs";
  DesktopProcess app(sandbox, {"--hidden"});
  auto exited = app.wait_exit(60s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 1);
  const std::string dialog = read_text_file(sandbox.dialog_transcript());
  EXPECT_TRUE(dialog.starts_with("Voxmerin: ошибка запуска\n")) << dialog;
  EXPECT_NE(dialog.find("Код операции: startup_fatal"), std::string::npos) << dialog;
  const std::vector<std::string> startup = app.startup_events();
  EXPECT_TRUE(contains(startup, "startup_step_failed"));
  // This failure comes earlier than that of the web view folder: the preparation of the context
  // must not even have begun.
  EXPECT_FALSE(contains(startup, "context_prepare_begin"));
}

// A stand-in for pkexec first on PATH.
std::vector<std::pair<std::string, std::optional<std::string>>> with_pkexec(const DesktopSandbox& sandbox,
                                                                            const std::string& body) {
  const auto bin = sandbox.root() / "bin";
  std::filesystem::create_directories(bin);
  // The body becomes the only command of a shell script: "exit 126" gives a pkexec that ends at
  // once with 126, and exec "$@" gives one that turns into the command it was asked to run. The
  // stream is closed at the end of the statement, before the mode is changed and the script is
  // run.
  std::ofstream(bin / "pkexec") << "#!/bin/sh\n" << body << "\n";
  ::chmod((bin / "pkexec").c_str(), 0755);
  // The folder is put in front of the existing PATH, so this pkexec is found before an installed
  // one while other programs are still found where they were.
  const char* path = std::getenv("PATH");
  return {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
          {"VOXMERIN_RESTART_AS_ADMIN", "1"},
          {"VOXMERIN_TEST_NOT_ELEVATED", "1"}};
}

// The process object stands for the parent, which ends during the hand-over. The child is
// therefore reached by the sandbox's socket path and later by its pid, not through that object.
TEST(DesktopProgram, AdministratorRestartHandsOverToTheElevatedCopy) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  // The "elevated" copy runs as this user: pkexec only starts the command.
  DesktopProcess parent(sandbox, {"--hidden"}, with_pkexec(sandbox, "exec \"$@\""));
  auto exited = parent.wait_exit(60s);
  ASSERT_TRUE(exited) << "the parent waits for the child's decision";
  EXPECT_EQ(exited->code, 0) << parent.standard_error();
  // The child took over: it answers on the control socket and stops on SIGTERM.
  std::optional<json::Value> reply;
  // The child may not be answering yet when the parent has gone, so up to 100 requests are made
  // with 50 ms between them, about five seconds plus the time of the requests.
  for (int i = 0; i < 100 && !reply; ++i) {
    reply = DesktopProcess::control_request(sandbox.control_socket(),
                                            R"({"window":"main","cmd":"get_widget_snapshot","args":{}})");
    if (!reply) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->find("ok")->as_bool());
  // Both processes log into the same sandbox, so a parent that had gone through the set-up as well
  // would make this two.
  auto sessions = parent.records_of("app_session_started");
  ASSERT_EQ(sessions.size(), 1u) << "only the child reached the set-up";
  const std::string child_session = sessions[0].find("session_id")->as_string();
  // Holds the whole text of the start-up log, in which the restart step must be mentioned.
  const std::string decision_dir = read_text_file(sandbox.startup_log());
  EXPECT_NE(decision_dir.find("step=early_admin_restart"), std::string::npos);
  // Stop the child through the tray's way out: SIGTERM to the process that owns the socket.
  std::set<pid_t> owners;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string cmdline = read_text_file(e.path() / "cmdline");
    // Two conditions pick the child: its arguments contain the hand-off token option, and its
    // command line begins with the program's path (rfind with position 0 is a prefix test). The
    // second one leaves out a process that merely carries the command among its arguments. The
    // folder name is turned into a number only after both hold.
    if (cmdline.find("--admin-handoff-token") != std::string::npos &&
        cmdline.rfind(desktop_program().string(), 0) == 0) {
      owners.insert(static_cast<pid_t>(std::stol(e.path().filename())));
    }
  }
  // Must hold before the set is dereferenced; it also keeps the signal from going to one of
  // several matches picked by chance.
  ASSERT_EQ(owners.size(), 1u);
  ::kill(*owners.begin(), SIGTERM);
  // No process object belongs to the child, so its end is watched by polling the pid.
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (process_alive(*owners.begin()) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_alive(*owners.begin()));
  EXPECT_FALSE(child_session.empty());
}

TEST(DesktopProgram, AFailedOrDeclinedElevationStartsWithoutIt) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  // Exit code 126 is what pkexec returns when the user dismisses the authentication dialog, so it
  // yields a notice but no failure record. Exit code 1 counts as a real failure and yields both.
  struct Case {
    const char* pkexec;
    const char* notice;
    bool failure_logged;
  } cases[] = {
      {"exit 126",
       "Перезапуск с правами администратора отменён или не выполнен. Voxmerin продолжает работу без повышенных прав.",
       false},
      {"exit 1", "Не удалось безопасно перезапустить Voxmerin с правами администратора.; code=admin_restart_failed",
       true},
  };
  for (auto& c : cases) {
    // A new sandbox for each case starts with empty logs, so index 0 below belongs to the case at
    // hand.
    DesktopSandbox sandbox;
    DesktopProcess app(sandbox, {"--hidden"}, with_pkexec(sandbox, c.pkexec));
    ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
    ASSERT_TRUE(app.wait_for_event("desktop_notice_shown", 10s)) << c.pkexec;
    EXPECT_EQ(messages(app.records_of("desktop_notice_shown"))[0], c.notice);
    auto failures = messages(app.records_of("admin_restart_handoff_failed"));
    EXPECT_EQ(failures.size(), c.failure_logged ? 1u : 0u) << c.pkexec;
    // The EXPECT above does not stop the test, so the list may still be empty here and must not be
    // indexed blindly.
    if (c.failure_logged && !failures.empty()) {
      EXPECT_EQ(failures[0], "elevated child exited before reporting ready");
    }
  }
}

// Polls with the bus pumped (the tray item answers through it).
template <class F>
bool within(std::chrono::milliseconds limit, F done) {
  return pumped_within(limit, std::move(done));
}

// Covers two rules at once: closing the window only hides it, and the hint about the tray is given
// for the first close but not for the second.
TEST(DesktopProgram, ClosingTheMainWindowHidesItAndHintsOnce) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  // A connection of the test's own to the display named by DISPLAY, used to look at the program's
  // windows from outside.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  DesktopSandbox sandbox;
  DesktopProcess app(sandbox, {});  // a visible start shows the main window
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  ASSERT_TRUE(within(20s, [&] { return viewable_windows_of(display, app.pid()).size() == 1; }));
  // Round 0 closes the window and has it brought back by an error request; round 1 closes it
  // again. Without the second close the count of one hint at the end would prove nothing.
  for (int round = 0; round < 2; ++round) {
    const std::vector<Window> shown = viewable_windows_of(display, app.pid());
    ASSERT_EQ(shown.size(), 1u);
    request_close(display, shown[0]);
    ASSERT_TRUE(within(10s, [&] { return viewable_windows_of(display, app.pid()).empty(); })) << "hidden, not closed";
    // A request for error details brings the main window back.
    if (round == 0) {
      auto requested = app.command("widget", "request_error_details",
                                   R"({"error":{"code":"c","kind":"expected","message":"m"},"details":null})");
      ASSERT_TRUE(requested && requested->find("ok")->as_bool());
      ASSERT_TRUE(within(10s, [&] { return viewable_windows_of(display, app.pid()).size() == 1; }))
          << "the error details bring the main window back";
    }
  }
  ASSERT_TRUE(app.wait_for_event("desktop_notice_shown", 10s));
  std::this_thread::sleep_for(500ms);  // a second hint would follow at once
  auto hints = messages(app.records_of("desktop_notice_shown"));
  // Counts this one text, so other notices in the log do not matter.
  EXPECT_EQ(std::count(hints.begin(), hints.end(), "Чтобы снова открыть приложение — нажмите на иконку в трее"), 1);
  XCloseDisplay(display);
}

// The log spans both runs, so the restart is read from pairs: two app_ready records and two
// sessions with different ids, but one completed shutdown.
TEST(DesktopProgram, TheTraysRestartStartsTheProgramAgainVisibly) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  FakeWatcher watcher;
  DesktopSandbox sandbox;
  DesktopProcess app(sandbox, {"--hidden"});
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  ASSERT_TRUE(watcher.wait_for_item(30s));
  std::vector<MenuEntry> menu;
  // The assignment inside the condition keeps the menu that finally had nine entries, so its ids
  // can be used after the wait.
  ASSERT_TRUE(within(10s, [&] { return (menu = read_tray_menu(watcher)).size() == 9; }));
  ASSERT_EQ(menu[5].label, "Перезапустить");
  std::string error;
  // The entry is clicked by the id read from the menu, not by its position.
  ASSERT_TRUE(click_tray_entry(watcher, menu[5].id, &error)) << error;
  // Waits for the second record; the first one is already in the log from the original start.
  ASSERT_TRUE(within(60s, [&] { return app.records_of("app_ready").size() == 2; })) << app.standard_error();
  auto sessions = app.records_of("app_session_started");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0].find("session_id")->as_string(), sessions[1].find("session_id")->as_string());
  EXPECT_EQ(app.records_of("desktop_shutdown_completed").size(), 1u) << "the old process shut down first";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  EXPECT_TRUE(within(20s, [&] { return viewable_windows_of(display, app.pid()).size() == 1; }))
      << "the restart is visible although the first start was --hidden";
  XCloseDisplay(display);
}

TEST(DesktopProgram, TheHotkeyReachesTheRunningProgram) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  DesktopProcess app(sandbox, {"--hidden"});
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // The default hotkey Ctrl+Space, pressed and released on the X server.
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  // XTest sends key codes, not symbols, so both keys are looked up in the keymap of the running
  // server.
  const KeyCode space = XKeysymToKeycode(display, XK_space);
  bool received = false;
  // An attempt that is not heard within 500 ms is repeated, up to 20 times, which bounds the wait
  // at about ten seconds.
  for (int attempt = 0; attempt < 20 && !received; ++attempt) {
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, space, True, CurrentTime);
    XTestFakeKeyEvent(display, space, False, CurrentTime);
    // The keys are released in reverse order, as a hand would do it, and none stays down to spoil
    // the next attempt.
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    // Xlib buffers requests and nothing below reads from this connection, so without the flush the
    // key events could stay in the buffer during the wait.
    XFlush(display);
    received = app.wait_for_event("recording_hotkey_handled", 500ms);
  }
  XCloseDisplay(display);
  EXPECT_TRUE(received) << "the hotkey runtime of the program heard Ctrl+Space";
}

// The number of model_runner_ready records tells the story: one before the kill, two after the
// restart, and still two once the program has ended.
TEST(DesktopProgram, AKilledModelRunnerIsReportedAndStartedAgainOnce) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  DesktopProcess app(sandbox, {"--hidden"});
  ASSERT_TRUE(app.wait_for_event("model_runner_ready", 30s)) << app.standard_error();
  auto first = app.runner_child();
  ASSERT_TRUE(first) << "the runner runs as a child of the program";

  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  // Has to wait for a count of two, because the record of the first runner is already there and
  // would end a plain wait for the event at once.
  ASSERT_TRUE(wait_for_records(app, "model_runner_ready", 2, 30s)) << app.standard_error();
  auto exited = messages(app.records_of("model_runner_exited"));
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0], "model runner exited unexpectedly: signal: 9");
  ASSERT_TRUE(wait_for_records(app, "desktop_notice_shown", 1, 10s));
  auto notices = messages(app.records_of("desktop_notice_shown"));
  EXPECT_TRUE(notices[0].ends_with("; code=model_runner_unavailable")) << notices[0];
  auto second = app.runner_child();
  ASSERT_TRUE(second);
  // A different pid proves that a new process was started and the old one is not merely still
  // listed.
  EXPECT_NE(*second, *first);

  app.terminate(SIGTERM);
  ASSERT_TRUE(app.wait_exit(15s));
  // Checked without polling: once the program has exited, its runner must already be gone.
  EXPECT_FALSE(process_alive(*second)) << "the restarted runner outlived the program";
  // Counted after the exit, so a further restart, even one during the shutdown, would be noticed.
  EXPECT_EQ(app.records_of("model_runner_ready").size(), 2u) << "one restart";
  EXPECT_TRUE(app.records_of("desktop_shutdown_component").empty())
      << ::testing::PrintToString(messages(app.records_of("desktop_shutdown_component")));
}

// The descriptors a process holds.
std::size_t open_descriptors(pid_t pid) {
  // Each entry of /proc/<pid>/fd is one open descriptor. The process must still be alive,
  // otherwise the folder is gone and the iterator throws.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// Builds the arguments of desktop_save_settings from a full set of settings with one switch
// changed. The caller's value stays as it was, since a copy is edited. With "playSounds" and false
// the result is {"settings":{...,"playSounds":false,...},"expectedImportGeneration":0}.
std::string settings_saved_with(const json::Value& settings, std::string_view key, bool value) {
  json::Value changed = settings;
  changed.set(std::string(key), value);
  return "{\"settings\":" + *json::to_compact(changed) + ",\"expectedImportGeneration\":0}";
}

TEST(DesktopProgram, TheControlSocketServesThousandsOfConnectionsUnderASmallDescriptorLimit) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  // The last argument is put in front of the program's command line, so prlimit starts it with
  // both the soft and the hard limit at 256 and the program cannot raise the limit again.
  DesktopProcess app(sandbox, {"--hidden"}, {}, {"prlimit", "--nofile=256:256", "--"});
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  ASSERT_TRUE(app.wait_for_event("model_runner_ready", 30s)) << app.standard_error();
  // Confirms that the limit really applies to the observed process; otherwise the loop below could
  // pass under a far larger one.
  ASSERT_NE(read_text_file("/proc/" + std::to_string(app.pid()) + "/limits").find("Max open files            256"),
            std::string::npos);

  std::optional<json::Value> reply;
  std::size_t settled = 0, most = 0;
  for (int i = 0; i < 5000; ++i) {
    reply = app.command("main", "desktop_get_settings", "{}");
    ASSERT_TRUE(reply && reply->find("ok")->as_bool())
        << "connection " << i << ": " << (reply ? *json::to_compact(*reply) : "no answer");
    // The first 100 connections let the process settle, and the count after them is the baseline.
    // From then on the highest count of all rounds is kept, so a passing peak is caught too: with
    // a baseline of 60, a single reading of 93 fails the test.
    if (i == 99) settled = open_descriptors(app.pid());
    if (i > 99) most = std::max(most, open_descriptors(app.pid()));
  }
  // Flat: the web engine opens a dozen files of its own a while after the
  // start, whereas one descriptor kept per connection would pass this after
  // 32 connections (and the limit after some 200).
  EXPECT_LE(most, settled + 32) << "descriptors after 100 connections: " << settled;

  // The data file can still be saved.
  auto saved = app.command("main", "desktop_save_settings",
                           settings_saved_with(*reply->find("value")->find("settings"), "playSounds", false));
  ASSERT_TRUE(saved && saved->find("ok")->as_bool()) << (saved ? *json::to_compact(*saved) : "no answer");
  // Reads the file itself, as a positive answer alone would not show that the change reached the
  // disk.
  auto data = json::parse(read_text_file(sandbox.data_file()));
  ASSERT_TRUE(data.ok());
  EXPECT_FALSE(data->find("settings")->find("playSounds")->as_bool());
}

TEST(DesktopProgram, LosingTheDisplayStopsTheProgramInOrderAndSaysWhy) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  // The test kills its X server, so it needs one of its own; the shared display must survive for
  // the other tests.
  PrivateXvfb server;
  ASSERT_TRUE(server.start()) << server.error();
  DesktopSandbox sandbox;
  DesktopProcess app(sandbox, {"--hidden"}, {{"DISPLAY", server.display()}});
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  ASSERT_TRUE(app.wait_for_event("model_runner_ready", 30s)) << app.standard_error();
  // The microphone kept open, as many users have it.
  auto settings = app.command("main", "desktop_get_settings", "{}");
  ASSERT_TRUE(settings && settings->find("ok")->as_bool());
  auto saved = app.command("main", "desktop_save_settings",
                           settings_saved_with(*settings->find("value")->find("settings"), "keepMicHot", true));
  ASSERT_TRUE(saved && saved->find("ok")->as_bool()) << (saved ? *json::to_compact(*saved) : "no answer");
  ASSERT_TRUE(app.wait_for_event("prepared_microphone_opened", 10s)) << app.standard_error();
  // Taken after the save was answered, so it includes the changed switch. The comparison at the
  // end shows that the forced shutdown neither damaged nor rewrote the settings.
  const std::string data = read_text_file(sandbox.data_file());
  // The pid is remembered now, because the runner cannot be looked up through the program once
  // that has ended.
  const auto runner = app.runner_child();
  ASSERT_TRUE(runner);

  server.kill();
  auto exited = app.wait_exit(20s);
  ASSERT_TRUE(exited) << "still running 20 s after its display went away";
  // The shutdown is orderly, but unlike a SIGTERM the lost display counts as an error, hence 1 and
  // not 0.
  EXPECT_EQ(exited->code, 1) << app.standard_error();
  // Comparing the whole list requires exactly one record with exactly this text, so the loss must
  // not be reported twice.
  EXPECT_EQ(messages(app.records_of("display_connection_lost")),
            std::vector<std::string>{"lost the connection to the X display " + server.display() + "; shutting down"});
  // Standard error adds a cause after the colon; that part is left open here.
  EXPECT_NE(app.standard_error().find("lost the connection to the X display " + server.display() + ": "),
            std::string::npos)
      << app.standard_error();
  // The ordered shutdown ran: the model runner was stopped and is gone.
  EXPECT_EQ(app.records_of("desktop_shutdown_completed").size(), 1u) << app.standard_error();
  EXPECT_EQ(app.records_of("model_runner_stopped").size(), 1u);
  EXPECT_TRUE(eventually([&] { return !process_alive(*runner); }, 5s)) << "the runner outlived the program";
  EXPECT_EQ(read_text_file(sandbox.data_file()), data);
}

}  // namespace
}  // namespace voxmerin::testing
