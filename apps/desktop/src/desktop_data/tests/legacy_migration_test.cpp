// The merge of an earlier installation's settings and the first-run import.

#include <cmath>

#include "store_test_support.hpp"
#include "voxmerin/desktop_data/legacy_migration.hpp"
#include "voxmerin/desktop_data/normalize.hpp"
#include "voxmerin/hotkey_listener/hotkey_text.hpp"

namespace voxmerin::desktop_data_test {
namespace {

MigratedLegacySettings migrated() {
  MigratedLegacySettings m;
  m.hotkey = "Alt+Q";
  m.hotkeyMode = HotkeyMode::Toggle;
  m.postRecognitionSendKey = LegacySendKey::ctrl_enter;
  m.clipboardRestoreDelayMs = 800;
  m.smartInsertionFromCaretContext = false;
  m.liveSessionArchiveEnabled = true;
  m.replaceTypographic = true;
  return m;
}

ReplacementRule phrase(std::string id) {
  return ReplacementRule{std::move(id), true, ReplacementKind::Phrase, "t", "r", ""};
}

std::vector<std::string> rule_ids(const DesktopDataFile& f) {
  std::vector<std::string> ids;
  for (const auto& r : f.replacements.items) ids.push_back(r.id);
  return ids;
}

TEST(LegacyMergeTest, SettingsAndTheHotkeyFallback) {
  const DesktopDataFile current = default_desktop_data_file(20240101);
  DesktopDataFile merged = apply_legacy_migration(current, migrated(), 20240131);
  EXPECT_EQ(merged.settings.hotkey, "Alt+Q");
  EXPECT_EQ(merged.settings.hotkeyMode, HotkeyMode::Toggle);
  EXPECT_EQ(merged.settings.postRecognitionKey, "ctrl_enter");
  EXPECT_FALSE(merged.settings.smartInsertion);
  EXPECT_TRUE(merged.settings.recognitionArchiveEnabled);
  EXPECT_TRUE(merged.settings.replaceTypography);
  EXPECT_EQ(merged.overviewDay, 20240131u);
  EXPECT_TRUE(merged.replacements.items.empty());  // the current rules are not kept
  EXPECT_FALSE(merged.legacyMicrophone);

  MigratedLegacySettings bad_hotkey = migrated();
  bad_hotkey.hotkey = "A+B";
  merged = apply_legacy_migration(current, bad_hotkey, 20240131);
  EXPECT_EQ(merged.settings.hotkey, "Ctrl+Space");
  EXPECT_EQ(merged.settings.clipboardRestoreDelayMs, 800u);

  MigratedLegacySettings short_delay = migrated();
  short_delay.clipboardRestoreDelayMs = 20;
  merged = apply_legacy_migration(current, short_delay, 20240131);
  EXPECT_EQ(merged.settings.hotkey, "Ctrl+Space");
  EXPECT_EQ(merged.settings.clipboardRestoreDelayMs, 20u);
  EXPECT_EQ(normalize_desktop_data(merged).file.settings.clipboardRestoreDelayMs, 500u);
}

TEST(LegacyMergeTest, RulesAreOrderedBySortKeyAndFiltered) {
  MigratedLegacySettings m = migrated();
  m.replacementRules = {{3.0, phrase("A")},
                    {std::nullopt, phrase("B")},
                    {1.0, phrase("C")},
                    {-0.0, phrase("N")},
                    {std::nan(""), phrase("Z")},
                    {5.0, ReplacementRule{"bad", true, ReplacementKind::Punctuation, "t", "??", ""}},
                    {6.0, phrase("C")}};
  DesktopDataFile merged = apply_legacy_migration(default_desktop_data_file(20240101), m, 20240131);
  EXPECT_EQ(rule_ids(merged), (std::vector<std::string>{"N", "B", "C", "A", "C", "Z"}));
  EXPECT_EQ(rule_ids(normalize_desktop_data(merged).file),
            (std::vector<std::string>{"N", "B", "C", "A", "C~2", "Z"}));
}

TEST(LegacyMergeTest, CommandsAiHistoryStatisticsAndMicrophone) {
  MigratedLegacySettings m = migrated();
  MigratedVoiceCommand undo{2.0, VoiceCommand{"u", true, CommandKind::Keys, "отмена", "enter", "", std::nullopt},
                            {}, LegacySendKey::ctrl_z};
  MigratedVoiceCommand run{1.0, VoiceCommand{"r", false, CommandKind::Program, "запуск", "/bin/x", "", "/tmp"},
                           {" a ", "", "b"}, std::nullopt};
  m.commands = {undo, run};
  m.commandsEnabled = false;
  m.ai.triggers = {"один", "два"};
  m.ai.baseUrl = "https://ai.example";
  m.ai.apiKey = "sk";
  m.history = {MigratedHistoryItem{"h", "text", "1"}};
  m.historyEnabled = false;
  m.statistics = MigratedStatistics{7, 9, {{"2023-12-31", 7}}};
  m.micDeviceLabel = "Mic";
  DesktopDataFile current = default_desktop_data_file(20240101);
  current.importGeneration = 4;
  current.overview.todaySavedTimeMs = 99;
  DesktopDataFile f = apply_legacy_migration(current, m, 20240131);
  ASSERT_EQ(f.commands.items.size(), 2u);
  EXPECT_EQ(f.commands.items[0].id, "r");
  EXPECT_EQ(f.commands.items[0].arguments, "a\nb");
  EXPECT_EQ(f.commands.items[0].workingDirectory, "/tmp");
  EXPECT_EQ(f.commands.items[1].target, "Ctrl+Z");
  EXPECT_FALSE(f.commands.enabled);
  EXPECT_EQ(f.commands.ai.trigger, "один|два");
  EXPECT_EQ(f.commands.ai.apiKey, "sk");
  EXPECT_EQ(f.history, (HistorySnapshot{false, {HistoryItem{"h", "text", "1"}}}));
  EXPECT_EQ(f.overview, (PersistedOverviewTotals{0, 7, 9}));
  EXPECT_EQ(f.dailyWordCounts, m.statistics.dailyStats);
  EXPECT_EQ(f.importGeneration, 4u);
  EXPECT_EQ(f.legacyMicrophone, (LegacyMicrophoneIdentity{"", "Mic", ""}));
}

TEST(LegacyMergeTest, ElectronProfileMicrophone) {
  MigratedLegacySettings m = migrated();
  m.micDeviceId = "   ";
  DesktopConfiguration c = configuration_from_electron_profile(DesktopConfiguration{}, m);
  EXPECT_FALSE(c.desktop.microphoneId);
  EXPECT_EQ(c.desktop.microphoneLabel, "Микрофон по умолчанию");
  m.micDeviceId = " usb-1 ";
  m.micDeviceLabel = " Desk ";
  c = configuration_from_electron_profile(DesktopConfiguration{}, m);
  EXPECT_EQ(c.desktop.microphoneId, "usb-1");
  EXPECT_EQ(c.desktop.microphoneLabel, " Desk ");
  EXPECT_EQ(c.desktop.hotkey, "Alt+Q");
}

class FirstRunImportTest : public StoreTest {
 protected:
  DesktopDataLoadOptions import_options(LegacySettingsConverter converter) {
    DesktopDataLoadOptions o = options();
    o.legacy_settings_file = folder_ / "old" / "settings.json";
    o.legacy_converter = std::move(converter);
    return o;
  }
  // The word of the mark the load leaves; empty without one.
  std::string mark() const { return read_file(folder_ / kLegacyMigrationPendingFileName); }
};

TEST_F(FirstRunImportTest, BranchesThatKeepTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> old_file;
    LegacySettingsConverter converter;
    LegacyImportOutcome outcome;
    std::string line;
    std::optional<std::string> failure;  // told to the user; the import stays pending
  };
  const auto fails_with = [](LegacySettingsError f) {
    return [f](std::string_view) -> Result<MigratedLegacySettings, LegacySettingsError> { return Err(f); };
  };
  const Case cases[] = {
      {"absent", std::nullopt, fails_with(LegacySettingsError::invalid_json), LegacyImportOutcome::skipped,
       "legacy_settings_import_skipped: file_not_found\n", std::nullopt},
      {"not json", "{{", fails_with(LegacySettingsError::invalid_json), LegacyImportOutcome::failed,
       "legacy_settings_import_failed: invalid_json\n", "invalid_json"},
      {"old version", "{}", fails_with(LegacySettingsError::unsupported_version), LegacyImportOutcome::failed,
       "legacy_settings_import_failed: unsupported_version\n", "unsupported_version"},
      {"not utf-8", "{\"a\":\"\xff\"}", fails_with(LegacySettingsError::invalid_json),
       LegacyImportOutcome::failed, "legacy_settings_import_failed: read_error\n", "read_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "old");
    if (c.old_file) write_file(folder_ / "old" / "settings.json", *c.old_file);
    stderr_.clear();
    auto loaded = desktop_data_store_load(folder_, import_options(c.converter));
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->outcome, c.outcome);
    EXPECT_EQ(stderr_, c.line);
    EXPECT_EQ(loaded->legacy_import_failure, c.failure);
    EXPECT_EQ(mark(), c.failure ? "failed\n" : "skipped\n");
    EXPECT_EQ(file_on_disk(), default_desktop_data_file(20240131));
  }
}

// A file that cannot be read or converted is tried again by every later
// load that looks for it, the user told the first time only, until it
// imports into the data file as it stands; a file gone meanwhile ends it.
TEST_F(FirstRunImportTest, AFailedImportIsTriedAgainUntilItSucceedsOrTheFileIsGone) {
  std::filesystem::create_directories(folder_ / "old");
  write_file(folder_ / "old" / "settings.json", "x");
  bool readable = false;
  auto converter = [&](std::string_view) -> Result<MigratedLegacySettings, LegacySettingsError> {
    if (!readable) return Err(LegacySettingsError::invalid_json);
    return migrated();
  };
  auto first = desktop_data_store_load(folder_, import_options(converter));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->legacy_import_failure, "invalid_json");
  ASSERT_TRUE(settle_legacy_migration(folder_).ok());
  EXPECT_EQ(mark(), "failed\n") << "a failed import stays pending";
  // Meanwhile the user changes something, which is saved.
  ASSERT_TRUE(first->store->transact([](DesktopDataFile& f) { return f.previewUpdatesEnabled = true; }));
  const std::string saved = read_file(path_);

  // The later start's second load does not look for the earlier file.
  stderr_.clear();
  DesktopDataLoadOptions unlooked = options();
  unlooked.legacy_converter = converter;
  auto plain = desktop_data_store_load(folder_, unlooked);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->outcome, LegacyImportOutcome::existing_data);
  EXPECT_EQ(stderr_, "");

  auto again = desktop_data_store_load(folder_, import_options(converter));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->outcome, LegacyImportOutcome::failed);
  EXPECT_EQ(again->legacy_import_failure, std::nullopt) << "told once";
  EXPECT_EQ(stderr_, "legacy_settings_import_failed: invalid_json\n");
  EXPECT_EQ(read_file(path_), saved);
  EXPECT_EQ(mark(), "failed\n");

  readable = true;
  stderr_.clear();
  auto imported = desktop_data_store_load(folder_, import_options(converter));
  ASSERT_TRUE(imported.ok());
  EXPECT_EQ(imported->outcome, LegacyImportOutcome::imported);
  EXPECT_EQ(stderr_, "legacy_settings_imported\n");
  const DesktopDataFile merged = file_on_disk();
  EXPECT_EQ(merged.settings.hotkey, "Alt+Q");
  EXPECT_TRUE(merged.previewUpdatesEnabled) << "merged into the data file as it stood";
  EXPECT_EQ(mark(), "imported\n");

  // Pending again, and the earlier file then removed: nothing more to import.
  readable = false;
  std::filesystem::remove(path_);
  ASSERT_TRUE(desktop_data_store_load(folder_, import_options(converter)).ok());
  ASSERT_EQ(mark(), "failed\n");
  std::filesystem::remove(folder_ / "old" / "settings.json");
  const std::string defaults = read_file(path_);
  stderr_.clear();
  auto gone = desktop_data_store_load(folder_, import_options(converter));
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->outcome, LegacyImportOutcome::skipped);
  EXPECT_EQ(stderr_, "legacy_settings_import_skipped: file_not_found\n");
  EXPECT_EQ(mark(), "skipped\n");
  EXPECT_EQ(read_file(path_), defaults);
}

TEST_F(FirstRunImportTest, SuccessfulImportIsMergedNormalisedAndWritten) {
  std::filesystem::create_directories(folder_ / "old");
  write_file(folder_ / "old" / "settings.json", "old settings");
  int writes_seen = 0;
  auto converter = [&](std::string_view text) -> Result<MigratedLegacySettings, LegacySettingsError> {
    EXPECT_EQ(text, "old settings");
    // Nothing is on disk before the conversion: a first start cut short
    // here leaves no data file, and the next start converts again.
    writes_seen = std::filesystem::exists(path_) ? 1 : 0;
    MigratedLegacySettings m = migrated();
    m.clipboardRestoreDelayMs = 20;
    m.history = {MigratedHistoryItem{"", "a", "1"}};
    m.report.counts = {{LegacyMigrationIssue::setting_fallback, 1}};
    return m;
  };
  auto loaded = desktop_data_store_load(folder_, import_options(converter));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(writes_seen, 0);
  EXPECT_EQ(loaded->outcome, LegacyImportOutcome::imported);
  EXPECT_EQ(stderr_,
            "legacy_settings_import_diagnostics: {\"counts\":{\"setting_fallback\":1}}\n"
            "legacy_settings_imported\n");
  const DesktopDataFile saved = file_on_disk();
  EXPECT_EQ(saved.settings.hotkeyMode, HotkeyMode::Toggle);
  EXPECT_EQ(saved.settings.clipboardRestoreDelayMs, 500u);
  EXPECT_EQ(saved.history.items.at(0).id, "history-1");
  EXPECT_EQ(loaded->store->read([](const DesktopDataFile& f) { return f; }), saved);

  EXPECT_EQ(mark(), "imported\n");

  // Until its transition has run, a later load gives the outcome again.
  stderr_.clear();
  auto again = desktop_data_store_load(folder_, import_options(converter));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->outcome, LegacyImportOutcome::imported);
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(file_on_disk(), saved);
  ASSERT_TRUE(settle_legacy_migration(folder_).ok());
  auto settled = desktop_data_store_load(folder_, import_options(converter));
  ASSERT_TRUE(settled.ok());
  EXPECT_EQ(settled->outcome, LegacyImportOutcome::existing_data);
  EXPECT_EQ(mark(), "");
}

TEST_F(FirstRunImportTest, FailedMergedWriteFailsTheLoad) {
  std::filesystem::create_directories(folder_ / "old");
  write_file(folder_ / "old" / "settings.json", "x");
  DesktopDataLoadOptions o = import_options(
      [](std::string_view) -> Result<MigratedLegacySettings, LegacySettingsError> { return migrated(); });
  o.io.inject_write_failure = [&](AtomicWriteStep s) { return s == AtomicWriteStep::rename ? EACCES : 0; };
  auto loaded = desktop_data_store_load(folder_, o);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, IoErrorKind::PermissionDenied);
  EXPECT_EQ(stderr_, "");
  EXPECT_FALSE(std::filesystem::exists(path_));  // so the next start imports again
}

}  // namespace
}  // namespace voxmerin::desktop_data_test
