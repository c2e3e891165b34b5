// The first-run import of the fixture installations through the real
// conversion: what the data file holds and what the report says.

#include "store_test_support.hpp"

#include "voxmerin/hotkey_listener/hotkey_text.hpp"

namespace voxmerin::desktop_data_test {
namespace {

// These tests put an installation's settings text where the loader looks for the earlier
// installation, load a store in a folder without a data file, and compare what came out. No
// converter is set in the load options, so the store's own conversion runs. Results are checked in
// the data file, in the store's memory and in the text gathered in stderr_. Both the data file and
// stderr_ outlive a load, so a test that imports twice clears them in between.
std::string fixture(std::string_view name) {
  return read_file(std::filesystem::path(VOXMERIN_SOURCE_DIR) / "tests" / "fixtures" / "legacy" / name);
}

class LegacyImportTest : public StoreTest {
 protected:
  // Loads a first-run store with `settings` as the earlier installation's file.
  DesktopDataFile import(std::string_view settings, LegacyImportOutcome outcome,
                         std::size_t size_limit = kLegacySettingsSizeLimit) {
    write_file(folder_ / "old" / "settings.json", settings);
    DesktopDataLoadOptions o = options();
    o.legacy_settings_file = folder_ / "old" / "settings.json";
    o.legacy_settings_size_limit = size_limit;
    auto loaded = desktop_data_store_load(folder_, std::move(o));
    // EXPECT is used because gtest's ASSERT macros need a function that returns void; the early
    // return keeps a failed load from being dereferenced below.
    EXPECT_TRUE(loaded.ok());
    if (!loaded.ok()) return {};
    EXPECT_EQ(loaded->outcome, outcome);
    const DesktopDataFile on_disk = file_on_disk();
    // The store's memory must equal the file read back, so the value returned to a test stands for
    // both.
    EXPECT_EQ(loaded->store->read([](const DesktopDataFile& f) { return f; }), on_disk);
    return on_disk;
  }
};

TEST_F(LegacyImportTest, FullInstallation) {
  const DesktopDataFile f = import(fixture("settings.json"), LegacyImportOutcome::imported);
  // One comparison of the whole text fixes the counts and the order of the lines: the diagnostics
  // come before the success line. Entries that were dropped do not stop the import, whose outcome
  // is still imported.
  EXPECT_EQ(stderr_,
            "legacy_settings_import_diagnostics: {\"counts\":{\"command_dropped\":4,\"history_item_dropped\":2,"
            "\"replacement_dropped\":2,\"setting_fallback\":3,\"statistic_dropped\":1}}\n"
            "legacy_settings_imported\n");

  const DesktopSettings& s = f.settings;
  EXPECT_EQ(s.hotkey, "Ctrl+Shift+Space");
  EXPECT_EQ(s.hotkeyMode, HotkeyMode::Toggle);
  EXPECT_EQ(s.clipboardRestoreDelayMs, 800u);
  EXPECT_EQ(s.postRecognitionKey, "ctrl_enter");
  EXPECT_TRUE(s.keepMicHot && s.saveToClipboard && s.smartInsertion && s.convertNumbers && s.replaceTypography &&
              s.recognitionArchiveEnabled && s.notifyOnEmptyResult && s.autoLaunch);
  EXPECT_FALSE(s.autoDownloadUpdate || s.capitalizeFirstWord || s.addTrailingPeriod || s.playSounds);
  EXPECT_EQ(s.microphoneLabel, "Микрофон по умолчанию");
  // The earlier microphone is kept apart from the settings: microphoneLabel above holds the
  // default label while the device's own id and label are found here.
  EXPECT_EQ(f.legacyMicrophone, (LegacyMicrophoneIdentity{"usb-Blue_Yeti-00", "Blue Yeti", ""}));

  // Each rule is flattened to one string, so a single comparison covers order, id, kind, trigger,
  // replacement and the off state.
  std::vector<std::string> rules;
  for (const ReplacementRule& r : f.replacements.items) {
    rules.push_back(r.id + " " + std::string(json::enum_name(r.kind)) + " " + r.trigger + " > " + r.replacement +
                    (r.enabled ? "" : " (off)"));
  }
  EXPECT_EQ(rules, (std::vector<std::string>{
                       "default-period punctuation точка > .",
                       "legacy-expert-0 regexp (\\d+) руб > $1 ₽",
                       "default-open-quote punctuation открывающая кавычка > open_quote (off)",
                       "sig phrase Моя подпись > С уважением,\nИван",
                       "default-open-quote-alt punctuation открывающаяся кавычка > open_quote (off)",
                       "legacy-rule-2 phrase Привет мир > Hello, world!",
                   }));

  // Arguments are stored one per line, so the editor's {--new-window\nnotes.txt} below is two
  // arguments, not one.
  std::vector<std::string> commands;
  for (const VoiceCommand& c : f.commands.items) {
    commands.push_back(c.id + " " + std::string(json::enum_name(c.kind)) + " [" + c.trigger + "] " + c.target +
                       (c.arguments.empty() ? "" : " {" + c.arguments + "}") +
                       (c.workingDirectory ? " in " + *c.workingDirectory : "") + (c.enabled ? "" : " (off)"));
  }
  EXPECT_EQ(commands, (std::vector<std::string>{
                          "legacy-command-3 keys [Отмена] Ctrl+Z",
                          "legacy-command-1 shell [Список файлов] ls -l in /tmp (off)",
                          "editor program [Открой редактор] /usr/bin/gedit {--new-window\nnotes.txt}",
                          "legacy-command-2 directory [Загрузки] /home/user/Downloads",
                          "legacy-expert-6 keys [отправить] Ctrl+Enter",
                          "legacy-expert-1 keys [Стереть слово] enter",
                      }));

  const AiCommandSettings& ai = f.commands.ai;
  EXPECT_TRUE(ai.enabled);
  // Several trigger phrases share one field, separated by a bar.
  EXPECT_EQ(ai.trigger, "Нейросеть|Сделай красиво");
  EXPECT_EQ(ai.baseUrl, "https://llm.example/v1");
  EXPECT_EQ(ai.apiKey, "sk-legacy");
  EXPECT_EQ(ai.model, "");
  EXPECT_EQ(ai.instruction, "Исправь текст.");
  EXPECT_EQ(ai.systemInstruction, "Отвечай кратко.");
  EXPECT_EQ(read_file(path_).find("sk-legacy"), std::string::npos);  // stored protected

  ASSERT_EQ(f.history.items.size(), 2u);
  EXPECT_EQ(f.history.items[0], (HistoryItem{"h1", "Первая заметка", "2024-01-29T10:00:00.000Z"}));
  // The first item is compared whole; for this one, whose text says it had no date or number, only
  // the id it was given and its text are checked.
  EXPECT_EQ(f.history.items[1].id, "legacy-history-1");
  EXPECT_EQ(f.history.items[1].text, "Без даты и номера");
  // The total of 1200 words agrees with the daily counts below, 700 + 500; the first field,
  // today's saved time, starts at 0.
  EXPECT_EQ(f.overview, (PersistedOverviewTotals{0, 1200, 90001}));
  EXPECT_EQ(f.overviewDay, 20240131u);
  EXPECT_EQ(f.dailyWordCounts, (std::map<std::string, std::uint64_t>{{"2024-01-29", 700}, {"2024-01-30", 500}}));
}

TEST_F(LegacyImportTest, UnusableValuesFallBackAndAreCounted) {
  const DesktopDataFile f = import(fixture("settings-unusable.json"), LegacyImportOutcome::imported);
  EXPECT_EQ(stderr_,
            "legacy_settings_import_diagnostics: {\"counts\":{\"command_dropped\":1,\"history_item_dropped\":1,"
            "\"replacement_dropped\":2,\"setting_fallback\":10,\"statistic_dropped\":1}}\n"
            "legacy_settings_imported\n");
  EXPECT_EQ(f.settings.hotkey, "Ctrl+Space");
  EXPECT_EQ(f.settings.clipboardRestoreDelayMs, 500u);
  EXPECT_EQ(f.settings.postRecognitionKey, "none");
  EXPECT_TRUE(f.settings.autoLaunch);
  // Two rules were dropped, yet the list is the default one and not an empty one.
  EXPECT_EQ(f.replacements.items, default_replacement_rules());
  EXPECT_TRUE(f.commands.items.empty());
  EXPECT_TRUE(f.commands.ai.enabled);
  EXPECT_EQ(f.commands.ai.trigger, default_ai_command_settings().trigger);
  EXPECT_TRUE(f.history.items.empty());
  EXPECT_FALSE(f.legacyMicrophone);
}

TEST_F(LegacyImportTest, DamagedOrTooLargeFilesLeaveTheDefaults) {
  EXPECT_EQ(import(fixture("settings-damaged.json"), LegacyImportOutcome::failed), default_desktop_data_file(20240131));
  EXPECT_EQ(stderr_, "legacy_settings_import_failed: invalid_json\n");

  // The first import left a data file of defaults; with it in place the second load would not
  // start from an empty store. stderr_ is cleared too because it collects the output of both
  // loads.
  std::filesystem::remove(path_);
  stderr_.clear();
  // The text is well-formed JSON of 18 + 200000 + 2 = 200020 bytes, 20 over the limit passed
  // below. Only its size can make it fail, which is why read_error is expected and not
  // invalid_json.
  const std::string large = R"({"version":1,"x":")" + std::string(200000, 'a') + "\"}";
  EXPECT_EQ(import(large, LegacyImportOutcome::failed, 200000), default_desktop_data_file(20240131));
  EXPECT_EQ(stderr_, "legacy_settings_import_failed: read_error\n");
}

}  // namespace
}  // namespace voxmerin::desktop_data_test
