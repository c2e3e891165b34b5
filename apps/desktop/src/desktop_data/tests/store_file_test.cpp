// Loading, recovery of damaged files and atomic saving of desktop-data.json.

#include <sys/stat.h>

#include <thread>

#include "store_test_support.hpp"

namespace voxmerin::desktop_data_test {
namespace {

// Follows desktop-data.json through loading, recovery and saving with real files in the fixture's
// folder. Load tests put bytes at path_, load them, then compare the result, the file and the
// folder listing. Save tests make one step of the atomic write fail through inject_write_failure
// and check what is left in the file and in memory. Backup names carry the process id and a
// counter that runs on between reads, so tests work the names out from an earlier backup instead
// of fixing them.
std::string pid_text() { return std::to_string(::getpid()); }

// The counter value of a backup name "<base>.corrupt-<pid>-<n>".
std::uint64_t backup_number(const std::string& name) { return std::stoull(name.substr(name.rfind('-') + 1)); }

// Makes the smallest change that causes a save. Returns the new generation, or 0 after recording a
// failure.
std::uint64_t bump_generation(DesktopDataStore& store) {
  auto r = store.transact([](DesktopDataFile& f) { return ++f.importGeneration; });
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : 0;
}

TEST_F(StoreTest, FirstRunWritesDefaultsAndSecondLoadFindsThem) {
  auto loaded = desktop_data_store_load(folder_, options());
  ASSERT_TRUE(loaded.ok());
  // With no legacy path in the options the import is skipped, which is reported on standard error
  // but does not fail the load.
  EXPECT_EQ(loaded->outcome, LegacyImportOutcome::skipped);
  EXPECT_FALSE(loaded->recovery);
  EXPECT_EQ(stderr_, "legacy_settings_import_skipped: legacy_path_unavailable\n");
  // The day comes from the fixture's clock, which stands at 31 January 2024.
  EXPECT_EQ(file_on_disk(), default_desktop_data_file(20240131));
  // The mode must be exactly 0600: the file is closed to group and others.
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The fixture appends to this text, so the first load's line has to go before checking that the
  // second load prints nothing.
  stderr_.clear();
  auto again = desktop_data_store_load(folder_, options());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->outcome, LegacyImportOutcome::existing_data);
  EXPECT_EQ(stderr_, "");
}

TEST_F(StoreTest, DamagedFileIsSetAsideAndDefaultsWritten) {
  struct Case {
    std::string bytes;
    DesktopDataRecoveryReason reason;
  };
  // Text that does not parse is invalid_json; JSON that parses but lacks members or holds values
  // that do not fit is incompatible_schema. A byte order mark before {} already makes it
  // invalid_json.
  const Case cases[] = {
      {"{", DesktopDataRecoveryReason::invalid_json},
      {"not json", DesktopDataRecoveryReason::invalid_json},
      {"\xEF\xBB\xBF{}", DesktopDataRecoveryReason::invalid_json},
      {"{}", DesktopDataRecoveryReason::incompatible_schema},
      {R"({"overview":{"todaySavedTimeMs":0,"totalWords":0,"totalDurationMs":0},"history":{},)"
       R"("commands":{},"replacements":{},"importGeneration":0,"overviewDay":1,"dailyWordCounts":{}})",
       DesktopDataRecoveryReason::incompatible_schema},  // no `settings`
      {R"({"settings":{"hotkeyMode":"press"}})", DesktopDataRecoveryReason::incompatible_schema},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The listing at the end names every entry, so the previous case's files must be gone.
    for (const auto& e : std::filesystem::directory_iterator(folder_)) std::filesystem::remove(e.path());
    write_file(path_, c.bytes);
    auto loaded = desktop_data_store_load(folder_, options());
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->outcome, LegacyImportOutcome::existing_data);
    ASSERT_TRUE(loaded->recovery);
    EXPECT_EQ(loaded->recovery->reason, c.reason);
    const std::string& backup = loaded->recovery->backup;
    EXPECT_EQ(backup.rfind("desktop-data.json.corrupt-" + pid_text() + "-", 0), 0u) << backup;
    // The backup must hold the damaged bytes unchanged, since the main file now has defaults.
    EXPECT_EQ(read_file(folder_ / backup), c.bytes);
    EXPECT_EQ(file_on_disk(), default_desktop_data_file(20240131));
    // Just the new file and the backup: no temporary file may stay behind.
    EXPECT_EQ(folder_entries(folder_), (std::vector<std::string>{"desktop-data.json", backup}));
  }
}

TEST_F(StoreTest, TakenBackupNameIsSkipped) {
  write_file(path_, "{");
  auto first = read_desktop_data_with_recovery(path_, io());
  ASSERT_TRUE(first.ok() && first->recovery);
  // The counter is not reset between reads, so after backup n the next name tried is n + 1. That
  // name is occupied below to force a skip.
  const std::uint64_t n = backup_number(first->recovery->backup);
  const std::string taken = "desktop-data.json.corrupt-" + pid_text() + "-" + std::to_string(n + 1);
  write_file(folder_ / taken, "someone else's");

  write_file(path_, "[");
  auto second = read_desktop_data_with_recovery(path_, io());
  ASSERT_TRUE(second.ok() && second->recovery);
  // With n + 1 taken the store moves on to n + 2 and leaves the other file's content alone.
  EXPECT_EQ(backup_number(second->recovery->backup), n + 2);
  EXPECT_EQ(read_file(folder_ / taken), "someone else's");
  EXPECT_EQ(read_file(folder_ / second->recovery->backup), "[");

  // All of the next hundred names taken: the damaged file stays as it is.
  const std::uint64_t next = backup_number(second->recovery->backup) + 1;
  for (std::uint64_t k = next; k < next + 100; ++k) {
    write_file(folder_ / ("desktop-data.json.corrupt-" + pid_text() + "-" + std::to_string(k)), "");
  }
  write_file(path_, "]");
  // The names from next to next + 99 are now occupied, and the store gives up after them. It must
  // then fail the read, because writing defaults would destroy the only copy of the damaged bytes.
  auto third = read_desktop_data_with_recovery(path_, io());
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(third.error().message, "desktop data backup failed: could not allocate a unique desktop data backup file");
  EXPECT_EQ(read_file(path_), "]");
}

// A folder or a FIFO (which a plain open would wait on for ever) where the
// file should be: the load fails at once, nothing set aside or written.
TEST_F(StoreTest, UnreadableFileFailsTheLoadAndKeepsItsKind) {
  struct Case {
    bool fifo;
    IoErrorKind kind;
    std::string message;
  } cases[] = {{false, IoErrorKind::IsADirectory, "desktop data read failed: Is a directory"},
               {true, IoErrorKind::InvalidInput, "desktop data read failed: not a regular file"}};
  for (const Case& c : cases) {
    // The previous case left a folder at path_, so the whole tree is removed and made again.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directory(folder_);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(path_);
    }
    auto loaded = desktop_data_store_load(folder_, options());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind, c.kind);
    EXPECT_EQ(loaded.error().message, c.message);
    EXPECT_EQ(folder_entries(folder_), std::vector<std::string>{"desktop-data.json"});
  }
}

TEST_F(StoreTest, RepairedFileIsWrittenBackAndSoundFileIsLeftAlone) {
  DesktopDataFile file = default_desktop_data_file(20240131);
  auto compact = json::to_compact(file);  // a form the store itself never writes
  ASSERT_TRUE(compact.ok());
  write_file(path_, *compact);
  ASSERT_TRUE(read_desktop_data_with_recovery(path_, io()).ok());
  // Comparing bytes shows that nothing was written: a save would have changed the layout, even
  // with equal content.
  EXPECT_EQ(read_file(path_), *compact);

  // 50 is below the minimum of 100, so reading repairs it to 500 and must also save the repair.
  file.settings.clipboardRestoreDelayMs = 50;
  write_file(path_, *json::to_compact(file));
  auto read = read_desktop_data_with_recovery(path_, io());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->file.settings.clipboardRestoreDelayMs, 500u);
  EXPECT_EQ(file_on_disk().settings.clipboardRestoreDelayMs, 500u);
  // *compact holds this same document with the delay at 500, so different bytes show that the
  // store wrote it in its own layout.
  EXPECT_NE(read_file(path_), *compact);
}

TEST_F(StoreTest, FailedSaveLeavesFileMemoryAndFolderAsTheyWere) {
  auto store = load();
  ASSERT_TRUE(store);
  const std::string before = read_file(path_);
  // These are the steps up to the rename that puts the new file in place. The folder sync comes
  // after it and has different rules, tested below.
  for (AtomicWriteStep step : {AtomicWriteStep::create_temp, AtomicWriteStep::write, AtomicWriteStep::sync_file,
                               AtomicWriteStep::close, AtomicWriteStep::rename}) {
    SCOPED_TRACE(std::string(atomic_write_step_name(step)));
    DesktopDataIo failing = io();
    // The hook returns an error number to make a step fail, or 0 to let it go ahead.
    failing.inject_write_failure = [step](AtomicWriteStep s) { return s == step ? ENOSPC : 0; };
    // A second store on the same path, starting from the loaded document, so only its saves meet
    // the failure.
    DesktopDataStore broken(path_, store->read([](const DesktopDataFile& f) { return f; }), failing);
    auto r = broken.transact([](DesktopDataFile& f) { return ++f.importGeneration; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().os_code, ENOSPC);
    EXPECT_EQ(read_file(path_), before);
    EXPECT_EQ(folder_entries(folder_), std::vector<std::string>{"desktop-data.json"});
    // The closure raised the generation on its copy; the failed save must not let that copy become
    // the store's memory.
    EXPECT_EQ(broken.read([](const DesktopDataFile& f) { return f.importGeneration; }), 0u);
  }
}

TEST_F(StoreTest, FolderSyncFailureAfterTheMoveCountsAsSavedAndIsLogged) {
  DesktopDataIo failing = io();
  // By this step the new content is already in the file. Reporting a failure would tell the caller
  // that a change was lost when it was not, so the store logs the problem and returns success.
  failing.inject_write_failure = [](AtomicWriteStep s) { return s == AtomicWriteStep::sync_folder ? EIO : 0; };
  DesktopDataStore store(path_, default_desktop_data_file(20240131), failing);
  auto r = store.transact([](DesktopDataFile& f) { return ++f.importGeneration; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(file_on_disk().importGeneration, 1u);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].event, "desktop_data_folder_sync_failed");
}

TEST_F(StoreTest, ConcurrentSavesAllLandAndFileEqualsMemory) {
  auto store = load();
  ASSERT_TRUE(store);
  // The threads raise different counters in one document. If a transaction started from a stale
  // copy, it would write back an old value of the other counter and a total would end below 100.
  auto saver = [&](bool words) {
    for (int i = 0; i < 100; ++i) {
      auto r = store->transact([&](DesktopDataFile& f) {
        if (words) {
          ++f.overview.totalWords;
        } else {
          ++f.overview.totalDurationMs;
        }
        return true;
      });
      // ASSERT returns only from this lambda, so a failure ends one thread's loop and the totals
      // fall short as well.
      ASSERT_TRUE(r.ok());
    }
  };
  std::thread a(saver, true), b(saver, false);
  a.join();
  b.join();
  const DesktopDataFile memory = store->read([](const DesktopDataFile& f) { return f; });
  EXPECT_EQ(memory.overview.totalWords, 100u);
  EXPECT_EQ(memory.overview.totalDurationMs, 100u);
  // The last document written must also be the last one kept in memory, so saving and updating
  // memory must follow the same order.
  EXPECT_EQ(file_on_disk(), memory);
}

TEST_F(StoreTest, PlainApiKeyIsReadAndProtectedAtTheNextSave) {
  DesktopDataFile file = default_desktop_data_file(20240131);
  file.commands.ai.apiKey = "sk-plain";
  // Written the way an older program did: the key in the clear.
  std::string text = *json::to_pretty(file);
  // This serializer leaves the key blank even though one is set above, so the plain key has to be
  // put into the text by hand.
  const std::string blank = "\"apiKey\": \"\"";
  text.replace(text.find(blank), blank.size(), "\"apiKey\": \"sk-plain\"");
  write_file(path_, text);

  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->read([](const DesktopDataFile& f) { return f.commands.ai.apiKey; }), "sk-plain");
  // The change does not touch the key, yet the save must replace the plain text with its protected
  // form.
  bump_generation(*store);
  const std::string saved = read_file(path_);
  EXPECT_EQ(saved.find("sk-plain"), std::string::npos);
  EXPECT_NE(saved.find(kProtectedSecretMarker), std::string::npos);
  EXPECT_EQ(file_on_disk().commands.ai.apiKey, "sk-plain");
}

TEST_F(StoreTest, FolderIsCreatedWithItsParents) {
  // Neither folder exists yet, so the load has to make both.
  const auto nested = folder_ / "a" / "b";
  auto loaded = desktop_data_store_load(nested, options());
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(std::filesystem::is_regular_file(nested / "desktop-data.json"));
  EXPECT_EQ(loaded->store->path(), nested / "desktop-data.json");
}

}  // namespace
}  // namespace voxmerin::desktop_data_test
