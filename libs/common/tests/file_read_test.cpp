/*
 * Tests read_file_bytes and open_regular_file on whatever may stand at a path: files, links,
 * folders, FIFOs and a device. A table of cases covers what is read, what is refused and with
 * which error kind; a second test covers the size limit and the flags of the descriptor handed
 * out.
 */
#include "voxmerin/common/file_read.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <voxmerin/testing/files.hpp>
#include <voxmerin/testing/folder_test.hpp>

namespace voxmerin {
namespace {

namespace fs = std::filesystem;

class FileReadTest : public FolderTest {};

// Whatever stands in a file's place, the read answers at once; a FIFO
// without a writer would hold a plain open() for ever.
TEST_F(FileReadTest, AnythingButARegularFileIsRefusedWithoutWaiting) {
  testing::write_file(folder_ / "file", "bytes");
  ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(folder_ / "folder");
  fs::create_symlink(folder_ / "file", folder_ / "link-to-file");
  fs::create_symlink(folder_ / "fifo", folder_ / "link-to-fifo");
  // A case with neither bytes nor error stands for a missing file: the read succeeds and gives an
  // empty optional.
  struct Case {
    fs::path path;
    std::optional<std::string> bytes;  // when read
    std::optional<IoErrorKind> error;  // when refused
  } cases[] = {
      {folder_ / "file", "bytes", std::nullopt},
      {folder_ / "link-to-file", "bytes", std::nullopt},
      {folder_ / "missing", std::nullopt, std::nullopt},
      {folder_ / "fifo", std::nullopt, IoErrorKind::InvalidInput},
      {folder_ / "link-to-fifo", std::nullopt, IoErrorKind::InvalidInput},
      {"/dev/zero", std::nullopt, IoErrorKind::InvalidInput},  // a read that never ends
      {folder_ / "folder", std::nullopt, IoErrorKind::IsADirectory},
      {folder_ / "file" / "below", std::nullopt, IoErrorKind::NotADirectory},
  };
  for (const Case& c : cases) {
    auto read = read_file_bytes(c.path);
    if (c.error) {
      ASSERT_FALSE(read.ok()) << c.path;
      EXPECT_EQ(read.error().kind, *c.error) << c.path;
      // Several causes could share this kind, so the text is checked too.
      if (c.error == IoErrorKind::InvalidInput) {
        EXPECT_EQ(read.error().display(), kNotARegularFile);
      }
    } else {
      ASSERT_TRUE(read.ok()) << c.path << ": " << read.error().display();
      // Compares two optionals, so a missing file matches only when both are empty.
      EXPECT_EQ(*read, c.bytes) << c.path;
    }
  }
}

TEST_F(FileReadTest, TheLimitAndTheOpenedFileBlockAsUsual) {
  testing::write_file(folder_ / "file", std::string(70000, 'x'));
  // The limit is inclusive: 70000 bytes pass a limit of 70000 and fail one of 69999.
  auto whole = read_file_bytes(folder_ / "file", 70000);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ((*whole)->size(), 70000u);
  auto over = read_file_bytes(folder_ / "file", 69999);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, IoErrorKind::FileTooLarge);
  EXPECT_EQ(over.error().message, "file is larger than 69999 bytes");

  auto fd = open_regular_file(folder_ / "file");
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << "handed on as a plain descriptor";
  // Close-on-exec keeps the descriptor from passing to programs this process starts.
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace voxmerin
