/*
 * Checks the installation id kept in a small file: it is created on first use, read back unchanged
 * later, and refused if its text is not exactly in the expected form. The tests also look at the
 * folder's contents, since writing goes through temporary files that must not pile up.
 */
#include "voxmerin/diagnostics/monitoring_identity.hpp"

#include <gtest/gtest.h>

#include "test_folder.hpp"
#include "voxmerin/common/uuid.hpp"

namespace voxmerin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

using IdentityTest = FolderTest;

TEST_F(IdentityTest, CreatedOnceInAMissingFolderChainThenReadBack) {
  const fs::path folder = folder_ / "a" / "b" / "ru.voxmerin.desktop";
  auto first = load_or_create_monitoring_identity(folder);
  ASSERT_TRUE(first);
  const auto uuid = Uuid::parse(*first);
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->version(), 4);
  EXPECT_EQ(read_file(folder / "sentry-installation-id"), *first);
  auto second = load_or_create_monitoring_identity(folder);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // The listing also proves that no temporary file is left over.
  EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"sentry-installation-id"}));
}

TEST_F(IdentityTest, StaleTemporaryFilesOfTheWriterAreRemoved) {
  const std::string stale = "sentry-installation-id.0f8e1c52-6a4b-4c1e-9d3f-2b7a5e8c9d10.tmp";
  write_file(folder_ / stale, "0f8e1c52-6a4b-4c1e-9d3f-2b7a5e8c9d10");
  // Only names with a UUID in the middle belong to the writer, so this similar one must survive.
  write_file(folder_ / "sentry-installation-id.other.tmp", "kept");
  ASSERT_TRUE(load_or_create_monitoring_identity(folder_));
  EXPECT_EQ(folder_entries(folder_),
            (std::vector<std::string>{"sentry-installation-id", "sentry-installation-id.other.tmp"}));
}

TEST_F(IdentityTest, AnythingButTheCanonicalVersion4TextIsRejected) {
  const std::string good = "0f8e1c52-6a4b-4c1e-9d3f-2b7a5e8c9d10";
  // In order: upper case, a trailing newline, braces, no hyphens, version 1, a wrong variant digit
  // (c) and an empty file. Each gives an error instead of a new identity.
  for (const std::string& content :
       {std::string("0F8E1C52-6A4B-4C1E-9D3F-2B7A5E8C9D10"), good + "\n", "{" + good + "}",
        std::string("0f8e1c526a4b4c1e9d3f2b7a5e8c9d10"), std::string("0f8e1c52-6a4b-1c1e-9d3f-2b7a5e8c9d10"),
        std::string("0f8e1c52-6a4b-4c1e-cd3f-2b7a5e8c9d10"), std::string()}) {
    write_file(folder_ / "sentry-installation-id", content);
    auto r = load_or_create_monitoring_identity(folder_);
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().message, "invalid monitoring identity");
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  }
  write_file(folder_ / "sentry-installation-id", good);
  EXPECT_EQ(load_or_create_monitoring_identity(folder_).value_or(""), good);
}

TEST_F(IdentityTest, AFailedWriteLeavesNoFileBehind) {
  LogFileFaults faults;
  // Only the write step fails, as if the disk were full; the other steps really run and have to be
  // cleaned up after.
  faults.inject = [](LogFileOp op, const fs::path&) { return op == LogFileOp::write ? ENOSPC : 0; };
  auto r = load_or_create_monitoring_identity(folder_, faults);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::StorageFull);
  EXPECT_TRUE(folder_entries(folder_).empty());
  // The next start creates the identity as if nothing had happened.
  EXPECT_TRUE(load_or_create_monitoring_identity(folder_));
}

}  // namespace
}  // namespace voxmerin
