#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace voxmerin::testing {

// A fresh, empty folder of the test's own, made with mkdtemp under $TMPDIR (or
// /tmp), and removed with everything in it when the object goes. No two tests,
// checkouts or users ever share one.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "voxmerin-test") {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path root = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
    std::string pattern = (root / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed under " << root;
      return;
    }
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace voxmerin::testing
