/*
 * Brings the shared file helpers into the diagnostics tests' namespace and adds a way to set a
 * file's timestamp.
 */
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <voxmerin/testing/files.hpp>
#include <voxmerin/testing/folder_test.hpp>

namespace voxmerin::testing_support {

using voxmerin::FolderTest;
using voxmerin::testing::folder_entries;
using voxmerin::testing::lines_of;
using voxmerin::testing::read_file;
using voxmerin::testing::write_file;

// Sets the last-write time of a file to `ms` since 1970.
inline void set_mtime_ms(const std::filesystem::path& path, std::int64_t ms) {
  // Entry 0 is the access time and entry 1 the modification time. For 1'704'103'200'123 both get
  // 1'704'103'200 seconds and 123'000'000 nanoseconds.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace voxmerin::testing_support
