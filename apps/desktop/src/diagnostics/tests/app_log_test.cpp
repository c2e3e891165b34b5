/*
 * Drives the application log against real files in a per-test folder, with a fake clock and a hook
 * that can fail single file operations. A log opened here starts in the primary folder, switches
 * to the fallback when the primary fails, and ends in memory when that fails too. The tests follow
 * this through return values, the files on disk and app_log_state_snapshot. Two times are in play:
 * the fake clock serves opening and log_info_event, while write passes its own timestamp, which
 * decides when a new day begins.
 */
#include "voxmerin/diagnostic_model/contexts.hpp"
#include "voxmerin/diagnostics/app_log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "test_folder.hpp"

namespace voxmerin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Milliseconds in a day, the unit of record timestamps.
constexpr std::uint64_t kDay = 86'400'000;
// Divided by kDay this is 19723, the day number the tests pass to app_log_archive_name for this
// date.
constexpr std::uint64_t kJan1 = 1'704'067'200'000;  // 2024-01-01T00:00:00Z

SystemTime at_ms(std::uint64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }

// Owns the clock and fault hook that every log from open() refers to, so those logs must be gone
// before the fixture. Tests keep them as local variables, which ensures this.
class AppLogTest : public FolderTest {
 protected:
  // The base class runs first because folder_ is needed for the paths. Neither log folder is
  // created here; that is left to the log or to the test. The clock stands at 10:00 UTC on 1
  // January 2024.
  void SetUp() override {
    FolderTest::SetUp();
    primary_ = folder_ / "primary" / "logs";
    fallback_ = folder_ / "temp" / "logs";
    clock_.set_system(at_ms(kJan1 + 10 * 3600'000));
  }
  AppLogHandle open(AppLogLimits limits = {}) {
    AppLogOptions options;
    options.clock = &clock_;
    options.limits = limits;
    // fault_ is looked up at each operation, not copied at opening, so a test can open a working
    // log and make it fail later. An empty fault_ gives 0, which lets the operation go ahead.
    options.faults.inject = [this](LogFileOp op, const fs::path& path) { return fault_ ? fault_(op, path) : 0; };
    return open_app_log(primary_, fallback_, {"s-1", "0.1.0"}, options);
  }
  // Drops the result on purpose: callers judge by what ends up in the files. Tests that care about
  // success or failure call write_app_log_record themselves.
  static void write(const AppLogHandle& log, std::uint64_t ts, std::string_view event, std::string_view message = "m") {
    (void)write_app_log_record(log, ts, AppLogLevel::info, event, message);
  }

  FakeClock clock_;
  fs::path primary_, fallback_;
  // Returns the errno value an operation should fail with, or 0 to let it run. It sees the
  // operation and its path, so one folder can fail while the other works.
  std::function<int(LogFileOp, const fs::path&)> fault_;
};

// Key order is part of the format. The line break and quotes in the message are escaped, so a
// record stays on one line, while the two UTF-8 bytes of the accented letter pass through
// unchanged. Without fields the "fields" key is left out altogether.
TEST(AppLogLine, RecordFormatByteForByte) {
  const AppLogSession session{"0f8e1c52-6a4b-4c1e-9d3f-2b7a5e8c9d10", "0.1.0"};
  EXPECT_EQ(build_app_log_line(1706688309042, AppLogLevel::warning, "hotkey_rebound", "line\n\"q\" \xC3\xA9", session,
                               std::nullopt),
            "{\"timestamp_ms\":1706688309042,\"level\":\"warning\",\"event\":\"hotkey_rebound\","
            "\"message\":\"line\\n\\\"q\\\" \xC3\xA9\",\"session_id\":\"0f8e1c52-6a4b-4c1e-9d3f-2b7a5e8c9d10\","
            "\"app_version\":\"0.1.0\"}\n");
  // Fields come out sorted by byte value, not in the order given: "Alpha" precedes "alpha" because
  // capitals have lower codes, and "zeta" moves from first to last. A null value is still written.
  EXPECT_EQ(build_app_log_line(5, AppLogLevel::info, "app_ready", "application ready", session,
                               log_fields_from_3_pairs({"zeta", 1}, {"Alpha", "x"}, {"alpha", json::Value()})),
            "{\"timestamp_ms\":5,\"level\":\"info\",\"event\":\"app_ready\",\"message\":\"application ready\","
            "\"session_id\":\"0f8e1c52-6a4b-4c1e-9d3f-2b7a5e8c9d10\",\"app_version\":\"0.1.0\","
            "\"fields\":{\"Alpha\":\"x\",\"alpha\":null,\"zeta\":1}}\n");
}

// The first argument counts days since 1970-01-01 and the second is padded to three digits. Day
// 19782 is 59 days after 1 January 2024, which lands on 29 February of that leap year.
TEST(AppLogLine, ArchiveNamesUseTheProlepticGregorianDate) {
  EXPECT_EQ(app_log_archive_name(0, 1), "voxmerin.1970-01-01.001.jsonl");
  EXPECT_EQ(app_log_archive_name(19723, 12), "voxmerin.2024-01-01.012.jsonl");
  EXPECT_EQ(app_log_archive_name(19782, 999), "voxmerin.2024-02-29.999.jsonl");
  // Negative days must count backwards from the epoch, so -1 is the day before it.
  EXPECT_EQ(utc_date_text(-1), "1969-12-31");
}

TEST_F(AppLogTest, WritesRecordsToThePrimaryFile) {
  auto log = open();
  ASSERT_TRUE(log_info_event(log, "a", "first"));
  write(log, kJan1 + 1, "b");
  const auto lines = lines_of(read_file(primary_ / "voxmerin.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  // log_info_event takes its time from the fake clock: 1704067200000 plus ten hours (36000000) is
  // 1704103200000. The 30 characters compared end with the comma after the number.
  EXPECT_EQ(lines[0].substr(0, 30), "{\"timestamp_ms\":1704103200000,");
  const LogStatus status = app_log_state_snapshot(log);
  EXPECT_EQ(status.sink, LogSink::Primary);
  EXPECT_TRUE(status.written);
  EXPECT_EQ(status.path, primary_ / "voxmerin.jsonl");
  EXPECT_TRUE(status.failures.empty());
}

TEST_F(AppLogTest, FoldersWeCreateArePrivate) {
  auto log = open();
  ASSERT_TRUE(log_info_event(log, "a", "first"));
  // Both levels were absent before opening, so the log had to create the parent as well, and each
  // must be open to the owner alone (0700).
  for (const fs::path& p : {primary_, primary_.parent_path()}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::mask, fs::perms::owner_all) << p;
  }
  EXPECT_EQ(fs::status(primary_ / "voxmerin.jsonl").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Something planted at the log's name (a link to another file, a FIFO) is
// never written through: the writer moves on to the fallback folder.
TEST_F(AppLogTest, PlantedLinkOrFifoIsNotWrittenThrough) {
  const fs::path victim = folder_ / "victim";
  // Round 0 plants a symbolic link to the victim, round 1 a FIFO. Both folders are emptied each
  // time so that nothing from the first round affects the second.
  for (int planted = 0; planted < 2; ++planted) {
    SCOPED_TRACE(planted);
    fs::remove_all(primary_);
    fs::remove_all(fallback_);
    fs::create_directories(primary_);
    { std::ofstream(victim) << "precious"; }
    // Written "today" by the log's clock, so it is not archived away first.
    const timespec today[2] = {{static_cast<time_t>((kJan1 + 3600'000) / 1000), 0},
                               {static_cast<time_t>((kJan1 + 3600'000) / 1000), 0}};
    // Sets the victim's times to 01:00 on the fake clock's day, nine hours before its current
    // time. timespec wants seconds, hence the division by 1000.
    ASSERT_EQ(::utimensat(AT_FDCWD, victim.c_str(), today, 0), 0);
    if (planted == 0) {
      fs::create_symlink(victim, primary_ / "voxmerin.jsonl");
    } else {
      // Opening a FIFO for writing normally blocks until a reader appears. There is none here, so
      // a log that opened it that way would hang the test.
      ASSERT_EQ(::mkfifo((primary_ / "voxmerin.jsonl").c_str(), 0600), 0);
    }
    auto log = open();
    ASSERT_TRUE(log_info_event(log, "a", "first"));
    EXPECT_EQ(read_file(victim), "precious");
    const LogStatus status = app_log_state_snapshot(log);
    EXPECT_EQ(status.sink, LogSink::Temp);
    EXPECT_EQ(lines_of(read_file(fallback_ / "voxmerin.jsonl")).size(), 1u);
  }
}

TEST_F(AppLogTest, DayChangeArchivesUnderThePreviousDay) {
  auto log = open();
  write(log, kJan1 + 5, "before");
  // One millisecond into 2 January. The fake clock still says 1 January, so it is the record's own
  // timestamp that triggers the rotation, and the archive takes the date of the day that ended.
  write(log, kJan1 + kDay + 1, "after");
  EXPECT_EQ(folder_entries(primary_), (std::vector<std::string>{"voxmerin.2024-01-01.001.jsonl", "voxmerin.jsonl"}));
  EXPECT_NE(read_file(primary_ / "voxmerin.2024-01-01.001.jsonl").find("\"before\""), std::string::npos);
  EXPECT_NE(read_file(primary_ / "voxmerin.jsonl").find("\"after\""), std::string::npos);
}

TEST_F(AppLogTest, EmptyFileAtDayChangeIsDeletedNotArchived) {
  auto log = open();
  // Nothing was recorded on 1 January, so the jump to 3 January leaves no archive behind, just the
  // active file with the new record.
  write(log, kJan1 + 2 * kDay, "next");
  EXPECT_EQ(folder_entries(primary_), (std::vector<std::string>{"voxmerin.jsonl"}));
}

// Starts from a file of 10,000,000 bytes. The next record of a little over 600,000 would take it
// past the default limit, so the old file must be archived before the write, not after it.
TEST_F(AppLogTest, SizeLimitRotatesFirstButNeverAnEmptyFile) {
  write_file(primary_ / "voxmerin.jsonl", std::string(10'000'000, 'x'));
  // A last write on the clock's day keeps opening from archiving the file for its age, so the
  // rotation seen below is due to size.
  set_mtime_ms(primary_ / "voxmerin.jsonl", kJan1 + 1000);
  auto log = open();
  const std::string big(600'000, 'y');
  write(log, kJan1 + 2000, "big", big);
  // The exact size shows that no part of the new record went into the old file.
  EXPECT_EQ(fs::file_size(primary_ / "voxmerin.2024-01-01.001.jsonl"), 10'000'000u);
  const auto size = fs::file_size(primary_ / "voxmerin.jsonl");
  EXPECT_GT(size, 600'000u);
  // A second such line still fits the fresh file.
  write(log, kJan1 + 3000, "big", big);
  // Still one archive and one active file: two records of about 600,000 bytes together stay under
  // the default limit.
  EXPECT_EQ(folder_entries(primary_).size(), 2u);

  // A single line over the limit into an empty file is written whole.
  AppLogLimits tiny;
  tiny.file_size = 100;
  fs::remove_all(primary_);
  auto small = open(tiny);
  write(small, kJan1 + 4000, "long", std::string(500, 'z'));
  EXPECT_EQ(folder_entries(primary_), (std::vector<std::string>{"voxmerin.jsonl"}));
  // The active file now holds over 500 bytes against a limit of 100. It is no longer empty, so
  // this short record does rotate it.
  write(small, kJan1 + 5000, "next");
  EXPECT_EQ(folder_entries(primary_), (std::vector<std::string>{"voxmerin.2024-01-01.001.jsonl", "voxmerin.jsonl"}));
}

// The search starts at 1 and takes the first gap: with 1 and 3 present the new archive is 2, and
// with 1 and 2 present it is 3. The old contents are compared afterwards to show that no archive
// was overwritten.
TEST_F(AppLogTest, ArchiveNumbersTakeTheFirstFreeOneAndNeverReplace) {
  struct Case {
    std::vector<unsigned> existing;
    std::string expected;
  };
  for (const Case& c : {Case{{1, 2}, "voxmerin.2024-01-01.003.jsonl"}, Case{{1, 3}, "voxmerin.2024-01-01.002.jsonl"},
                        Case{{}, "voxmerin.2024-01-01.001.jsonl"}}) {
    fs::remove_all(primary_);
    for (unsigned n : c.existing) {
      write_file(primary_ / app_log_archive_name(19723, n), "old" + std::to_string(n));
      set_mtime_ms(primary_ / app_log_archive_name(19723, n), kJan1 + 100);
    }
    auto log = open();
    write(log, kJan1 + 1, "today");
    write(log, kJan1 + kDay, "tomorrow");
    EXPECT_NE(read_file(primary_ / c.expected).find("\"today\""), std::string::npos) << c.expected;
    for (unsigned n : c.existing) {
      EXPECT_EQ(read_file(primary_ / app_log_archive_name(19723, n)), "old" + std::to_string(n));
    }
  }
}

// Archive numbers have three digits, so once 1 to 999 are taken there is no name left for the day.
// The rotation then fails with AlreadyExists instead of replacing an archive.
TEST_F(AppLogTest, TooManyArchivesForOneDayFailsTheRotation) {
  auto log = open();
  write(log, kJan1 + 1, "today");
  for (unsigned n = 1; n <= 999; ++n) write_file(primary_ / app_log_archive_name(19723, n), "");
  for (unsigned n = 1; n <= 999; ++n) set_mtime_ms(primary_ / app_log_archive_name(19723, n), kJan1 + 100);
  // Blocks the fallback as well. Otherwise the log would switch folders and the record would
  // succeed, hiding the error from the caller.
  fault_ = [this](LogFileOp op, const fs::path& path) {
    return op == LogFileOp::create_folder && path == fallback_ ? EACCES : 0;
  };
  auto r = write_app_log_record(log, kJan1 + kDay, AppLogLevel::info, "tomorrow", "m");
  ASSERT_FALSE(r);
  const LogStatus status = app_log_state_snapshot(log);
  ASSERT_GE(status.failures.size(), 1u);
  EXPECT_EQ(status.failures[0].kind, IoErrorKind::AlreadyExists);
  // A rotation that fails while a record is being written is reported under the "append" stage,
  // like a failed write.
  EXPECT_EQ(status.failures[0].stage, "append");
}

TEST_F(AppLogTest, StaleFileAtOpeningIsArchivedUnderItsLastWriteDay) {
  write_file(primary_ / "voxmerin.jsonl", "yesterday\n");
  // Five seconds before midnight, so the last write belongs to 31 December 2023. Opening alone
  // must archive the file; no record is written first.
  set_mtime_ms(primary_ / "voxmerin.jsonl", kJan1 - 5000);
  auto log = open();
  EXPECT_EQ(read_file(primary_ / "voxmerin.2023-12-31.001.jsonl"), "yesterday\n");
  // Accepts either outcome for the active file after opening: absent, or present and empty.
  EXPECT_FALSE(fs::exists(primary_ / "voxmerin.jsonl") && fs::file_size(primary_ / "voxmerin.jsonl") > 0);

  fs::remove_all(primary_);
  write_file(primary_ / "voxmerin.jsonl", "earlier today\n");
  // Five seconds after midnight is the same day as the clock, so this file is kept and the next
  // record is appended to it.
  set_mtime_ms(primary_ / "voxmerin.jsonl", kJan1 + 5000);
  auto again = open();
  write(again, kJan1 + 36'000'000, "appended");
  const auto lines = lines_of(read_file(primary_ / "voxmerin.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier today");
}

// Pruning happens at opening, in two passes: first by age against seven days, then by total size,
// oldest first.
TEST_F(AppLogTest, PruningDropsOldArchivesThenTheOldestUntilTheCapHolds) {
  const std::uint64_t now = kJan1 + 10 * 3600'000;
  // Old by last-write time, whatever its name says.
  write_file(primary_ / "voxmerin.2099-01-01.001.jsonl", "x");
  // One millisecond past seven days, so the age pass removes it even though its name carries a
  // date far in the future.
  set_mtime_ms(primary_ / "voxmerin.2099-01-01.001.jsonl", now - 7 * kDay - 1);
  write_file(primary_ / "voxmerin.2023-12-26.001.jsonl", std::string(400, 'a'));
  // One second short of seven days: it survives the age pass but is the oldest archive when the
  // size pass begins.
  set_mtime_ms(primary_ / "voxmerin.2023-12-26.001.jsonl", now - 7 * kDay + 1000);
  write_file(primary_ / "voxmerin.2023-12-27.001.jsonl", std::string(400, 'b'));
  set_mtime_ms(primary_ / "voxmerin.2023-12-27.001.jsonl", now - 6 * kDay);
  write_file(primary_ / "voxmerin.2023-12-27.002.jsonl", std::string(400, 'c'));
  set_mtime_ms(primary_ / "voxmerin.2023-12-27.002.jsonl", now - 6 * kDay);
  // At 5000 bytes this would push the total over any cap used here, so archives surviving below
  // proves that it is not counted.
  write_file(primary_ / "other.txt", std::string(5000, 'o'));  // not an archive
  // A link that looks like an archive is neither counted nor deleted.
  write_file(folder_ / "outside.jsonl", std::string(5000, 'l'));
  fs::create_symlink(folder_ / "outside.jsonl", primary_ / "voxmerin.2000-01-01.001.jsonl");
  write_file(primary_ / "voxmerin.jsonl", std::string(300, 'n'));
  set_mtime_ms(primary_ / "voxmerin.jsonl", now - 1000);

  AppLogLimits limits;
  // Active 300 + three archives of 400 = 1500: the oldest goes, then of the
  // two equally old ones the first by path.
  limits.folder_total = 1000;
  auto log = open(limits);
  EXPECT_EQ(folder_entries(primary_), (std::vector<std::string>{"other.txt", "voxmerin.2000-01-01.001.jsonl",
                                                                "voxmerin.2023-12-27.002.jsonl", "voxmerin.jsonl"}));
  EXPECT_EQ(read_file(folder_ / "outside.jsonl").size(), 5000u);

  // An active file larger than the cap removes every archive.
  limits.folder_total = 200;
  write_file(primary_ / "voxmerin.jsonl", std::string(300, 'n'));
  auto again = open(limits);
  EXPECT_EQ(folder_entries(primary_),
            (std::vector<std::string>{"other.txt", "voxmerin.2000-01-01.001.jsonl", "voxmerin.jsonl"}));
}

TEST_F(AppLogTest, PrimaryEqualToFallbackOpensAsTemp) {
  // Spells the primary folder differently, with a "." step and a trailing separator. Comparing the
  // raw text would find two folders; the log must recognise them as one.
  fallback_ = primary_.parent_path() / "." / "logs" / "";
  auto log = open();
  EXPECT_EQ(app_log_state_snapshot(log).sink, LogSink::Temp);
  EXPECT_TRUE(app_log_state_snapshot(log).failures.empty());
}

TEST_F(AppLogTest, WithoutAFallbackFolderAFailureGoesStraightToMemory) {
  // Options are built by hand because open() always passes a fallback folder. The fault hits
  // writes alone, so opening still succeeds in the primary folder and the first record is what
  // fails.
  AppLogOptions options;
  options.clock = &clock_;
  options.faults.inject = [](LogFileOp op, const fs::path&) { return op == LogFileOp::write ? EIO : 0; };
  auto log = open_app_log(primary_, std::nullopt, {"s", "0.1.0"}, options);
  EXPECT_EQ(app_log_state_snapshot(log).sink, LogSink::Primary);
  EXPECT_FALSE(write_app_log_record(log, kJan1, AppLogLevel::info, "e", "m"));
  EXPECT_EQ(app_log_state_snapshot(log).sink, LogSink::Memory);
}

TEST_F(AppLogTest, BothFoldersUnusableGivesMemoryMode) {
  fault_ = [](LogFileOp op, const fs::path&) { return op == LogFileOp::create_folder ? EACCES : 0; };
  auto log = open();
  auto r = write_app_log_record(log, kJan1, AppLogLevel::error, "e", "m");
  ASSERT_FALSE(r);
  // Once in memory mode the caller gets this general message; the causes are kept in the status.
  EXPECT_EQ(r.error().message, "file logging is unavailable");
  const LogStatus status = app_log_state_snapshot(log);
  EXPECT_EQ(status.sink, LogSink::Memory);
  // With no file in use there is no path to report.
  EXPECT_FALSE(status.path);
  ASSERT_EQ(status.failures.size(), 2u);
  for (const auto& f : status.failures) {
    // Failures while preparing a folder carry the "initialize" stage, those while writing a record
    // "append". The raw errno is kept next to the mapped kind.
    EXPECT_EQ(f.stage, "initialize");
    EXPECT_EQ(f.kind, IoErrorKind::PermissionDenied);
    EXPECT_EQ(f.os_code, EACCES);
  }
  EXPECT_EQ(status.failures[0].sink, LogSink::Primary);
  EXPECT_EQ(status.failures[1].sink, LogSink::Temp);
  EXPECT_EQ(status.failures[1].path, fallback_ / "voxmerin.jsonl");
  // A third failure is not recorded.
  (void)write_app_log_record(log, kJan1, AppLogLevel::error, "e", "m");
  EXPECT_EQ(app_log_state_snapshot(log).failures.size(), 2u);
}

// The log keeps a copy of its early records in memory. When the primary fails, these are written
// to the fallback ahead of the record that failed, so the new file tells the whole story in order.
TEST_F(AppLogTest, PrimaryFailureSwitchesOnceAndReplaysTheStartupLines) {
  auto log = open();
  write(log, kJan1 + 1, "one");
  write(log, kJan1 + 2, "two");
  // Compares the parent folder so that writes to the fallback still go through.
  fault_ = [this](LogFileOp op, const fs::path& path) {
    return op == LogFileOp::write && path.parent_path() == primary_ ? ENOSPC : 0;
  };
  // The caller sees success, since the record reached the fallback. The primary's failure shows up
  // in the status alone.
  ASSERT_TRUE(write_app_log_record(log, kJan1 + 3, AppLogLevel::info, "three", "m"));
  const auto lines = lines_of(read_file(fallback_ / "voxmerin.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"one\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"two\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"three\""), std::string::npos);
  LogStatus status = app_log_state_snapshot(log);
  EXPECT_EQ(status.sink, LogSink::Temp);
  EXPECT_EQ(status.path, fallback_ / "voxmerin.jsonl");
  EXPECT_TRUE(status.written);
  ASSERT_EQ(status.failures.size(), 1u);
  EXPECT_EQ(status.failures[0].stage, "append");
  EXPECT_EQ(status.failures[0].sink, LogSink::Primary);
  EXPECT_EQ(status.failures[0].kind, IoErrorKind::StorageFull);
  EXPECT_EQ(status.failures[0].path, primary_ / "voxmerin.jsonl");

  // The fallback is used once: a failure there ends in memory mode.
  fault_ = [](LogFileOp op, const fs::path&) { return op == LogFileOp::write ? EIO : 0; };
  ASSERT_FALSE(write_app_log_record(log, kJan1 + 4, AppLogLevel::info, "four", "m"));
  status = app_log_state_snapshot(log);
  EXPECT_EQ(status.sink, LogSink::Memory);
  // The flag falls back to false in memory mode, although earlier records did reach a file.
  EXPECT_FALSE(status.written);
  EXPECT_EQ(status.failures.size(), 2u);
}

TEST_F(AppLogTest, CaptureEndsAtReadyAndStaysWithinItsCap) {
  AppLogLimits limits;
  // Each small record takes about 130 bytes, so both fit in 600. The large one exceeds the cap by
  // itself and is skipped without closing the capture, which is why "small2" is still kept.
  limits.capture_cap = 600;
  auto log = open(limits);
  write(log, kJan1 + 1, "small");                         // ~130 bytes: kept
  write(log, kJan1 + 2, "large", std::string(600, 'L'));  // does not fit: not kept
  write(log, kJan1 + 3, "small2");                        // kept
  // Stops further copying but keeps what was captured, which must still be replayed if the primary
  // fails later.
  end_app_log_capture(log);
  write(log, kJan1 + 4, "after_ready");  // not kept
  fault_ = [this](LogFileOp op, const fs::path& path) {
    return op == LogFileOp::write && path.parent_path() == primary_ ? EIO : 0;
  };
  write(log, kJan1 + 5, "failing");
  const auto lines = lines_of(read_file(fallback_ / "voxmerin.jsonl"));
  // Two captured records plus the failing one, which is written although the capture has ended.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"small\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"small2\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"failing\""), std::string::npos);
}

TEST_F(AppLogTest, FailedFallbackPreparationEndsInMemoryWithTheFirstError) {
  auto log = open();
  // Set after opening, so the primary starts out working. Its write then fails with EIO, and
  // preparing the fallback fails with EROFS.
  fault_ = [this](LogFileOp op, const fs::path& path) {
    if (op == LogFileOp::write && path.parent_path() == primary_) return EIO;
    if (op == LogFileOp::create_folder && path == fallback_) return EROFS;
    return 0;
  };
  auto r = write_app_log_record(log, kJan1 + 5, AppLogLevel::info, "x", "m");
  ASSERT_FALSE(r);
  // The caller gets the error that started the switch, not the fallback's; that one is listed
  // second in the status.
  EXPECT_EQ(r.error().os_code, EIO);
  const LogStatus status = app_log_state_snapshot(log);
  EXPECT_EQ(status.sink, LogSink::Memory);
  ASSERT_EQ(status.failures.size(), 2u);
  EXPECT_EQ(status.failures[1].stage, "initialize");
  EXPECT_EQ(status.failures[1].sink, LogSink::Temp);
  EXPECT_EQ(status.failures[1].kind, IoErrorKind::ReadOnlyFilesystem);
}

TEST_F(AppLogTest, ClockBeforeEpochWritesNothing) {
  auto log = open();
  // Five milliseconds before 1970 has no unsigned timestamp, so the record is refused. The clock
  // moves back after opening, which leaves log_info_event as the place where this is noticed.
  clock_.set_system(SystemTime(std::chrono::milliseconds(-5)));
  EXPECT_FALSE(log_info_event(log, "x", "m"));
  EXPECT_EQ(read_file(primary_ / "voxmerin.jsonl"), "");
}

}  // namespace
}  // namespace voxmerin
