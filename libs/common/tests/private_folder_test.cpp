/*
 * Tests that create_private_folders makes each missing folder on a path with mode 0700, leaves
 * existing ones alone and reports failures as errno values.
 */
#include "voxmerin/common/private_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <voxmerin/testing/folder_test.hpp>

namespace voxmerin {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // Keeps the permission bits and drops the file type; 0 means that stat failed.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class PrivateFolderTest : public FolderTest {};

TEST_F(PrivateFolderTest, NewFoldersAre0700AndExistingOnesStayAsTheyAre) {
  fs::create_directories(folder_ / "share");
  fs::permissions(folder_ / "share", static_cast<fs::perms>(0755));
  // Under this umask a plain mkdir with 0777 gives 0755, so 0700 must come from the function
  // itself.
  const mode_t old_umask = ::umask(0022);
  auto made = create_private_folders(folder_ / "share" / "ru.voxmerin.desktop" / "logs");
  ::umask(old_umask);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(mode_of(folder_ / "share"), 0755u);
  EXPECT_EQ(mode_of(folder_ / "share" / "ru.voxmerin.desktop"), 0700u);
  EXPECT_EQ(mode_of(folder_ / "share" / "ru.voxmerin.desktop" / "logs"), 0700u);
  EXPECT_TRUE(create_private_folders(folder_ / "share" / "ru.voxmerin.desktop").ok());

  std::ofstream(folder_ / "file") << "x";
  // A regular file stands where a folder is needed.
  auto blocked = create_private_folders(folder_ / "file" / "below");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), ENOTDIR);
  EXPECT_FALSE(create_private_folders("").ok());
}

}  // namespace
}  // namespace voxmerin
