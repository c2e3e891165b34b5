/*
 * Exercises the startup log from its pure helpers up to a whole start: line formatting and capping
 * first, then a diagnostics object that holds lines in memory, writes them to a file and is later
 * tied to the application log. The fixture supplies what the tests steer: a folder tree with a
 * primary and a fallback place, a clock that starts at 2024-01-01T10:00:00Z, a hook that fails
 * chosen file operations, and a string that gathers standard error. The order of calls is much of
 * what is tested: recorded lines wait in memory until a commit or a flush, and
 * log_app_session_started attaches the application log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "startup_fixture.hpp"
#include "voxmerin/diagnostics/startup_diagnostics.hpp"

namespace voxmerin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// The result has n characters but 2n bytes, so a limit counted in bytes shows up as a wrong
// length: chars(4096) is 8192 bytes and must still pass a cap of 4096 characters uncut.
std::string chars(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\xD0\xB6";  // two bytes, one character
  return s;
}

TEST(StartupLine, FormatEscapesLineFeedsThenCarriageReturns) {
  // The line break turns into visible two-character sequences, which keeps one event on one line.
  // The backslash before the c is not doubled.
  EXPECT_EQ(format_startup_line(42, "sid", "process_entry", "a\r\nb\\c"),
            "[42] session_id=sid process_entry a\\r\\nb\\c");
  // The last three digits of the input are the milliseconds, and 42 must be padded to .042.
  EXPECT_EQ(format_utc_millis(1'769'846'709'042), "2026-01-31T08:05:09.042Z");
}

TEST(StartupLine, CappedListDropsTheOldestAndCutsLongLines) {
  std::deque<std::string> ring;
  // The return value tells whether something was lost. Lines l0 to l255 fill the list exactly, so
  // none of these calls loses anything; the 257th line pushes out l0.
  for (int i = 0; i < 256; ++i) EXPECT_FALSE(push_capped_line(ring, "l" + std::to_string(i)));
  EXPECT_TRUE(push_capped_line(ring, "l256"));
  EXPECT_EQ(ring.size(), 256u);
  EXPECT_EQ(ring.front(), "l1");

  std::deque<std::string> list;
  // Exactly 4096 characters is still within the limit. The next line, of 5000, is cut to 4096, and
  // the same return value reports that cut.
  EXPECT_FALSE(push_capped_line(list, chars(4096)));
  EXPECT_TRUE(push_capped_line(list, chars(5000)));
  EXPECT_EQ(list.back(), chars(4096));
}

TEST_F(StartupTest, CreationResolvesRootsAndIdentity) {
  // The arguments say whether a data folder and a temporary folder exist and what the environment
  // names as the data folder. The known folder wins over a differing environment value, and the
  // difference is only noted.
  auto d = make(true, true, (folder_ / "other").string());
  EXPECT_EQ(d->startup_log_path(), primary_file());
  EXPECT_EQ(d->session_id().size(), 36u);
  EXPECT_EQ(d->started_at_utc(), "2024-01-01T10:00:00.000Z");
  EXPECT_EQ(d->log_root().source, LogRootSource::KnownFolder);
  EXPECT_TRUE(d->log_root().environment_differs);
  EXPECT_EQ(format_startup_identity_line(*d),
            "identifier=ru.voxmerin.desktop; current_exe=/opt/voxmerin/Voxmerin; runtime_root=/opt/voxmerin; "
            "startup_log=" +
                primary_file().string());
  // Creation only works out paths. The folder must not appear before something is written.
  EXPECT_FALSE(fs::exists(folder_ / "data"));
  EXPECT_EQ(d->app_log_folder(), primary_file().parent_path());
  EXPECT_EQ(d->app_log_fallback_folder(), fallback_file().parent_path());

  // A trailing separator makes no difference.
  EXPECT_FALSE(make(true, true, (folder_ / "data" / "").string())->log_root().environment_differs);
  // Without a known folder the environment's folder is next in line, and the temporary folder
  // comes last.
  EXPECT_EQ(make(false, true, (folder_ / "env").string())->log_root().source, LogRootSource::Environment);

  // When the temporary folder is the only root, the startup log's own path is already the fallback
  // file, and the sink reads Temp before any commit.
  auto temp_only = make(false, true);
  EXPECT_EQ(temp_only->startup_log_path(), fallback_file());
  EXPECT_EQ(temp_only->log_root().source, LogRootSource::Temp);
  EXPECT_EQ(startup_log_state_snapshot(*temp_only).sink, LogSink::Temp);
}

TEST_F(StartupTest, CommitReplacesThePreviousFileAndLinesAreCutOnlyBeforeIt) {
  write_file(primary_file(), "previous run\n");
  auto d = make();
  record_startup_line(*d, "before", chars(5000));
  // The recorded line is held in memory, so the old log stays whole until the commit.
  EXPECT_EQ(read_file(primary_file()), "previous run\n");
  ASSERT_TRUE(commit_startup_diagnostics(*d));
  record_startup_line(*d, "after", chars(5000));
  const auto lines = lines_of(read_file(primary_file()));
  ASSERT_EQ(lines.size(), 2u);
  // The cap applies to the whole formatted line and not to the text alone, so the held line has
  // room for 4096 - prefix.size() characters of text. prefix.size() counts bytes, which works
  // because the prefix is plain ASCII. The line recorded after the commit goes to the file in
  // full.
  const std::string prefix = format_startup_line(1'704'103'200'000, d->session_id(), "before", "");
  EXPECT_TRUE(lines[0] == prefix + chars(4096 - prefix.size()));
  EXPECT_TRUE(lines[1].ends_with(" after " + chars(5000)));
  EXPECT_TRUE(startup_log_state_snapshot(*d).written);

  // A second commit is harmless and writes nothing.
  ASSERT_TRUE(commit_startup_diagnostics(*d));
  EXPECT_EQ(lines_of(read_file(primary_file())).size(), 2u);
}

TEST_F(StartupTest, FlushAppendsToThePreviousFileAndBlocksALaterCommit) {
  auto empty = make();
  // A flush with nothing recorded still changes the mode, but creates no file.
  flush_pending_startup_lines(*empty);
  EXPECT_EQ(empty->mode(), StartupLogMode::PreBuildFailure);
  EXPECT_FALSE(fs::exists(primary_file()));

  write_file(primary_file(), "previous run\n");
  auto d = make();
  record_startup_line(*d, "one", "x");
  // Unlike a commit, a flush keeps what the file holds. Later lines then go straight to the file,
  // which gives three: the old one, "one" and "two".
  flush_pending_startup_lines(*d);
  record_startup_line(*d, "two", "y");
  const auto lines = lines_of(read_file(primary_file()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "previous run");
  EXPECT_TRUE(lines[2].ends_with(" two y"));
  // A commit starts the file anew, so after a flush it would wipe out the lines just saved. It is
  // refused with an error instead.
  auto r = commit_startup_diagnostics(*d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "startup diagnostics were already committed as a pre-build failure");
}

TEST_F(StartupTest, UnwritablePrimaryFallsBackToTheTemporaryFile) {
  // The fallback file is started anew as well: this stale line must be gone after the commit.
  write_file(fallback_file(), "stale fallback\n");
  // The hook returns an errno value to fail an operation and 0 to let it through. Only the
  // primary's folder is refused here, so the temporary place stays usable.
  fault_ = [this](LogFileOp op, const fs::path& path) {
    return op == LogFileOp::create_folder && path == primary_file().parent_path() ? EACCES : 0;
  };
  auto d = make();
  record_startup_line(*d, "one", "x");
  ASSERT_TRUE(commit_startup_diagnostics(*d));
  const auto lines = lines_of(read_file(fallback_file()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" one x"));
  const LogStatus status = startup_log_state_snapshot(*d);
  EXPECT_EQ(status.sink, LogSink::Temp);
  EXPECT_EQ(status.path, fallback_file());
  // The commit succeeded through the fallback, yet the status keeps the reason why the primary was
  // given up.
  ASSERT_EQ(status.failures.size(), 1u);
  EXPECT_EQ(status.failures[0].stage, "reset");
  EXPECT_EQ(status.failures[0].kind, IoErrorKind::PermissionDenied);
  EXPECT_EQ(status.failures[0].path, primary_file());
}

TEST_F(StartupTest, NothingWritableLeavesTheLinesInMemory) {
  // Each open fails wherever the file lies, so the primary and the fallback are both tried and
  // both lost.
  fault_ = [](LogFileOp op, const fs::path&) { return op == LogFileOp::open ? EROFS : 0; };
  auto d = make();
  record_startup_line(*d, "one", "x");
  EXPECT_FALSE(commit_startup_diagnostics(*d));
  // A failed commit ends in the same mode as a flush.
  EXPECT_EQ(d->mode(), StartupLogMode::PreBuildFailure);
  record_startup_line(*d, "two", "y");
  const LogStatus status = startup_log_state_snapshot(*d);
  EXPECT_EQ(status.sink, LogSink::Memory);
  EXPECT_FALSE(status.path);
  // There is one failure for each place tried, the primary first and the temporary one second.
  // Recording "two" afterwards adds no third.
  EXPECT_EQ(status.failures.size(), 2u);
  EXPECT_EQ(status.failures[1].sink, LogSink::Temp);
  EXPECT_EQ(d->ring_lines().size(), 2u);
  EXPECT_FALSE(fs::exists(primary_file()));
}

// A link planted at startup.log is neither truncated through nor appended to.
TEST_F(StartupTest, PlantedLinkAtTheStartupLogIsNotFollowed) {
  fs::create_directories(primary_file().parent_path());
  // The target lies outside the log folder, so its content can change only if the link is
  // followed.
  const fs::path victim = folder_ / "victim";
  { std::ofstream(victim) << "precious"; }
  fs::create_symlink(victim, primary_file());
  auto d = make();
  record_startup_line(*d, "one", "x");
  // The commit still succeeds, because the line goes to the temporary file when the linked place
  // is refused.
  EXPECT_TRUE(commit_startup_diagnostics(*d));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(startup_log_state_snapshot(*d).sink, LogSink::Temp);
  EXPECT_EQ(lines_of(read_file(fallback_file())).size(), 1u);
}

// With no data folder, no usable LOCALAPPDATA and no temporary folder there
// is no log folder: both logs stay in memory and nothing lands in the
// working directory.
TEST_F(StartupTest, NoLogRootKeepsBothLogsInMemory) {
  const fs::path work = folder_ / "work";
  fs::create_directories(work);
  // The working directory belongs to the whole process. It is moved into an empty folder, where a
  // stray relative path would leave a trace, and put back right after the last write so that other
  // tests are not affected.
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  // A relative environment value does not count as a usable root. If it did, a "relative" folder
  // would turn up under work.
  auto d = make(false, false, "relative/local");
  EXPECT_FALSE(commit_startup_diagnostics(*d));
  auto log =
      open_app_log(d->app_log_folder(), d->app_log_fallback_folder(), {d->session_id(), "0.1.0"}, {&clock_, {}, {}});
  const bool written = log_info_event(log, "app_ready", "ready").ok();
  fs::current_path(previous);
  EXPECT_FALSE(written);
  EXPECT_EQ(app_log_state_snapshot(log).sink, LogSink::Memory);
  EXPECT_EQ(startup_log_state_snapshot(*d).sink, LogSink::Memory);
  EXPECT_TRUE(fs::is_empty(work));
}

TEST_F(StartupTest, EventsReachTheApplicationLogOnceAttached) {
  auto d = make();
  // No application log is attached yet, so this event is found only among the startup log's lines.
  log_startup_step_begin(*d, "early_process_settings");
  auto log = open_app_log(folder_ / "app", folder_ / "app-temp", {d->session_id(), "0.1.0"}, {&clock_, {}, {}});
  log_app_session_started(*d, log);
  // The repeated call must not add a second session record; the same holds for log_app_ready
  // below. That leaves three records: session, step and ready.
  log_app_session_started(*d, log);
  log_startup_step_ok(*d, "early_process_settings");
  // The duration is measured on this clock from the creation of the diagnostics, hence the 1234 in
  // the last record.
  clock_.advance(std::chrono::milliseconds(1234));
  log_app_ready(*d);
  log_app_ready(*d);
  const auto lines = lines_of(read_file(folder_ / "app" / "voxmerin.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  // The record is compared as text, so the order of the keys counts too. The architecture and
  // system in it are those of an x86_64 Linux build.
  EXPECT_EQ(lines[0],
            "{\"timestamp_ms\":1704103200000,\"level\":\"info\",\"event\":\"app_session_started\","
            "\"message\":\"session started\",\"session_id\":\"" +
                d->session_id() +
                "\",\"app_version\":\"0.1.0\",\"fields\":{\"arch\":\"x86_64\",\"identifier\":"
                "\"ru.voxmerin.desktop\",\"os\":\"linux\",\"pid\":" +
                std::to_string(::getpid()) + ",\"started_at_utc\":\"2024-01-01T10:00:00.000Z\"}}");
  EXPECT_NE(lines[1].find("\"event\":\"startup_step_ok\",\"message\":\"step=early_process_settings\""),
            std::string::npos);
  EXPECT_TRUE(lines[2].ends_with("\"fields\":{\"startup_duration_ms\":1234}}"));
  EXPECT_NE(lines[2].find("\"event\":\"app_ready\",\"message\":\"application ready\""), std::string::npos);
  EXPECT_TRUE(d->ready());
  // startup.log has the step events, not the session or ready records.
  const auto ring = d->ring_lines();
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_TRUE(ring[0].ends_with(" startup_step_begin step=early_process_settings"));
}

TEST_F(StartupTest, ReadyBeforeTheLogIsAttachedWritesNothing) {
  auto d = make();
  // The ready state is set even with no log attached, and this uses up the single ready record.
  // The call after attaching therefore writes nothing, and the file holds just the session record.
  log_app_ready(*d);
  EXPECT_TRUE(d->ready());
  auto log = open_app_log(folder_ / "app", folder_ / "app-temp", {d->session_id(), "0.1.0"}, {&clock_, {}, {}});
  log_app_session_started(*d, log);
  log_app_ready(*d);
  EXPECT_EQ(lines_of(read_file(folder_ / "app" / "voxmerin.jsonl")).size(), 1u);
}

TEST_F(StartupTest, FatalStepFailuresSetTheFailedStepAndEchoToStderr) {
  auto d = make();
  // A failure that is not fatal leaves the failed step unset and standard error empty.
  log_startup_step_failed(*d, "tray", "boom", false);
  EXPECT_FALSE(d->failed_step());
  EXPECT_EQ(stderr_, "");
  log_startup_step_failed(*d, "first", "e1", true);
  log_startup_step_failed(*d, "second", "e2", true);
  // A later fatal failure replaces the earlier one.
  EXPECT_EQ(d->failed_step(), "second");
  const std::string expected = "step=second; " + format_startup_identity_line(*d) + "; error=e2\n";
  EXPECT_TRUE(stderr_.ends_with(expected));
  log_startup_phase_failed_text(*d, "context_prepare", "bad", true);
  EXPECT_TRUE(stderr_.ends_with("context_prepare_failed: " + format_startup_identity_line(*d) + "; error=bad\n"));
  // In the startup log's lines the event name has no colon after it, unlike the text on standard
  // error.
  EXPECT_TRUE(
      d->ring_lines().back().ends_with("context_prepare_failed " + format_startup_identity_line(*d) + "; error=bad"));
}

// A start whose logs cannot be written where they belong says so once, and
// why, on standard error and in whichever log still takes lines.
TEST_F(StartupTest, ALogThatCannotBeWrittenIsSaidOnceWithItsReason) {
  const fs::path temp_logs = folder_ / "temp/ru.voxmerin.desktop/logs";
  const fs::path victim = folder_ / "victim";
  // Each case puts its obstacle in place and names the start and the end of the one line expected;
  // the text between them is not compared.
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string says;  // the start of the line after "voxmerin: "
    std::string ends;  // its end
    // Whether the temporary logs still take lines, in which case the notice must be found in them
    // too.
    bool fallback_written;
  } cases[] = {
      {"links at both places of both logs",
       [&] {
         // With links at all four paths neither log has a file left. Error 40 is ELOOP, which
         // Linux gives when an open that must not follow links meets one.
         for (const fs::path& logs : {primary_file().parent_path(), temp_logs}) {
           fs::create_directories(logs);
           fs::create_symlink(victim, logs / "startup.log");
           fs::create_symlink(victim, logs / "voxmerin.jsonl");
         }
       },
       "logging is off: " + primary_file().string() + ": Too many levels of symbolic links (os error 40); ",
       (temp_logs / "voxmerin.jsonl").string() + ": Too many levels of symbolic links (os error 40)", false},
      {"the log folder replaced by a file",
       [&] {
         // A plain file where the log folder belongs blocks only the primary place, so both logs
         // move to the temporary folder.
         fs::create_directories(primary_file().parent_path().parent_path());
         write_file(primary_file().parent_path(), "not a folder");
       },
       "logging to " + primary_file().parent_path().string() + " is off: " + primary_file().string() + ": ",
       "; startup.log and voxmerin.jsonl are written to " + temp_logs.string() + " instead", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so files and captured text from the case before must be cleared
    // first.
    fs::remove_all(folder_ / "data");
    fs::remove_all(folder_ / "temp");
    stderr_.clear();
    write_file(victim, "precious");
    set_mtime_ms(victim, 1'704'103'200'000);  // today by the log's clock: not archived away first
    c.plant();
    auto d = make();
    record_startup_line(*d, "one", "x");
    (void)commit_startup_diagnostics(*d);
    EXPECT_EQ(stderr_, "") << "nothing is said before the application log is there";
    auto log =
        open_app_log(d->app_log_folder(), d->app_log_fallback_folder(), {d->session_id(), "0.1.0"}, {&clock_, {}, {}});
    log_app_session_started(*d, log);
    // Both logs are used again after the notice, which must not bring it up a second time.
    record_startup_line(*d, "two", "y");
    (void)log_info_event(log, "three", "z");
    const auto said = lines_of(stderr_);
    ASSERT_EQ(said.size(), 1u) << stderr_;
    EXPECT_TRUE(said[0].starts_with("voxmerin: " + c.says)) << said[0];
    EXPECT_TRUE(said[0].ends_with(c.ends)) << said[0];
    EXPECT_EQ(read_file(victim), "precious");
    const auto ring = d->ring_lines();
    // The line in memory has the same text, with the event name in place of the "voxmerin: "
    // prefix.
    EXPECT_TRUE(std::any_of(ring.begin(), ring.end(), [&](const std::string& line) {
      return line.ends_with(" logging_off " + said[0].substr(std::string("voxmerin: ").size()));
    })) << "the in-memory lines keep it";
    if (c.fallback_written) {
      EXPECT_NE(read_file(temp_logs / "startup.log").find(" logging_off logging to "), std::string::npos);
      EXPECT_NE(read_file(temp_logs / "voxmerin.jsonl").find("\"level\":\"warning\",\"event\":\"logging_off\""),
                std::string::npos);
    }
  }
}

TEST_F(StartupTest, ALogLostDuringTheRunIsSaidOnce) {
  auto d = make();
  ASSERT_TRUE(commit_startup_diagnostics(*d));
  bool broken = false;
  AppLogOptions options{&clock_, {}, {}};
  // The hook reads broken by reference, so setting it later breaks a log that is already open.
  // Failing open as well as write rules out a reopened file. Only the file name is compared, so
  // the temporary copy fails too, which is why the notice ends with "not written at all".
  options.faults.inject = [&](LogFileOp op, const fs::path& path) {
    return broken && path.filename() == "voxmerin.jsonl" && (op == LogFileOp::write || op == LogFileOp::open) ? EIO : 0;
  };
  auto log = open_app_log(d->app_log_folder(), d->app_log_fallback_folder(), {d->session_id(), "0.1.0"}, options);
  log_app_session_started(*d, log);
  (void)log_info_event(log, "fine", "x");
  EXPECT_EQ(stderr_, "") << "both logs are written where they belong";
  broken = true;
  (void)log_info_event(log, "lost", "x");
  (void)log_info_event(log, "still lost", "x");
  // The startup log now loses its folder as well, but the notice has already been given and no
  // second line may follow.
  fs::remove_all(primary_file().parent_path());
  write_file(primary_file().parent_path(), "no longer a folder");
  record_startup_line(*d, "startup.log lost too", "x");
  const auto said = lines_of(stderr_);
  ASSERT_EQ(said.size(), 1u) << stderr_;
  EXPECT_TRUE(said[0].starts_with("voxmerin: logging to " + primary_file().parent_path().string() +
                                  " is off: " + (primary_file().parent_path() / "voxmerin.jsonl").string() +
                                  ": Input/output error (os error 5); "))
      << said[0];
  EXPECT_TRUE(said[0].ends_with("; voxmerin.jsonl is not written at all")) << said[0];
}

}  // namespace
}  // namespace voxmerin
