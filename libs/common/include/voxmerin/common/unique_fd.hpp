#pragma once

// An owned file descriptor and the two I/O loops every pipe user needs.

#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"

namespace voxmerin {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying interrupted and short writes. The error text
// names the errno ("Broken pipe", ...).
Result<void, std::string> write_all(int fd, std::string_view data);

// Reads until end of file, retrying interrupted reads.
Result<std::string, std::string> read_to_end(int fd);

}  // namespace voxmerin
