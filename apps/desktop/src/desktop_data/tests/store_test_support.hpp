/*
 * Connects a store to parts a test can inspect: io() gives it the protector, the fake clock and a
 * log sink, options() adds a sink for standard error, and load() opens the store with them. Tests
 * then compare the store's memory with file_on_disk(), which parses the file with the same
 * protector. SetUp sets path_, so a fixture that overrides it calls the base version first.
 */
#pragma once

// A fresh folder per test, a fake protector and clock in UTC, and file helpers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <voxmerin/testing/files.hpp>
#include <voxmerin/testing/folder_test.hpp>
#include "voxmerin/desktop_data/store.hpp"

namespace voxmerin::desktop_data_test {

using testing::folder_entries;
using testing::read_file;
using testing::write_file;

// 2024-01-31T10:00:00Z
inline SystemTime test_time() { return SystemTime(std::chrono::seconds(1706695200)); }

// The sinks capture this fixture and the clock is passed by address, so a store must not be used
// after its fixture is gone.
class StoreTest : public FolderTest {
 protected:
  // The time zone is fixed because the local day matters: in a zone 14 hours ahead, test_time()
  // would already fall on 1 February.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    FolderTest::SetUp();
    path_ = folder_ / "desktop-data.json";
  }

  DesktopDataIo io() {
    DesktopDataIo io;
    io.protector = protector_;
    io.clock = &clock_;
    io.log = [this](const DesktopDataLogEvent& e) { log_.push_back(e); };
    return io;
  }

  DesktopDataLoadOptions options() {
    DesktopDataLoadOptions o;
    o.io = io();
    o.standard_error = [this](std::string_view line) { stderr_ += line; };
    return o;
  }

  // Loads the store from folder_; fails the test when the load fails.
  std::shared_ptr<DesktopDataStore> load() {
    auto loaded = desktop_data_store_load(folder_, options());
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().message);
    return loaded.ok() ? loaded->store : nullptr;
  }

  // A file that does not parse is recorded as a failure and gives an empty document.
  DesktopDataFile file_on_disk() {
    auto parsed = parse_desktop_data_file(read_file(path_), *protector_);
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? parsed->file : DesktopDataFile{};
  }

  std::shared_ptr<FakeUserDataProtector> protector_ = std::make_shared<FakeUserDataProtector>();
  FakeClock clock_{test_time(), MonotonicTime{}};
  std::vector<DesktopDataLogEvent> log_;
  std::string stderr_;
  std::filesystem::path path_;
};

// The same with a store loaded from the (empty) folder.
class LoadedStoreTest : public StoreTest {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so tests can use store_ unchecked.
  void SetUp() override {
    StoreTest::SetUp();
    store_ = load();
    ASSERT_TRUE(store_);
  }
  DesktopDataFile memory() {
    return store_->read([](const DesktopDataFile& f) { return f; });
  }

  std::shared_ptr<DesktopDataStore> store_;
};

}  // namespace voxmerin::desktop_data_test
