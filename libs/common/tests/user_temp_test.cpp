/*
 * Exercises the per-user temporary folder against a real file system: creation, reuse, each
 * refusal and the choice of base through TMPDIR. The fixture works out the expected path from the
 * effective user id but does not create it, so each test decides what stands there before the
 * call. Refusals are told apart by a part of the error text.
 */
#include "voxmerin/common/user_temp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <voxmerin/testing/folder_test.hpp>

namespace voxmerin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class UserTempTest : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    base_ = folder_;
    ours_ = base_ / ("voxmerin-" + std::to_string(::geteuid()));
  }
  fs::path base_, ours_;
};

TEST_F(UserTempTest, CreatesPrivateFolderAndAcceptsItAgain) {
  // With the mask cleared, the 0700 checked below cannot be owed to the process's umask. The old
  // mask is put back before any assertion can leave the test.
  const mode_t old_umask = ::umask(0);
  auto folder = ensure_user_temp_folder(base_);
  ::umask(old_umask);
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(*folder, ours_);
  struct stat st {};
  ASSERT_EQ(::lstat(ours_.c_str(), &st), 0);
  // The mask drops the file-type bits but keeps setuid, setgid and sticky, so those must be clear
  // as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(ensure_user_temp_folder(base_).ok());
}

TEST_F(UserTempTest, RefusesOpenModeSymlinkAndFile) {
  fs::create_directory(ours_);
  ::chmod(ours_.c_str(), 0750);
  auto open = ensure_user_temp_folder(base_);
  ASSERT_FALSE(open.ok());
  EXPECT_THAT(open.error(), HasSubstr("group or others have access (mode 0750)"));
  fs::remove(ours_);

  fs::create_directory(base_ / "elsewhere");
  ::chmod((base_ / "elsewhere").c_str(), 0700);
  // The target is a directory with mode 0700, so the link itself is what gets refused.
  fs::create_directory_symlink(base_ / "elsewhere", ours_);
  auto link = ensure_user_temp_folder(base_);
  ASSERT_FALSE(link.ok());
  EXPECT_THAT(link.error(), HasSubstr("is a symbolic link"));
  // Removes the link, not its target, and frees the name for the plain file.
  fs::remove(ours_);

  {
    FILE* f = std::fopen(ours_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  auto file = ensure_user_temp_folder(base_);
  ASSERT_FALSE(file.ok());
  EXPECT_THAT(file.error(), HasSubstr("is not a folder"));
}

TEST_F(UserTempTest, RefusesFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  fs::create_directory(ours_);
  ::chmod(ours_.c_str(), 0700);
  ASSERT_EQ(::chown(ours_.c_str(), 65534, 65534), 0);
  auto result = ensure_user_temp_folder(base_);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), HasSubstr("belongs to user 65534"));
}

TEST_F(UserTempTest, UsesTmpdirWhenAbsolute) {
  const char* saved = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv; afterwards saved is only tested
  // for null.
  const std::string restore = saved ? saved : "";
  ::setenv("TMPDIR", base_.c_str(), 1);
  auto folder = user_temp_folder();
  if (saved)
    ::setenv("TMPDIR", restore.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(*folder, ours_);
}

}  // namespace
}  // namespace voxmerin
