#pragma once

#include <voxmerin/testing/temp_folder.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace voxmerin {

// A fixture that gives each test a fresh, empty folder of its own and
// removes it afterwards.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<testing::TempFolder>();
    folder_ = temp_->path();
  }
  void TearDown() override { temp_.reset(); }

  std::unique_ptr<testing::TempFolder> temp_;
  std::filesystem::path folder_;
};

}  // namespace voxmerin
