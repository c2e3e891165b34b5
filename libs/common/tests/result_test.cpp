#include "voxmerin/common/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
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

// As an expression VOXMERIN_TRY yields the value of a temporary Result
// (a move-only one too), and a failure still leaves the function with the
// error, converted to the caller's error type.
Result<std::unique_ptr<int>, std::string> boxed(int x) {
  if (x < 0) return Err(std::string("negative"));
  return std::make_unique<int>(x);
}

Result<int, std::string> unbox_twice(int x) {
  std::unique_ptr<int> first = VOXMERIN_TRY(boxed(x));
  const int second = *VOXMERIN_TRY(boxed(*first - 10));
  VOXMERIN_TRY(Result<void, std::string>());  // a void Result yields nothing
  return *first + second;
}

using Named = Result<std::string, std::unique_ptr<std::string>>;

Named named_keeps_value(Named r) {
  VOXMERIN_TRY(r);  // a named Result is only checked
  return *r + "!";
}

TEST(Result, TryYieldsTheValue) {
  struct Case {
    int input;
    std::optional<int> value;
    std::string error;
  };
  const Case cases[] = {
      {12, 14, ""},
      {-1, std::nullopt, "negative"},  // the first TRY fails
      {4, std::nullopt, "negative"},   // the second TRY fails after the first yielded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = unbox_twice(c.input);
    ASSERT_EQ(r.ok(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(*r, *c.value);
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(*named_keeps_value(std::string("kept")), "kept!");
  auto failed = named_keeps_value(Err(std::make_unique<std::string>("moved")));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(*failed.error(), "moved");
}

TEST(Version, MatchesProject) { EXPECT_FALSE(build_version().empty()); }

}  // namespace
}  // namespace voxmerin
