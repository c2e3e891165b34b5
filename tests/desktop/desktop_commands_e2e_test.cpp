// The main window's commands of the settings, microphone, profile, overview
// and history sections, sent to the running program through its control
// socket (the same dispatch as the pages): replies, refusals, the data file
// and the events the main page receives (the shell's event transcript).

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands_app.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

// Pastes the generation in as raw JSON, so a test can send malformed ones: 0 gives a number,
// "\"5\"" a string, null a null.
std::string settings_args(const json::Value& settings, std::string_view generation) {
  return "{\"settings\":" + compact(settings) + ",\"expectedImportGeneration\":" + std::string(generation) + "}";
}

// Goes through one good save, then two kinds of refusal: bad arguments, answered with a plain
// string, and failed work, answered with an AppError object. The data file is compared byte for
// byte around both.
TEST(DesktopCommands, SettingsAreReadSavedRefusedAndReset) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  CommandsApp a;
  ASSERT_TRUE(a.ready()) << a.app->standard_error();
  // Waits for the page's subscription to appear in the transcript, so that the event expected
  // after the save has a listener.
  ASSERT_TRUE(a.main_page_listens("desktop-home-changed"));

  json::Value snapshot = a.value("desktop_get_settings");
  // The generation starts at 0, and the saves below quote it as the one they were based on.
  EXPECT_EQ(snapshot.find("importGeneration")->as_u64(), 0u);
  json::Value settings = *snapshot.find("settings");
  // Copied before the edits below. As it differs from what gets saved, a refused save that wrote
  // its payload anyway would show in the data file.
  const json::Value defaults = settings;
  EXPECT_TRUE(settings.find("playSounds")->as_bool());

  // A good save answers the saved settings, writes them and brings the main page up to date.
  const std::size_t home_events = a.main_events("desktop-home-changed");
  // Both values differ from the defaults, so the later reset has something to undo.
  settings.set("playSounds", false);
  settings.set("hotkey", "Ctrl+Alt+J");
  json::Value saved = a.value("desktop_save_settings", settings_args(settings, "0"));
  EXPECT_EQ(compact(saved), same_form("{\"settings\":" + compact(settings) + ",\"importGeneration\":0}"));
  EXPECT_EQ(compact(*a.data().find("settings")), compact(settings));
  // The event arrives on its own time after the reply, hence the polling; more than one is
  // accepted.
  EXPECT_TRUE(eventually([&] { return a.main_events("desktop-home-changed") > home_events; }));
  EXPECT_EQ(a.value("desktop_get_settings").find("settings")->find("hotkey")->as_string(), "Ctrl+Alt+J");

  // Refusals before the work: the argument texts; nothing is saved.
  const std::string file_before = a.data_file();
  // Ends before the reason for the refusal, whose wording this test leaves open.
  const std::string bad_generation = "invalid args `expectedImportGeneration` for command `desktop_save_settings`: ";
  // The raw arguments of one call and the text its refusal must begin with.
  struct Refusal {
    std::string args;
    std::string prefix;
  };
  // 5.0 is refused although its value is whole, so the generation must be written as an integer.
  // In the last row both arguments are wrong and the error names settings, which shows that they
  // are checked first.
  for (const Refusal& r : std::vector<Refusal>{
           {"{\"settings\":" + compact(defaults) + "}",
            "invalid args `expectedImportGeneration` for command `desktop_save_settings`: command "
            "desktop_save_settings missing required key expectedImportGeneration"},
           {settings_args(defaults, "\"5\""), bad_generation},
           {settings_args(defaults, "-1"), bad_generation},
           {settings_args(defaults, "1.5"), bad_generation},
           {settings_args(defaults, "5.0"), bad_generation},
           {settings_args(defaults, "null"), bad_generation},
           {"{\"settings\":{\"hotkey\":1},\"expectedImportGeneration\":\"x\"}",
            "invalid args `settings` for command `desktop_save_settings`: "},
       }) {
    json::Value refused = a.rejection("desktop_save_settings", r.args);
    ASSERT_TRUE(refused.is_string()) << r.args;
    // rfind() with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(refused.as_string().rfind(r.prefix, 0), 0u) << refused.as_string();
  }
  EXPECT_EQ(a.data_file(), file_before);

  // Failures of the work: AppErrors, nothing saved.
  json::Value conflict = a.rejection("desktop_save_settings", settings_args(defaults, "7"));
  expect_app_error(conflict, "configuration_changed", "expected", "Настройки изменились");
  EXPECT_TRUE(conflict.find("eventId")->is_null());
  json::Value clash = settings;
  // The copy already has Ctrl+Alt+J as its dictation hotkey, so giving quick add the same one
  // makes the two collide.
  clash.set("quickAddReplacementHotkey", "Ctrl+Alt+J");
  expect_app_error(a.rejection("desktop_save_settings", settings_args(clash, "0")), "hotkey_conflict", "expected",
                   "Горячая клавиша уже занята.");
  json::Value invalid = settings;
  // Starts from the settings that were saved without complaint, leaving the hotkey as the only
  // thing to object to.
  invalid.set("hotkey", "Ctrl+Nonsense+Key");
  expect_app_error(a.rejection("desktop_save_settings", settings_args(invalid, "0")), "settings_invalid", "expected",
                   "Не удалось сохранить настройки: проверьте введённые значения.");
  EXPECT_EQ(a.data_file(), file_before);
  auto logged = a.app->records_of("settings_generation_conflict");
  // Exactly one, because the other two failed saves quoted the right generation and were refused
  // for other reasons.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].find("message")->as_string(), "import generation conflict: expected 7, actual 0");

  // Reset: the defaults.
  EXPECT_EQ(compact(*a.value("desktop_reset_settings", "{\"expectedImportGeneration\":0}").find("settings")),
            compact(defaults));
  // Reset demands the generation just as a save does; here the whole message is compared, not only
  // its start.
  EXPECT_EQ(a.rejection("desktop_reset_settings", "{}").as_string(),
            "invalid args `expectedImportGeneration` for command `desktop_reset_settings`: command "
            "desktop_reset_settings missing required key expectedImportGeneration");
}

TEST(DesktopCommands, HistoryStatisticsAndHome) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  CommandsApp a;
  ASSERT_TRUE(a.ready()) << a.app->standard_error();
  ASSERT_TRUE(a.main_page_listens("desktop-home-changed"));

  json::Value history = a.value("desktop_get_history");
  EXPECT_TRUE(history.find("history")->find("enabled")->as_bool());
  // The steps below are measured from this value, so the test does not depend on where the count
  // begins.
  const std::uint64_t revision = history.find("historyRevision")->as_u64();

  // One call and the state expected after it. revision_step is the distance from the starting
  // revision, not the change made by this call.
  struct Edit {
    const char* cmd;
    const char* args;
    bool enabled;
    std::uint64_t revision_step;
  };
  // The rows run in order and build on each other. Starting from revision r they expect r, r+1,
  // r+1, r+1: only switching history off changes anything, while enabling it again, deleting an
  // unknown item and clearing an empty history leave the count alone.
  for (const Edit& e : std::vector<Edit>{{"desktop_set_history_enabled", R"({"enabled":true})", true, 0},
                                         {"desktop_set_history_enabled", R"({"enabled":false})", false, 1},
                                         {"desktop_delete_history_item", R"({"id":"no-such-item"})", false, 1},
                                         {"desktop_clear_history", "{}", false, 1}}) {
    json::Value result = a.value(e.cmd, e.args);
    EXPECT_EQ(result.find("history")->find("enabled")->as_bool(), e.enabled) << e.cmd;
    EXPECT_EQ(result.find("historyRevision")->as_u64(), revision + e.revision_step) << e.cmd << " " << e.args;
    // Edits of the history leave the import generation where it was.
    EXPECT_EQ(result.find("importGeneration")->as_u64(), 0u);
  }
  // The replies above could come from memory; this one is read from the data file.
  EXPECT_FALSE(a.data().find("history")->find("enabled")->as_bool());
  // A misnamed key is reported as the missing enabled, not as an unknown is_enabled.
  for (const auto& [cmd, args, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"desktop_set_history_enabled", R"({"enabled":"yes"})",
            "invalid args `enabled` for command `desktop_set_history_enabled`: "},
           {"desktop_set_history_enabled", R"({"is_enabled":true})",
            "invalid args `enabled` for command `desktop_set_history_enabled`: command desktop_set_history_enabled "
            "missing required key enabled"},
           {"desktop_delete_history_item", R"({"id":5})",
            "invalid args `id` for command `desktop_delete_history_item`: "}}) {
    json::Value refused = a.rejection(cmd, args);
    ASSERT_TRUE(refused.is_string());
    EXPECT_EQ(refused.as_string().rfind(text, 0), 0u) << refused.as_string();
  }

  const std::size_t home_events = a.main_events("desktop-home-changed");
  // Nothing has been dictated in this sandbox, so every figure is zero.
  EXPECT_EQ(
      compact(a.value("desktop_reset_statistics")),
      same_form(
          R"({"todayWords":0,"todaySavedTimeMs":0,"totalWords":0,"totalDurationMs":0,"averageWordsPerMinute":0})"));
  EXPECT_TRUE(eventually([&] { return a.main_events("desktop-home-changed") > home_events; }));

  // The overview: the harness's default microphone, the default hotkey, no dictation yet.
  json::Value home = a.value("desktop_get_home");
  EXPECT_EQ(home.find("hotkey")->as_string(), "Ctrl+Space");
  EXPECT_EQ(home.find("recognitionLanguage")->as_string(), "Русский");
  EXPECT_TRUE(home.find("lastDictation")->is_null());
  EXPECT_EQ(home.find("todayWords")->as_u64(), 0u);
  // The label depends on the sound system, so it only has to be non-empty.
  EXPECT_FALSE(home.find("microphoneLabel")->as_string().empty()) << compact(home);
  EXPECT_EQ(home.find("dictationState")->as_string(), "ready") << compact(home);

  // A chosen microphone that is not present: no fall-back to the default one.
  json::Value settings = *a.value("desktop_get_settings").find("settings");
  // Saving an id that matches no device succeeds; the absence shows only in the overview, as the
  // noMicrophone state with an empty label.
  settings.set("microphoneId", "pulse:no-such-source");
  a.value("desktop_save_settings", settings_args(settings, "0"));
  home = a.value("desktop_get_home");
  EXPECT_EQ(home.find("dictationState")->as_string(), "noMicrophone");
  EXPECT_EQ(home.find("microphoneLabel")->as_string(), "");
}

// Expects an array in which every entry has a string id.
std::vector<std::string> microphone_ids(const json::Value& list) {
  std::vector<std::string> ids;
  for (const json::Value& entry : list.as_array()) ids.push_back(entry.find("id")->as_string());
  return ids;
}

// Runs a shell command and returns what it printed, with newlines and spaces cut from the end, so
// that "23\n" becomes "23" and can be put into another command. The exit status is not looked at:
// a command that could not start and one that printed nothing both give an empty string.
std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Checks the list against a source that comes and goes in the sound server, then makes a test
// recording. The waits poll the command itself, since the program notices devices in its own time.
TEST(DesktopCommands, MicrophonesAreListedFollowDevicesAndAreTested) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  CommandsApp a;
  ASSERT_TRUE(a.ready()) << a.app->standard_error();

  json::Value list = a.value("desktop_get_microphones");
  ASSERT_TRUE(list.is_array());
  // Looks for one id among possibly several, so other sources on the machine do not disturb the
  // test.
  bool voxmic = false;
  for (const json::Value& entry : list.as_array()) {
    EXPECT_FALSE(entry.find("label")->as_string().empty());
    if (entry.find("id")->as_string().find("voxmic") != std::string::npos) voxmic = true;
  }
  EXPECT_TRUE(voxmic) << compact(list);

  // A device added and removed while the program runs.
  const std::string module = run_text("pactl load-module module-null-source source_name=b7extra 2>/dev/null");
  // On success pactl prints the index of the new module, which the unload below needs. Its error
  // output is discarded, so a failure leaves the string empty.
  ASSERT_FALSE(module.empty()) << "pactl could not add a source";
  // Asks the program afresh on every call, so eventually() sees the list change. The source name
  // is searched for inside the id, which may hold more than that name.
  auto has_extra = [&] {
    auto ids = microphone_ids(a.value("desktop_get_microphones"));
    return std::any_of(ids.begin(), ids.end(),
                       [](const std::string& id) { return id.find("b7extra") != std::string::npos; });
  };
  EXPECT_TRUE(eventually(has_extra));
  ASSERT_EQ(std::system(("pactl unload-module " + module).c_str()), 0);
  EXPECT_TRUE(eventually([&] { return !has_extra(); }));

  // The test recording: levels over the page's channel, then the result.
  json::Value result = a.value("desktop_test_microphone", R"({"onLevel":"__CHANNEL__:41"})");
  EXPECT_EQ(result.find("durationMs")->as_u64(), 3000u);
  // The recording comes back inside the URL itself, so a failure prints just its first 40
  // characters.
  const std::string url = result.find("audioUrl")->as_string();
  EXPECT_EQ(url.rfind("data:audio/wav;base64,UklGR", 0), 0u) << url.substr(0, 40);
  // 41 is the channel number passed in onLevel above; transcript lines of other channels are not
  // counted.
  std::size_t levels = 0;
  for (const json::Value& line : a.transcript_lines()) {
    const json::Value* channel = line.find("channel");
    if (channel && channel->as_u64() == 41 && line.find("message")) ++levels;
  }
  // A loose bound: over the 3000 ms of recording, one reading every quarter of a second gives 12
  // and passes.
  EXPECT_GT(levels, 10u) << "level readings reach the page while the test records";
  json::Value refused = a.rejection("desktop_test_microphone", "{}");
  EXPECT_EQ(refused.as_string(),
            "invalid args `onLevel` for command `desktop_test_microphone`: command desktop_test_microphone missing "
            "required key onLevel");
}

// Exports a profile, resets, imports it again, and then offers files that must be refused. Along
// the way it checks that the AI key shows up in neither the profile nor the backup, and that it is
// not readable in the data file.
TEST(DesktopCommands, ProfilesRoundTripAndBadFilesChangeNothing) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  CommandsApp a;
  ASSERT_TRUE(a.ready()) << a.app->standard_error();
  // An AI key in the data file (a plain one, as an older program left it).
  constexpr std::string_view kSecret = "sk-b7-secret-key";
  // The file is edited while the program is down, so the new run starts from the edited contents.
  ASSERT_TRUE(a.restart_with_data([&](json::Value& file) {
    // find() gives only const access. The cast is valid because file itself is not const.
    json::Value& ai = const_cast<json::Value&>(*file.find("commands")->find("ai"));
    ai.set("baseUrl", "https://ai.example.test/v1");
    ai.set("apiKey", std::string(kSecret));
  })) << a.app->standard_error();
  const std::filesystem::path folder = a.sandbox.root() / "profiles";
  std::filesystem::create_directories(folder);

  json::Value settings = *a.value("desktop_get_settings").find("settings");
  // Values unlike the defaults, history switched off included, so that after the reset only a
  // working import can bring them back.
  settings.set("playSounds", false);
  settings.set("hotkeyMode", "toggle");
  settings.set("clipboardRestoreDelayMs", 900u);
  a.value("desktop_save_settings", settings_args(settings, "0"));
  a.value("desktop_set_history_enabled", R"({"enabled":false})");

  // Cancelled dialogs change nothing.
  a.answer_dialogs({std::nullopt, std::nullopt});
  // Each dialog uses up one answer: the export takes the first null, the import the second.
  EXPECT_EQ(compact(a.value("desktop_export_settings")), R"({"status":"cancelled"})");
  EXPECT_EQ(compact(a.value("desktop_import_settings")), R"({"status":"cancelled"})");

  const std::string exported = (folder / "mine.json").string();
  // The answer has to be in place before the command opens its dialog.
  a.answer_dialogs({exported});
  EXPECT_EQ(compact(a.value("desktop_export_settings")),
            same_form("{\"status\":\"exported\",\"path\":" + compact(json::Value(exported)) + "}"));
  const std::string text = read_text_file(exported);
  // The field stays in the profile with an empty value, and the endpoint next to it is exported as
  // it is.
  EXPECT_NE(text.find("\"apiKey\": \"\""), std::string::npos) << "the AI key never leaves in a profile";
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_NE(text.find("https://ai.example.test/v1"), std::string::npos);

  // Back to the defaults, then the import puts every setting back.
  a.value("desktop_reset_settings", R"({"expectedImportGeneration":0})");
  // History is turned on again as well, so the import has to switch it off, which is checked
  // further down.
  a.value("desktop_set_history_enabled", R"({"enabled":true})");
  a.answer_dialogs({exported});
  json::Value imported = a.value("desktop_import_settings");
  EXPECT_EQ(imported.find("status")->as_string(), "applied");
  // An applied import raises the generation from 0 to 1, which makes every save based on 0
  // outdated.
  EXPECT_EQ(imported.find("importGeneration")->as_u64(), 1u);
  EXPECT_EQ(compact(*imported.find("settings")->find("settings")), compact(settings));
  EXPECT_TRUE(imported.find("unsupportedLegacyFields")->as_array().empty());
  const std::string backup = imported.find("backupPath")->as_string();
  EXPECT_EQ(backup.rfind((a.sandbox.data_file().parent_path() / "backups" / "settings").string(), 0), 0u) << backup;
  // The backup is of the state just before the import, which the reset had set to the defaults;
  // the imported profile has playSounds false.
  EXPECT_NE(read_text_file(backup).find("\"playSounds\": true"), std::string::npos) << "the backup holds the defaults";
  EXPECT_EQ(read_text_file(backup).find(kSecret), std::string::npos);
  // The endpoint is unchanged, so the stored key stays (protected at rest, never in the clear).
  const std::string stored_key = a.data().find("commands")->find("ai")->find("apiKey")->as_string();
  // The key is still stored, and the next check shows that it is not stored as plain text.
  EXPECT_FALSE(stored_key.empty());
  EXPECT_EQ(a.data_file().find(kSecret), std::string::npos);
  EXPECT_EQ(compact(*a.value("desktop_get_settings").find("settings")), compact(settings));
  EXPECT_FALSE(a.value("desktop_get_history").find("history")->find("enabled")->as_bool());
  // A save with the generation from before the import is refused.
  expect_app_error(a.rejection("desktop_save_settings", settings_args(settings, "0")), "configuration_changed",
                   "expected", "Настройки изменились");

  // Damaged, oversized and foreign files are refused and change nothing.
  std::ofstream(folder / "damaged.json") << "{\"schemaVersion\":1,\"app\":";
  std::string big = text;
  // A profile of n bytes gets 1048577 - n spaces before its last brace, 1048577 bytes in all, one
  // more than 1 MiB. Spaces there mean nothing in JSON, so the size is the only ground for
  // refusal. The profile must be shorter than the limit, or the unsigned subtraction wraps around.
  big.insert(big.rfind('}'), std::string(1048577 - big.size(), ' '));  // one byte over the limit
  std::ofstream(folder / "big.json") << big;
  std::string foreign = text;
  // Only the application id is changed; everything else is still the valid profile.
  foreign.replace(foreign.find("ru.voxmerin.desktop"), std::string("ru.voxmerin.desktop").size(), "org.other.app");
  std::ofstream(folder / "foreign.json") << foreign;
  std::ofstream(folder / "array.json") << "[]";
  const std::string file_before = a.data_file();
  // An entry count of the backup folder, to show that refused files leave no backup. A directory
  // iterator can be walked only once, so the later comparison opens a new one.
  const auto backups_before =
      std::distance(std::filesystem::directory_iterator(std::filesystem::path(backup).parent_path()),
                    std::filesystem::directory_iterator());
  // Cut-off JSON, a file that is too long, another application's profile and valid JSON that is
  // not an object all get the same error.
  for (const char* name : {"damaged.json", "big.json", "foreign.json", "array.json"}) {
    a.answer_dialogs({(folder / name).string()});
    json::Value refused = a.rejection("desktop_import_settings");
    expect_app_error(refused, "settings_import_invalid", "expected", "Не удалось прочитать файл настроек.");
    EXPECT_EQ(refused.find("recovery")->as_string(), "Проверьте доступ к файлу и формат настроек Voxmerin.") << name;
  }
  // A file that cannot be opened has a code of its own, though the message shown to the user is
  // the same.
  a.answer_dialogs({(folder / "missing.json").string()});
  expect_app_error(a.rejection("desktop_import_settings"), "settings_import_read_failed", "expected",
                   "Не удалось прочитать файл настроек.");
  EXPECT_EQ(a.data_file(), file_before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(backup).parent_path()),
                          std::filesystem::directory_iterator()),
            backups_before);
  // Still 1 after five failed imports: only an applied one moves the generation.
  EXPECT_EQ(a.value("desktop_get_settings").find("importGeneration")->as_u64(), 1u);

  // A profile of the earlier product goes through the migration's converter.
  {
    // The header fields are taken from our own export, so the shape of settings is what differs:
    // keepMicHot sits directly in it instead of under desktop.
    json::Value ours = *json::parse(text);
    const bool keep_hot = ours.find("settings")->find("desktop")->find("keepMicHot")->as_bool();
    // The flag is written inverted, so the import has to change something: if the export had
    // false, this file says true and the converted settings must say true.
    const std::string earlier = "{\"schemaVersion\":1,\"app\":{\"name\":" + compact(*ours.find("app")->find("name")) +
                                ",\"version\":" + compact(*ours.find("app")->find("version")) +
                                "},\"exportedAt\":" + compact(*ours.find("exportedAt")) +
                                ",\"settings\":{\"keepMicHot\":" + (keep_hot ? "false" : "true") + ",\"stats\":{}}}";
    std::ofstream(folder / "earlier.json") << earlier;
    a.answer_dialogs({(folder / "earlier.json").string()});
    json::Value converted = a.value("desktop_import_settings");
    EXPECT_EQ(converted.find("status")->as_string(), "applied") << compact(converted);
    EXPECT_EQ(converted.find("settings")->find("settings")->find("keepMicHot")->as_bool(), !keep_hot);
    // The import is applied even though stats has no counterpart; the field is reported back by
    // name.
    EXPECT_EQ(compact(*converted.find("unsupportedLegacyFields")), R"(["stats"])");
  }

  // A folder that cannot be written: the expected write failure.
  a.answer_dialogs({"/proc/voxmerin-profile.json"});
  // /proc takes no new files, even from root, so this fails whichever user runs the tests.
  json::Value unwritable = a.rejection("desktop_export_settings");
  expect_app_error(unwritable, "settings_export_failed", "expected", "Не удалось сохранить файл настроек.");
}

// Capturing blocks the command until a key combination, a cancel or the timeout, so the first two
// captures run on threads of their own while the test acts on them. The dictation hotkey is tried
// before and after.
TEST(DesktopCommands, HotkeyCaptureTakesTheNextCombinationCancelsAndTimesOut) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  CommandsApp a;
  ASSERT_TRUE(a.ready()) << a.app->standard_error();
  // The saved hotkey works before any capture.
  ASSERT_TRUE(eventually([&] {
    (void)std::system("xdotool key ctrl+space");
    // Waits up to 300 ms per attempt, after which eventually() presses again, as the hotkey may
    // not be active yet.
    return a.app->wait_for_event("recording_hotkey_handled", 300ms);
  }));
  // That press dictated: the capture is refused until the dictation is over.
  ASSERT_TRUE(eventually([&] {
    // Waits for a stop first. If its outcome is queued, a job follows and has to finish; with any
    // other outcome there is no job to wait for and the dictation is over at once.
    auto stops = a.app->records_of("recording_stop_finished");
    if (stops.empty()) return false;
    const json::Value* outcome = stops.back().find("fields") ? stops.back().find("fields")->find("outcome") : nullptr;
    const bool queued = outcome && outcome->is_string() && outcome->as_string() == "queued";
    return !queued || !a.app->records_of("recording_job_finished").empty();
  })) << a.app->standard_error();
  // Counted once the release has been handled too (the stop came of it).
  const std::size_t handled = a.app->records_of("recording_hotkey_handled").size();

  // A capture answers the next combination pressed; the dictation hotkey does not dictate meanwhile.
  std::optional<json::Value> captured;
  std::thread capture([&] { captured = a.call("desktop_capture_hotkey"); });
  json::Value second;
  // Gives the first capture time to become active; otherwise the second call could be the one that
  // starts it.
  std::this_thread::sleep_for(700ms);
  second = a.rejection("desktop_capture_hotkey");
  (void)std::system("xdotool key ctrl+alt+k");
  // Joined before any ASSERT can leave the test, since destroying a std::thread that is still
  // joinable ends the process. The join also makes captured ready to read.
  capture.join();
  ASSERT_TRUE(captured && captured->find("ok")->as_bool()) << compact(*captured);
  EXPECT_EQ(compact(*captured->find("value")), same_form(R"({"status":"captured","hotkey":"Ctrl+Alt+K"})"));
  expect_app_error(second, "hotkey_capture_already_active", "expected", "Выбор горячей клавиши уже запущен.");
  EXPECT_EQ(a.app->records_of("recording_hotkey_handled").size(), handled);

  // A cancel ends a waiting capture; a cancel without one answers null.
  std::optional<json::Value> cancelled;
  std::thread waiting([&] { cancelled = a.call("desktop_capture_hotkey"); });
  std::this_thread::sleep_for(700ms);
  // The cancel itself answers null; its effect is seen in the reply to the waiting call.
  EXPECT_TRUE(a.value("desktop_cancel_hotkey_capture").is_null());
  waiting.join();
  ASSERT_TRUE(cancelled && cancelled->find("ok")->as_bool()) << compact(*cancelled);
  EXPECT_EQ(compact(*cancelled->find("value")), R"({"status":"cancelled"})");
  EXPECT_TRUE(a.value("desktop_cancel_hotkey_capture").is_null());

  // Nothing pressed for 10 s: a timeout, without a hotkey.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(compact(a.value("desktop_capture_hotkey")), R"({"status":"timeout"})");
  // One second of slack below the 10, and no upper bound, so a slow machine does not fail the
  // test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);

  // The saved hotkey works again.
  EXPECT_TRUE(eventually([&] {
    (void)std::system("xdotool key ctrl+space");
    // Capturing Ctrl+Alt+K only reported it: Ctrl+Space is still the saved hotkey. The press is
    // repeated until the count passes the one taken before the captures.
    return a.app->records_of("recording_hotkey_handled").size() > handled;
  }));
}

}  // namespace
}  // namespace voxmerin::testing
