#pragma once

// The compact and pretty written forms of a record, for tests that compare
// them with expected text. A write failure fails the test and gives "".

#include <gtest/gtest.h>

#include <string>

#include "voxmerin/json/json.hpp"

namespace voxmerin::testing {

template <class T>
std::string compact(const T& v) {
  auto r = json::to_compact(v);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

template <class T>
std::string pretty(const T& v) {
  auto r = json::to_pretty(v);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

}  // namespace voxmerin::testing
