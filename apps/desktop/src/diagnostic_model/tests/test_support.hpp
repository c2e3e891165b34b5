#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "voxmerin/json/json.hpp"

namespace voxmerin::testing {

// The parsed value of a JSON text the test writes (null when it does not parse).
inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value{};
}

}  // namespace voxmerin::testing
