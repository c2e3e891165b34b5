// The settings save and the profile import against a real data store, with a
// double of the running program whose autostart and hotkey steps can fail:
// what is answered, and what is put back.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "fake_command_host.hpp"
#include "voxmerin/desktop_commands/hotkey_capture.hpp"
#include "voxmerin/desktop_commands/microphone_commands.hpp"
#include "voxmerin/desktop_commands/settings_commands.hpp"
#include "voxmerin/desktop_commands/settings_profiles.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/desktop_data/history.hpp"
#include "voxmerin/desktop_data/profiles.hpp"
#include "voxmerin/testing/json_lines.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::desktop_commands {
namespace {

using TransactionTest = testing::CommandTest;

// The wanted settings differ from the stored ones in both hotkey and autostart, so each failed
// save has two outside effects to undo besides the stored document.
TEST_F(TransactionTest, AFailedApplyPutsTheSettingsAndAutostartBack) {
  const DesktopSettings before = desktop_data_store_settings(*store);
  DesktopSettings wanted = before;
  wanted.hotkey = "Ctrl+Alt+J";
  wanted.autoLaunch = false;
  struct Case {
    HotkeyRuntimeError failure;
    std::string code;
    std::string kind;
  };
  // Only the listener's own refusal of the bindings, or another listener
  // holding them, is the user's to mend; a runtime step that failed after the
  // listener's refusal is not.
  const auto listener = [](HotkeyListenerErrorKind kind, std::string message) {
    // Wraps a typed listener error, unlike HotkeyRuntimeError::step, which carries only text. The
    // fourth case below has "InvalidHotkey" in its step text and must still come out unexpected:
    // the type decides, not the wording.
    return HotkeyRuntimeError::of(HotkeyListenerError{kind, std::move(message)});
  };
  for (const Case& c : std::vector<Case>{
           {listener(HotkeyListenerErrorKind::InvalidHotkey, "no such key"), "settings_apply_failed", "expected"},
           {listener(HotkeyListenerErrorKind::AlreadyActiveListener, "only one"), "settings_apply_failed", "expected"},
           {listener(HotkeyListenerErrorKind::BackendStartFailed, "no hook"), "settings_save_failed", "unexpected"},
           {HotkeyRuntimeError::step("failed to create replacement hotkey listener: InvalidHotkey: x"),
            "settings_save_failed", "unexpected"},
           {HotkeyRuntimeError::step("hook thread died"), "settings_save_failed", "unexpected"}}) {
    // The rounds share one host, so autostart and its call list start afresh each time; otherwise
    // the exact list expected below would include calls of earlier rounds.
    host.autostart = true;
    host.autostart_calls.clear();
    // Only one failure is queued. It meets the reset that applies the new hotkey, so the reset
    // that brings the old one back can succeed.
    host.reset_results = {Err(c.failure)};
    auto saved = save_settings_transaction(context(), wanted, 0);
    ASSERT_FALSE(saved) << c.failure.display();
    // The event name follows the kind as well: an expected refusal and an unexpected failure are
    // logged under different names, both with the full display text as message.
    const auto logged = log_of(c.kind == "expected" ? "settings_runtime_apply_failed" : "settings_transaction_failed");
    ASSERT_FALSE(logged.empty()) << c.failure.display();
    EXPECT_EQ(logged.back().find("message")->as_string(), c.failure.display());
    EXPECT_EQ(saved.error().code, c.code);
    // The kind is compared in its JSON form, a string with its quotes, which is why quotes are
    // added around the expected word.
    EXPECT_EQ(json::to_compact(saved.error().kind).value(), "\"" + c.kind + "\"");
    EXPECT_EQ(desktop_data_store_settings(*store), before) << "the previous settings are written back";
    // "disable" comes from applying wanted, "enable" from the rollback. Both must appear, in this
    // order, to show that autostart was really changed and then put back.
    EXPECT_EQ(host.autostart_calls, (std::vector<std::string>{"disable", "enable"}));
  }
  // With the listener healthy the same save goes through.
  auto saved = save_settings_transaction(context(), wanted, 0);
  ASSERT_TRUE(saved);
  // Five rolled-back saves came before this one, so success here also shows that they left nothing
  // behind that blocks a later save.
  EXPECT_EQ(desktop_data_store_settings(*store), wanted);
  EXPECT_FALSE(host.autostart);
}

TEST_F(TransactionTest, ImportAppliesWithANewGenerationOrRollsBackEverything) {
  DesktopConfiguration imported = desktop_data_store_configuration_snapshot(*store).configuration;
  imported.desktop.hotkey = "Ctrl+Alt+I";
  // No listed device has this id, so the import can find the microphone only by its label. That
  // works because exactly one device is called "USB"; a label shared by two would not count as a
  // match.
  imported.desktop.microphoneId = "pulse:gone";
  imported.desktop.microphoneLabel = "USB";
  imported.historyEnabled = false;
  InputDeviceDescriptor usb;
  usb.id = "pulse:usb-2";
  usb.label = "USB";
  host.devices = {usb};
  const SettingsProfile profile = new_settings_profile("0.1.0", "1", imported);

  // A hotkey the listener refuses: everything goes back, the backup stays.
  const ConfigurationSnapshot before = desktop_data_store_configuration_snapshot(*store);
  // Read separately because a ConfigurationSnapshot holds only the configuration and the import
  // generation; comparing snapshots would miss a changed history revision.
  const std::uint64_t revision = desktop_data_store_history_snapshot(*store).historyRevision;
  const HotkeyRuntimeError taken = HotkeyRuntimeError::of(invalid_hotkey_error("taken"));
  host.reset_results = {Err(taken)};
  auto failed = apply_settings_profile_import(context(), profile);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "settings_import_apply_failed");
  // The comparison covers importGeneration too, so a rolled-back import must not use up a
  // generation.
  EXPECT_EQ(desktop_data_store_configuration_snapshot(*store), before);
  EXPECT_EQ(desktop_data_store_history_snapshot(*store).historyRevision, revision);
  // The first reset tries the imported hotkey and is refused; the second is the rollback,
  // returning to the hotkey that was in service.
  EXPECT_EQ(host.reset_hotkeys, (std::vector<std::string>{"Ctrl+Alt+I", before.configuration.desktop.hotkey}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path() / "backups" / "settings"),
                          std::filesystem::directory_iterator()),
            1);

  // A second listener failure during the rollback makes the failure unexpected and says so.
  host.reset_results = {Err(taken), Err(HotkeyRuntimeError::step("hook thread died"))};
  // The two queued errors are used in order: "taken" refuses the imported hotkey, then the dead
  // hook thread stops the rollback from restoring the old one.
  auto doubly = apply_settings_profile_import(context(), profile);
  ASSERT_FALSE(doubly);
  EXPECT_EQ(doubly.error().code, "settings_import_failed");
  auto reported = log_of("settings_import_transaction_failed");
  // Exactly one entry: the earlier import, whose rollback worked, must not have been logged under
  // this event.
  ASSERT_EQ(reported.size(), 1u);
  // rfind with position 0 can match only at the very start, so this is a prefix check. The
  // original cause has to come first and the rollback's failure after it; more text may follow.
  EXPECT_EQ(reported[0].find("message")->as_string().rfind(
                "InvalidHotkey: taken; failed to restore runtime settings: hotkey: hook thread died", 0),
            0u);

  // A good import: new generation, the microphone matched by its label.
  auto applied = apply_settings_profile_import(context(), profile);
  ASSERT_TRUE(applied) << applied.error().message;
  const auto* done = std::get_if<SettingsImportApplied>(&*applied);
  ASSERT_NE(done, nullptr);
  // Still counted from the snapshot taken before the two failed imports: with a generation of 3
  // there, this import must give 3 + 1 = 4, not 6.
  EXPECT_EQ(done->settings.importGeneration, before.importGeneration + 1);
  EXPECT_EQ(done->settings.settings.microphoneId, std::optional<std::string>("pulse:usb-2"));
  const ConfigurationSnapshot after = desktop_data_store_configuration_snapshot(*store);
  EXPECT_EQ(after.importGeneration, before.importGeneration + 1);
  EXPECT_EQ(after.configuration.desktop.hotkey, "Ctrl+Alt+I");
  EXPECT_FALSE(after.configuration.historyEnabled);
  EXPECT_TRUE(std::filesystem::exists(done->backupPath));
}

TEST_F(TransactionTest, CaptureAndMicrophoneTestAreRefusedDuringADictationAndWhileACaptureWaits) {
  HotkeyCaptureState captures;
  // Any refusal up to the return to Hidden comes from this status alone, as no capture has begun
  // yet.
  state->widget = WidgetStatus::Recognizing;  // a dictation being recognised
  auto refused = capture_hotkey(context(), captures);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "hotkey_capture_unavailable");
  auto test = test_microphone(host, *state, [](std::string) { return true; });
  ASSERT_FALSE(test);
  EXPECT_EQ(test.error().code, "microphone_test_unavailable");
  EXPECT_EQ(test.error().message, "Нельзя проверить микрофон во время записи.");
  EXPECT_EQ(host.listener_takes, 0) << "the running hotkeys stay in service";
  EXPECT_EQ(host.microphone_tests, 0) << "no device is touched";
  // Without this the next capture could be refused because of the dictation, and the waiting
  // capture would not be tested.
  state->widget = WidgetStatus::Hidden;

  // A capture already waiting: the second is refused and leaves the first alone.
  auto first = captures.begin();
  ASSERT_TRUE(first);
  auto second = capture_hotkey(context(), captures);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "hotkey_capture_already_active");
  EXPECT_EQ(host.listener_takes, 0);
  // A cancel that comes before the worker registers its listener: cancelled without capturing.
  ASSERT_TRUE(captures.cancel());
  // Called on the test's own thread with the first capture's id, after the cancel, so the worker's
  // start is certain to find the cancellation already there.
  EXPECT_EQ(run_hotkey_capture(host, *state, captures, first->id).kind, HotkeyCaptureWorkerOutcome::Kind::cancelled);
  // The worker's return is followed by an explicit finish with the same id, and only then is a new
  // begin expected to succeed.
  captures.finish(first->id);
  EXPECT_TRUE(captures.begin()) << "a finished capture makes room for the next";
}

TEST(CommandRecords, KeysInTheirOrder) {
  using Kind = HotkeyCaptureWorkerOutcome::Kind;
  // The generation 3 is given twice, inside the settings snapshot and beside it, because the
  // written record repeats it at both levels.
  const SettingsImportResult applied{
      SettingsImportApplied{"/b.json", SettingsSnapshot{default_desktop_settings(), 3}, 3, {"stats"}}};
  // The settings are written by the same serializer and spliced into the expected text, so this
  // test pins the records around them and not the settings' own keys.
  const std::string settings = *json::to_compact(default_desktop_settings());
  // Whole strings are compared, so key order and left-out keys both count: a timeout has no
  // "hotkey" key. A failed capture is written as "cancelled", and its text "x" does not reach the
  // output.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {serialize_hotkey_capture_result({Kind::captured, "Ctrl+Space"}),
       R"({"status":"captured","hotkey":"Ctrl+Space"})"},
      {serialize_hotkey_capture_result({Kind::timeout, {}}), R"({"status":"timeout"})"},
      {serialize_hotkey_capture_result({Kind::failed, "x"}), R"({"status":"cancelled"})"},
      {*json::to_compact(SettingsImportResult{UserCancelled{}}), R"({"status":"cancelled"})"},
      {*json::to_compact(applied),
       R"({"status":"applied","backupPath":"/b.json","settings":{"settings":)" + settings +
           R"(,"importGeneration":3},"importGeneration":3,"unsupportedLegacyFields":["stats"]})"},
      {*json::to_compact(SettingsExportResult{UserCancelled{}}), R"({"status":"cancelled"})"},
      {*json::to_compact(SettingsExportResult{SettingsExported{"/p.json"}}),
       R"({"status":"exported","path":"/p.json"})"},
      {*json::to_compact(std::vector<MicrophoneEntry>{{"a", "Mic", true}}),
       R"([{"id":"a","label":"Mic","isDefault":true}])"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace voxmerin::desktop_commands
