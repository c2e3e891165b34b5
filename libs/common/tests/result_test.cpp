#include "voxmerin/common/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "voxmerin/common/version_info.hpp"

namespace voxmerin {
namespace {

Result<int, std::string> half(int x) {
  if (x % 2 != 0) return Err(std::string("odd"));
  return x / 2;
}

Result<void, std::string> check(bool good) {
  if (!good) return Err(std::string("bad"));
  return Ok{};
}

TEST(Result, CarriesValueOrError) {
  auto a = half(4);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 2);
  auto b = half(3);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "odd");
  EXPECT_EQ(b.value_or(-1), -1);
  EXPECT_TRUE(check(true).ok());
  EXPECT_EQ(check(false).error(), "bad");
}

TEST(Result, SameValueAndErrorTypeStayDistinct) {
  Result<std::string, std::string> ok_text = std::string("value");
  Result<std::string, std::string> err_text = Err(std::string("error"));
  EXPECT_TRUE(ok_text.ok());
  EXPECT_FALSE(err_text.ok());
  EXPECT_EQ(err_text.error(), "error");
}

TEST(Result, MovesOnlyTypes) {
  Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(7);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

// VOXMERIN_TRY passes a failure on (moving a move-only error out of a named
// Result or a temporary) and lets a success through to the next line.
Result<int, std::unique_ptr<std::string>> quarter(int x) {
  auto fail_if_odd = [](int v) -> Result<int, std::unique_ptr<std::string>> {
    if (v % 2 != 0) return Err(std::make_unique<std::string>("odd " + std::to_string(v)));
    return v / 2;
  };
  auto first = fail_if_odd(x);
  VOXMERIN_TRY(first);
  VOXMERIN_TRY(fail_if_odd(*first));
  return *first / 2;
}

TEST(Result, TryPassesTheErrorOn) {
  EXPECT_EQ(*quarter(8), 2);
  auto odd = quarter(3);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(*odd.error(), "odd 3");
  auto odd_half = quarter(6);
  ASSERT_FALSE(odd_half.ok());
  EXPECT_EQ(*odd_half.error(), "odd 3");
}

TEST(Version, MatchesProject) { EXPECT_FALSE(build_version().empty()); }

}  // namespace
}  // namespace voxmerin
