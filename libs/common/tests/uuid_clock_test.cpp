/*
 * Checks random UUIDs and their text form, then the hand-driven clock that stands in for real
 * time. UUIDs are generated, printed and parsed back. The clock test runs as one sequence, each
 * step building on the time left by the one before.
 */
#include <gtest/gtest.h>

#include <set>

#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/uuid.hpp"

namespace voxmerin {
namespace {

TEST(Uuid, NewV4IsRandomVersion4InCanonicalText) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = Uuid::new_v4();
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(id->version(), 4);
    EXPECT_TRUE(id->is_rfc4122_variant());
    const std::string text = id->to_string();
    // Must stop the test on failure, because text[14] is read below.
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    // Eight digits, a hyphen, four digits and a hyphen put the version digit at index 14.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), *id);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ParsesHyphenatedFormOnly) {
  const auto upper = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  for (const char* bad : {"", "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                          "0f8fad5b-d9cb-469f-a165-70867728950e\n", "0f8fad5b-d9cb-469f-a165+70867728950e",
                          "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
    EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
  }
}

TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock clock;
  const SystemTime s0 = clock.now_system();
  const MonotonicTime m0 = clock.now_monotonic();
  EXPECT_EQ(unix_millis(s0), 1704067200000u);
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.now_system() - s0, std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.now_monotonic() - m0, std::chrono::milliseconds(1500));
  // Only the wall clock jumps; the monotonic one still shows the 1500 ms advanced earlier.
  clock.set_system(SystemTime{});
  EXPECT_EQ(unix_millis(clock.now_system()), 0u);
  EXPECT_EQ(clock.now_monotonic() - m0, std::chrono::milliseconds(1500));
  // A time before the epoch is clamped to 0.
  EXPECT_EQ(unix_millis(SystemTime(std::chrono::seconds(-5))), 0u);

  const Clock& real = system_clock();
  const MonotonicTime a = real.now_monotonic();
  // Two quick reads may be equal, so only going backward fails.
  EXPECT_LE(a, real.now_monotonic());
}

}  // namespace
}  // namespace voxmerin
