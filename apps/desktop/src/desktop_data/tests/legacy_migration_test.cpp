// The merge of an earlier installation's settings and the first-run import.

#include <sys/stat.h>

#include <cmath>

#include "store_test_support.hpp"
#include "voxmerin/desktop_data/legacy_migration.hpp"
#include "voxmerin/desktop_data/normalize.hpp"
#include "voxmerin/hotkey_listener/hotkey_text.hpp"

namespace voxmerin::desktop_data_test {
namespace {

// The merge tests call the merge functions on values in memory, while the first-run tests load
// whole stores with a converter of their own in place of the real one. In a load, the earlier
// file's text goes through the converter, the result is merged into the data file's content,
// normalised and written. What one load leaves for the next lies in the folder: the data file, the
// earlier settings file and a mark holding the word failed, skipped or imported. The order of
// loads, settling and telling the notice therefore decides what each later load is expected to do.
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

// Rules made here differ only in id and share the trigger "t", so a test that finds them all again
// also shows that this merge does not drop rules for having equal triggers.
ReplacementRule phrase(std::string id) {
  return ReplacementRule{std::move(id), true, ReplacementKind::Phrase, "t", "r", ""};
}

// Ids are returned in list order, so one comparison shows both the sorting and what was left out.
std::vector<std::string> rule_ids(const DesktopDataFile& f) {
  std::vector<std::string> ids;
  for (const auto& r : f.replacements.items) ids.push_back(r.id);
  return ids;
}

TEST(LegacyMergeTest, SettingsAndTheHotkeyFallback) {
  const DesktopDataFile current = default_desktop_data_file(20240101);
  // The day passed here replaces the one in the current data: 20240101 goes in and 20240131 comes
  // out.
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

  // A hotkey that cannot be used costs only the hotkey; the delay of 800 from the same
  // installation is still taken.
  MigratedLegacySettings bad_hotkey = migrated();
  bad_hotkey.hotkey = "A+B";
  merged = apply_legacy_migration(current, bad_hotkey, 20240131);
  EXPECT_EQ(merged.settings.hotkey, "Ctrl+Space");
  EXPECT_EQ(merged.settings.clipboardRestoreDelayMs, 800u);

  // Alt+Q was accepted above, but together with a delay of 20 it falls back to Ctrl+Space, while
  // the delay itself passes through unchanged. The merge can thus return a value outside the
  // permitted range, and only normalising turns the 20 into 500, so a merged file has to be
  // normalised before use.
  MigratedLegacySettings short_delay = migrated();
  short_delay.clipboardRestoreDelayMs = 20;
  merged = apply_legacy_migration(current, short_delay, 20240131);
  EXPECT_EQ(merged.settings.hotkey, "Ctrl+Space");
  EXPECT_EQ(merged.settings.clipboardRestoreDelayMs, 20u);
  EXPECT_EQ(normalize_desktop_data(merged).file.settings.clipboardRestoreDelayMs, 500u);
}

TEST(LegacyMergeTest, RulesAreOrderedBySortKeyAndFiltered) {
  MigratedLegacySettings m = migrated();
  m.replacementRules = {
      {3.0, phrase("A")},          {std::nullopt, phrase("B")},
      {1.0, phrase("C")},          {-0.0, phrase("N")},
      {std::nan(""), phrase("Z")}, {5.0, ReplacementRule{"bad", true, ReplacementKind::Punctuation, "t", "??", ""}},
      {6.0, phrase("C")}};
  DesktopDataFile merged = apply_legacy_migration(default_desktop_data_file(20240101), m, 20240131);
  EXPECT_EQ(rule_ids(merged), (std::vector<std::string>{"N", "B", "C", "A", "C", "Z"}));
  // The merge keeps both rules named C; normalising makes ids unique, and the one that comes first
  // in sorted order, with key 1.0, keeps the plain id while the one with key 6.0 becomes C~2.
  EXPECT_EQ(rule_ids(normalize_desktop_data(merged).file), (std::vector<std::string>{"N", "B", "C", "A", "C~2", "Z"}));
}

TEST(LegacyMergeTest, CommandsAiHistoryStatisticsAndMicrophone) {
  MigratedLegacySettings m = migrated();
  // The target says "enter" but the separate send key says ctrl_z; the send key wins and the
  // merged target is Ctrl+Z.
  MigratedVoiceCommand undo{
      2.0, VoiceCommand{"u", true, CommandKind::Keys, "отмена", "enter", "", std::nullopt}, {}, LegacySendKey::ctrl_z};
  // Its key 1.0 puts this command ahead of the one with 2.0, although it is listed second. The
  // arguments are trimmed, empty ones dropped and the rest joined by line breaks: " a ", "" and
  // "b" become "a\nb".
  MigratedVoiceCommand run{1.0,
                           VoiceCommand{"r", false, CommandKind::Program, "запуск", "/bin/x", "", "/tmp"},
                           {" a ", "", "b"},
                           std::nullopt};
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
  // These two values show what survives from the current data: the import generation of 4 is kept,
  // while today's saved time of 99 is replaced by 0 along with the other totals.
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

// The retry of a failed import on data the user has made since: what the
// user changed or added stays, the rest of the earlier installation comes in.
TEST(LegacyMergeTest, ARetryKeepsWhatTheUserMadeAndAddsTheRest) {
  const DesktopDataFile fresh = normalize_desktop_data(default_desktop_data_file(20240130)).file;
  // A later day and a higher import generation do not count as the user's work, so data that
  // differs from a new file only in these is still untouched.
  DesktopDataFile untouched = fresh;
  untouched.overviewDay = 20240131;
  untouched.importGeneration = 3;
  EXPECT_TRUE(desktop_data_is_untouched(untouched));

  DesktopDataFile user = fresh;
  user.settings.hotkey = "Ctrl+Alt+J";
  user.settings.hotkeyMode = HotkeyMode::Toggle;
  // Copied before the erase, because the rule is needed again below to build the earlier
  // installation's version of it.
  ReplacementRule deleted = user.replacements.items.at(0);
  user.replacements.items.erase(user.replacements.items.begin());  // the user deleted it
  user.replacements.items.push_back(ReplacementRule{"mine", true, ReplacementKind::Phrase, "моя подпись", "Иван", ""});
  user.commands.items.push_back(
      VoiceCommand{"edit", true, CommandKind::Program, "открой редактор", "/usr/bin/vi", "", std::nullopt});
  // The times are in milliseconds: u1 is 2024-01-31 10:00:00 UTC and u2 is one minute later. An
  // earlier item is placed between them below.
  user.history.items = {HistoryItem{"u2", "второй", "1706695260000"}, HistoryItem{"u1", "первый", "1706695200000"}};
  user.overview = PersistedOverviewTotals{7, 5, 3000};
  user.dailyWordCounts = {{"2024-01-31", 5}};
  EXPECT_FALSE(desktop_data_is_untouched(user));

  MigratedLegacySettings m = migrated();
  m.hotkey = "Ctrl+Alt+F9";
  m.hotkeyMode = HotkeyMode::Hold;
  // The first rule shares a phrase with the user's "моя подпись" once case and the double space
  // are ignored, and one matching alternative is enough to keep it out. The last has the content
  // of the deleted default rule under another id, so it must be recognised by what it says and not
  // by its id.
  m.replacementRules = {
      {std::nullopt,
       ReplacementRule{"old-sign", true, ReplacementKind::Phrase, "подпись письма|Моя  Подпись", "Old", ""}},
      {std::nullopt, ReplacementRule{"old-hello", true, ReplacementKind::Phrase, "привет", "hello", ""}},
      {std::nullopt,
       ReplacementRule{"old-" + deleted.id, true, deleted.kind, deleted.trigger, deleted.replacement, ""}}};
  // The first command differs from the user's only in the case of its trigger and is not added.
  // The second has a new trigger but the id "edit" is taken, so it comes in as edit~2.
  m.commands = {{std::nullopt,
                 VoiceCommand{"e", true, CommandKind::Program, "Открой редактор", "/usr/bin/gedit", "", {}},
                 {},
                 {}},
                {std::nullopt, VoiceCommand{"edit", true, CommandKind::Shell, "список", "ls", "", {}}, {}, {}}};
  m.ai.baseUrl = "https://llm.example";
  m.ai.apiKey = "sk-old";
  // The two items use different time formats on purpose. 12:00:30+02:00 is 10:00:30 UTC, which
  // falls between u1 and u2, so the merged order is right only if times are compared as instants
  // and not as text.
  m.history = {MigratedHistoryItem{"h1", "позавчера", "2024-01-30T09:00:00.000Z"},
               MigratedHistoryItem{"h2", "между", "2024-01-31T12:00:30+02:00"}};
  m.statistics = MigratedStatistics{4321, 1000, {{"2024-01-30", 4311}, {"2024-01-31", 10}}};
  m.micDeviceLabel = "Mic";

  const LegacyMerge merge = merge_legacy_migration(user, m, 20240131);
  const DesktopDataFile& f = merge.file;
  EXPECT_EQ(f.settings.hotkey, "Ctrl+Alt+J");
  EXPECT_EQ(f.settings.hotkeyMode, HotkeyMode::Toggle);
  EXPECT_EQ(f.settings.clipboardRestoreDelayMs, 800u) << "left alone by the user: the earlier value";
  EXPECT_TRUE(f.settings.replaceTypography);
  EXPECT_EQ(f.legacyMicrophone, (LegacyMicrophoneIdentity{"", "Mic", ""}));

  // The user's rules come first, in their own order and unchanged; of the three earlier ones only
  // old-hello is added behind them.
  std::vector<ReplacementRule> rules = user.replacements.items;
  rules.push_back(ReplacementRule{"old-hello", true, ReplacementKind::Phrase, "привет", "hello", ""});
  EXPECT_EQ(f.replacements.items, rules) << "one that answers the user's words, or deleted by the user: not added";
  ASSERT_EQ(f.commands.items.size(), 2u);
  EXPECT_EQ(f.commands.items[0], user.commands.items[0]);
  EXPECT_EQ(f.commands.items[1].trigger, "список");
  EXPECT_EQ(f.commands.items[1].id, "edit~2");
  EXPECT_EQ(f.commands.ai.apiKey, "sk-old");
  EXPECT_EQ(f.commands.ai.baseUrl, "https://llm.example");

  std::vector<std::string> history;
  for (const HistoryItem& h : f.history.items) history.push_back(h.text);
  EXPECT_EQ(history, (std::vector<std::string>{"второй", "между", "первый", "позавчера"}));
  // Today's 7 stays the user's. The totals are added: 5 + 4321 = 4326 words and 3000 + 1000 = 4000
  // ms.
  EXPECT_EQ(f.overview, (PersistedOverviewTotals{7, 4326, 4000}));
  // Days are added one by one: 2024-01-31 has 5 + 10 = 15 words, and 2024-01-30, known only to the
  // earlier installation, keeps its 4311.
  EXPECT_EQ(f.dailyWordCounts, (std::map<std::string, std::uint64_t>{{"2024-01-30", 4311}, {"2024-01-31", 15}}));
  // The summary counts what was brought in, not what was offered: one of three rules, one of two
  // commands.
  EXPECT_EQ(merge.summary.rules, 1u);
  EXPECT_EQ(merge.summary.commands, 1u);
  EXPECT_TRUE(merge.summary.ai);
  EXPECT_EQ(merge.summary.history, 2u);
  EXPECT_EQ(merge.summary.words, 4321u);
  EXPECT_GT(merge.summary.settings, 0u);

  // Settings the user changed that clash with an earlier one taken over keep
  // all the user's; AI settings the user touched stay theirs, key and all.
  user.settings.hotkey = fresh.settings.hotkey;
  // With the main hotkey back at its default, the merge would take over the earlier Ctrl+Alt+F9,
  // which the user now has on another action. The clash keeps out the earlier settings as a whole,
  // so even the delay that came in above is not taken this time.
  user.settings.repeatLastDictationHotkey = "Ctrl+Alt+F9";
  // One changed AI field is enough to keep the whole group, so the earlier key is not paired with
  // the user's address.
  user.commands.ai.baseUrl = "https://mine.example";
  const LegacyMerge clash = merge_legacy_migration(user, m, 20240131);
  EXPECT_EQ(clash.file.settings, user.settings);
  EXPECT_EQ(clash.summary.settings, 0u);
  EXPECT_EQ(clash.file.commands.ai, user.commands.ai);
  EXPECT_FALSE(clash.summary.ai);

  // Both histories within the cap, newest first.
  user.history.items.clear();
  m.history.clear();
  for (int i = 0; i < 80; ++i) {
    // The user's items go in at the front, newest first, while the earlier ones are appended
    // oldest first, and their times alternate one second apart. The merge has to interleave them
    // by time; joining the two lists would give a wrong order.
    user.history.items.insert(user.history.items.begin(),
                              HistoryItem{"u" + std::to_string(i), "u", std::to_string(1706695200000 + i * 2000)});
    m.history.push_back(
        MigratedHistoryItem{"h" + std::to_string(i), "h", std::to_string(1706695200000 + i * 2000 + 1000)});
  }
  const LegacyMerge capped = merge_legacy_migration(user, m, 20240131);
  // 160 items compete. The newest is the earlier item 79, at 1706695200000 + 158000 + 1000 =
  // 1706695359000, and counting back 100 seconds' worth of items ends at 1706695260000, the user's
  // item 30. The earlier items 30 to 79 are the 50 that got in.
  ASSERT_EQ(capped.file.history.items.size(), kMaxHistoryItems);
  EXPECT_EQ(capped.file.history.items.front().createdAt, "1706695359000");
  EXPECT_EQ(capped.file.history.items.back().createdAt, "1706695260000");
  EXPECT_EQ(capped.summary.history, 50u);
}

TEST(LegacyMergeTest, ElectronProfileMicrophone) {
  MigratedLegacySettings m = migrated();
  // An id of blanks counts as no id. Below, a real id is trimmed but the label keeps its spaces.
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

// Loads here take the converter as a parameter, so the text in the earlier file need not be real
// settings. A test creates the "old" folder itself before writing into it.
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
    std::optional<std::string> old_file;  // "fifo": a FIFO without a writer in its place
    LegacySettingsConverter converter;
    LegacyImportOutcome outcome;
    std::string line;
    std::optional<std::string> failure;  // told to the user; the import stays pending
  };
  // The converter built here fails with the given error whatever text it gets, which makes it
  // possible to tell its errors from those the loader finds by itself.
  const auto fails_with = [](LegacySettingsError f) {
    return [f](std::string_view) -> Result<MigratedLegacySettings, LegacySettingsError> { return Err(f); };
  };
  // Where the expected result differs from the converter's invalid_json, it was decided without
  // the converter: a missing file is skipped, and text that is not UTF-8 or a path that is a FIFO
  // gives read_error.
  const Case cases[] = {
      {"absent", std::nullopt, fails_with(LegacySettingsError::invalid_json), LegacyImportOutcome::skipped,
       "legacy_settings_import_skipped: file_not_found\n", std::nullopt},
      {"not json", "{{", fails_with(LegacySettingsError::invalid_json), LegacyImportOutcome::failed,
       "legacy_settings_import_failed: invalid_json\n", "invalid_json"},
      {"old version", "{}", fails_with(LegacySettingsError::unsupported_version), LegacyImportOutcome::failed,
       "legacy_settings_import_failed: unsupported_version\n", "unsupported_version"},
      {"not utf-8", "{\"a\":\"\xff\"}", fails_with(LegacySettingsError::invalid_json), LegacyImportOutcome::failed,
       "legacy_settings_import_failed: read_error\n", "read_error"},
      {"a fifo", "fifo", fails_with(LegacySettingsError::invalid_json), LegacyImportOutcome::failed,
       "legacy_settings_import_failed: read_error\n", "read_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data file and the mark of the previous case would turn the next load into a retry, so
    // each case starts from an empty folder.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "old");
    if (c.old_file == "fifo") {
      // Opening a FIFO for reading normally blocks until a writer appears, and none ever does
      // here, so a loader that opened it that way would hang the test.
      ASSERT_EQ(::mkfifo((folder_ / "old" / "settings.json").c_str(), 0600), 0);
    } else if (c.old_file) {
      write_file(folder_ / "old" / "settings.json", *c.old_file);
    }
    stderr_.clear();
    auto loaded = desktop_data_store_load(folder_, import_options(c.converter));
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->outcome, c.outcome);
    EXPECT_EQ(stderr_, c.line);
    EXPECT_EQ(loaded->legacy_notice,
              c.failure ? std::optional(LegacyMigrationNotice{c.failure, std::nullopt}) : std::nullopt);
    // A missing file also leaves a mark, and the defaults are written in every branch, whether the
    // import failed or had nothing to read.
    EXPECT_EQ(mark(), c.failure ? "failed\n" : "skipped\n");
    EXPECT_EQ(file_on_disk(), default_desktop_data_file(20240131));
  }
}

// A file that cannot be read or converted is tried again by every later
// load that looks for it, the failure told until it has been shown, until it
// imports into the data file as it stands; a file gone meanwhile ends it.
TEST_F(FirstRunImportTest, AFailedImportIsTriedAgainUntilItSucceedsOrTheFileIsGone) {
  std::filesystem::create_directories(folder_ / "old");
  write_file(folder_ / "old" / "settings.json", "x");
  // The converter captures this flag by reference, so the copies handed to each load all follow it
  // when it changes later in the test.
  bool readable = false;
  auto converter = [&](std::string_view) -> Result<MigratedLegacySettings, LegacySettingsError> {
    if (!readable) return Err(LegacySettingsError::invalid_json);
    return migrated();
  };
  const LegacyMigrationNotice failed{"invalid_json", std::nullopt};
  auto first = desktop_data_store_load(folder_, import_options(converter));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->legacy_notice, failed);
  ASSERT_TRUE(settle_legacy_migration(folder_).ok());
  EXPECT_EQ(mark(), "failed\n") << "a failed import stays pending";
  // Meanwhile the user changes something, which is saved.
  ASSERT_TRUE(first->store->transact([](DesktopDataFile& f) { return f.previewUpdatesEnabled = true; }));
  // These exact bytes serve twice: a failed retry must leave the data file as it is, and the
  // backup made by the merge must hold the same content.
  const std::string saved = read_file(path_);

  // The later start's second load does not look for the earlier file.
  stderr_.clear();
  DesktopDataLoadOptions unlooked = options();
  unlooked.legacy_converter = converter;
  auto plain = desktop_data_store_load(folder_, unlooked);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->outcome, LegacyImportOutcome::existing_data);
  EXPECT_EQ(stderr_, "");

  // The start that loaded it ended before the notice was shown: told again.
  auto again = desktop_data_store_load(folder_, import_options(converter));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->outcome, LegacyImportOutcome::failed);
  EXPECT_EQ(again->legacy_notice, failed);
  EXPECT_EQ(stderr_, "legacy_settings_import_failed: invalid_json\n");
  // A retry that fails does not rewrite the data file, so the user's change is still there byte
  // for byte.
  EXPECT_EQ(read_file(path_), saved);
  EXPECT_EQ(mark(), "failed\n");
  // Telling the notice silences only the notice. The next load still tries the import, reports
  // failed and prints its line.
  ASSERT_TRUE(legacy_migration_notice_told(folder_).ok());
  stderr_.clear();
  auto told = desktop_data_store_load(folder_, import_options(converter));
  ASSERT_TRUE(told.ok());
  EXPECT_EQ(told->legacy_notice, std::nullopt) << "shown once, told once";
  EXPECT_EQ(stderr_, "legacy_settings_import_failed: invalid_json\n");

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
  // The merged part of the notice is present because the user had changed something before the
  // import; the next test shows that it is absent otherwise.
  ASSERT_TRUE(imported->legacy_notice && imported->legacy_notice->merged);
  // The backup is named relative to the store's folder and holds the data file from before the
  // merge.
  EXPECT_EQ(read_file(folder_ / imported->legacy_notice->merged->backup), saved);

  // Pending again, and the earlier file then removed: nothing more to import.
  readable = false;
  // Without a data file the load is a first run again, even though the mark still says imported,
  // and with the converter failing once more it leaves the mark at failed.
  std::filesystem::remove(path_);
  ASSERT_TRUE(desktop_data_store_load(folder_, import_options(converter)).ok());
  ASSERT_EQ(mark(), "failed\n");
  std::filesystem::remove(folder_ / "old" / "settings.json");
  // Taken after the failed load has written the defaults, to show below that giving up on the
  // import leaves the data file's content alone.
  const std::string defaults = read_file(path_);
  stderr_.clear();
  auto gone = desktop_data_store_load(folder_, import_options(converter));
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->outcome, LegacyImportOutcome::skipped);
  EXPECT_EQ(stderr_, "legacy_settings_import_skipped: file_not_found\n");
  EXPECT_EQ(mark(), "skipped\n");
  EXPECT_EQ(read_file(path_), defaults);
}

// Nothing made since the failed start (a day later): the retry imports as
// the first start would have, with no copy and nothing more to tell.
TEST_F(FirstRunImportTest, ARetryOnANewDataFileImportsAsTheFirstStartWould) {
  std::filesystem::create_directories(folder_ / "old");
  write_file(folder_ / "old" / "settings.json", "x");
  bool readable = false;
  auto converter = [&](std::string_view) -> Result<MigratedLegacySettings, LegacySettingsError> {
    if (!readable) return Err(LegacySettingsError::invalid_json);
    MigratedLegacySettings m = migrated();
    m.history = {MigratedHistoryItem{"h", "old", "2024-01-30T09:00:00.000Z"}};
    m.statistics.totalWords = 12;
    return m;
  };
  ASSERT_TRUE(desktop_data_store_load(folder_, import_options(converter)).ok());
  // The data file from the failed start now carries yesterday's day. That difference must not pass
  // for the user's work, or the retry would make a backup and a notice.
  clock_.set_system(test_time() + std::chrono::hours(24));
  readable = true;
  auto retried = desktop_data_store_load(folder_, import_options(converter));
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(retried->outcome, LegacyImportOutcome::imported);
  EXPECT_EQ(retried->legacy_notice, std::nullopt) << "the failure is moot, and nothing of the user's was merged";
  // The exact list of entries proves that no backup was made; the mark stays because nothing has
  // settled the import.
  EXPECT_EQ(folder_entries(folder_),
            (std::vector<std::string>{"desktop-data.json", "legacy-migration-pending", "old"}));
  const std::string text = read_file(path_);

  // The comparison run: with both the data file and the mark gone, the load is a true first start.
  // The clock is not moved back, so the day written is the same and the two files can be compared
  // byte for byte.
  std::filesystem::remove(path_);
  std::filesystem::remove(folder_ / kLegacyMigrationPendingFileName);
  ASSERT_TRUE(desktop_data_store_load(folder_, import_options(converter)).ok());
  EXPECT_EQ(read_file(path_), text);
}

TEST_F(FirstRunImportTest, SuccessfulImportIsMergedNormalisedAndWritten) {
  std::filesystem::create_directories(folder_ / "old");
  write_file(folder_ / "old" / "settings.json", "old settings");
  // Set inside the converter to 1 if the data file already exists at that moment, and checked
  // after the load, when the file has been written.
  int writes_seen = 0;
  auto converter = [&](std::string_view text) -> Result<MigratedLegacySettings, LegacySettingsError> {
    EXPECT_EQ(text, "old settings");
    // Nothing is on disk before the conversion: a first start cut short
    // here leaves no data file, and the next start converts again.
    writes_seen = std::filesystem::exists(path_) ? 1 : 0;
    MigratedLegacySettings m = migrated();
    // The values are chosen to need normalising: the delay of 20 is saved as 500 and the history
    // item with an empty id is saved as history-1.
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
  // The store must hold the normalised data too, not the merged values from before normalising.
  EXPECT_EQ(loaded->store->read([](const DesktopDataFile& f) { return f; }), saved);

  EXPECT_EQ(mark(), "imported\n");

  // Until its transition has run, a later load gives the outcome again.
  stderr_.clear();
  // The outcome comes from the mark and not from a second import: no success line is printed and
  // the file is unchanged.
  auto again = desktop_data_store_load(folder_, import_options(converter));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->outcome, LegacyImportOutcome::imported);
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(file_on_disk(), saved);
  // Settling ends an import that succeeded by clearing its mark, unlike a failed one, which stays
  // pending. From then on a load sees only existing data.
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
  // The hook is asked at each step of the write and returns an errno value, or 0 to let the step
  // go on. Failing the rename stops the write after its earlier steps but before the new content
  // takes the data file's name.
  o.io.inject_write_failure = [&](AtomicWriteStep s) { return s == AtomicWriteStep::rename ? EACCES : 0; };
  auto loaded = desktop_data_store_load(folder_, o);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, IoErrorKind::PermissionDenied);
  // The success line is not printed for an import that could not be saved.
  EXPECT_EQ(stderr_, "");
  EXPECT_FALSE(std::filesystem::exists(path_));  // so the next start imports again
}

}  // namespace
}  // namespace voxmerin::desktop_data_test
