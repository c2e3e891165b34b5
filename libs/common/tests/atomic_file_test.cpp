/*
 * Tests write_file_atomically and remove_stale_atomic_temp_files against a real folder. The
 * fixture points target_ at one file in a fresh folder, and most tests end by listing that folder,
 * since a temporary file left behind would show up there. Failures come both from a hook that
 * pretends a chosen step failed and from real file system obstacles. The last tests check that the
 * cleaner removes what dead writers left, but not a file whose writer still holds it.
 */
#include "voxmerin/common/atomic_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "voxmerin/common/locked_temp_file.hpp"

#include <voxmerin/testing/files.hpp>
#include <voxmerin/testing/folder_test.hpp>

namespace voxmerin {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

class AtomicFileTest : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    target_ = folder_ / "desktop-data.json";
  }

  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path target_;
};

TEST_F(AtomicFileTest, CreatesAndReplacesWithTheGivenMode) {
  ASSERT_TRUE(write_file_atomically(target_, "first").ok());
  EXPECT_EQ(read_file(target_), "first");
  // Without options the file is readable and writable by its owner only, 0600.
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A umask of 077 would cut a mode given at creation from 0644 to 0600. Seeing 0644 below shows
  // that the requested mode wins over the umask. The old umask is put back before the first
  // assertion that can leave the test, because it belongs to the whole process.
  const mode_t old_umask = ::umask(077);
  AtomicWriteOptions options;
  options.mode = 0644;
  auto written = write_file_atomically(target_, std::string(100000, 'x'), options);
  ::umask(old_umask);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(read_file(target_), std::string(100000, 'x'));
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::mask, static_cast<fs::perms>(0644));
  EXPECT_THAT(folder_names(), ::testing::ElementsAre("desktop-data.json"));
}

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// AtomicWriteStep and not in the unnamed one.
void PrintTo(AtomicWriteStep step, std::ostream* os) { *os << atomic_write_step_name(step); }

namespace {

class AtomicFileFailure : public AtomicFileTest, public ::testing::WithParamInterface<AtomicWriteStep> {};

TEST_P(AtomicFileFailure, InjectedFailureKeepsOldFileAndLeavesNoTempFile) {
  const AtomicWriteStep failing = GetParam();
  ASSERT_TRUE(write_file_atomically(target_, "old contents").ok());

  std::vector<AtomicWriteStep> asked;
  AtomicWriteOptions options;
  // The hook is asked at each step and answers with an errno value; 0 lets the step go ahead.
  // ENOSPC for the chosen step must come back unchanged in os_error.
  options.inject_failure = [&](AtomicWriteStep step) {
    asked.push_back(step);
    return step == failing ? ENOSPC : 0;
  };
  auto result = write_file_atomically(target_, "new contents", options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().step, failing);
  EXPECT_EQ(result.error().os_error, ENOSPC);
  EXPECT_THAT(result.error().message,
              ::testing::StartsWith("failed to " + std::string(atomic_write_step_name(failing)) + " for " +
                                    target_.string() + ": "));
  // Nothing is asked after the failing step, so the write stops there.
  EXPECT_EQ(asked.back(), failing);

  // A failure of the folder sync comes after the rename: the new contents
  // are in place. Every earlier failure keeps the old file untouched.
  EXPECT_EQ(read_file(target_), failing == AtomicWriteStep::sync_folder ? "new contents" : "old contents");
  EXPECT_THAT(folder_names(), ::testing::ElementsAre("desktop-data.json"));
}

// The generator turns the step's name into the test's name, so the names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EachStep, AtomicFileFailure,
                         ::testing::Values(AtomicWriteStep::create_temp, AtomicWriteStep::set_mode,
                                           AtomicWriteStep::write, AtomicWriteStep::sync_file, AtomicWriteStep::close,
                                           AtomicWriteStep::rename, AtomicWriteStep::sync_folder),
                         [](const auto& info) { return std::string(atomic_write_step_name(info.param)); });

TEST_F(AtomicFileTest, RealFailureInMissingFolder) {
  auto result = write_file_atomically(folder_ / "missing" / "file.json", "x");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().step, AtomicWriteStep::create_temp);
  EXPECT_EQ(result.error().os_error, ENOENT);
}

TEST_F(AtomicFileTest, RealRenameFailureOverAFolderRemovesTheTempFile) {
  // A file cannot be renamed over a folder. By then the temporary file has been created, so this
  // also covers its removal; the folder itself remains under the target's name.
  fs::create_directories(target_ / "child");
  auto result = write_file_atomically(target_, "x");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().step, AtomicWriteStep::rename);
  EXPECT_THAT(folder_names(), ::testing::ElementsAre("desktop-data.json"));
}

// Temporary files of writers that died are removed; nothing else is.
TEST_F(AtomicFileTest, StaleTempFilesGoAndNothingElse) {
  // The pattern is a dot, the target's name, ".tmp-", two numbers and twelve lower-case hex
  // digits. Nobody holds this file, so it is the only one that counts as stale.
  const std::string stale = ".desktop-data.json.tmp-123.4.0123456789ab";
  std::ofstream(folder_ / stale) << R"({"apiKey":"secret"})";
  // Same name pattern, but live keeps the file locked, which marks its writer as still running.
  auto live = create_locked_temp_file(folder_ / ".desktop-data.json.tmp-124.5.0123456789ab", 0600);
  ASSERT_TRUE(live.ok()) << live.error();
  fs::create_directories(folder_ / "outside");
  std::ofstream(folder_ / "outside" / "victim") << "keep";
  // The link, the folder and the FIFO below carry matching names but are not regular files, so the
  // cleaner must leave them, and must not follow the link to the victim.
  fs::create_symlink(folder_ / "outside" / "victim", folder_ / ".desktop-data.json.tmp-125.6.0123456789ab");
  fs::create_directories(folder_ / ".desktop-data.json.tmp-126.7.0123456789ab");
  ASSERT_EQ(::mkfifo((folder_ / ".desktop-data.json.tmp-127.8.0123456789ab").c_str(), 0600), 0);
  // Apart from the target itself, these names each miss the pattern in one way: no numbers,
  // upper-case hex, thirteen digits, another target, no leading dot.
  const std::vector<std::string> other_names = {"desktop-data.json",
                                                ".desktop-data.json.tmp-x",
                                                ".desktop-data.json.tmp-1.2.0123456789AB",
                                                ".desktop-data.json.tmp-1.2.0123456789abc",
                                                ".other.json.tmp-1.2.0123456789ab",
                                                "desktop-data.json.tmp-1.2.0123456789ab"};
  for (const auto& name : other_names) std::ofstream(folder_ / name) << "keep";

  EXPECT_EQ(remove_stale_atomic_temp_files(target_), 1u);
  EXPECT_FALSE(fs::exists(folder_ / stale));
  // The five are the locked file, the folder "outside", the link, the matching folder and the
  // FIFO.
  EXPECT_EQ(folder_names().size(), 5u + other_names.size());
  EXPECT_EQ(read_file(folder_ / "outside" / "victim"), "keep");

  // Once its writer lets go, the held one is stale too.
  live->reset();
  // Letting go of the lock leaves the file on disk, so this call finds one to remove and the next
  // finds none.
  EXPECT_EQ(remove_stale_atomic_temp_files(target_), 1u);
  EXPECT_EQ(remove_stale_atomic_temp_files(target_), 0u);
}

// A cleaner running all the time never takes a file from a live writer.
TEST_F(AtomicFileTest, CleaningNeverDisturbsALiveWriter) {
  std::atomic<bool> done{false};
  std::thread cleaner([&] {
    while (!done) remove_stale_atomic_temp_files(target_);
  });
  int failures = 0;
  // Each round makes a new temporary file for the cleaner to race with. Failures are counted
  // rather than asserted, so the loop reaches the join below; destroying a joinable std::thread
  // would end the process.
  for (int i = 0; i < 300; ++i) failures += write_file_atomically(target_, std::to_string(i)).ok() ? 0 : 1;
  done = true;
  cleaner.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(read_file(target_), "299");
  EXPECT_THAT(folder_names(), ::testing::ElementsAre("desktop-data.json"));
}

}  // namespace
}  // namespace voxmerin
