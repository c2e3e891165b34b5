#include <gtest/gtest.h>

#include "voxmerin/platform/injected_input.hpp"

namespace voxmerin::platform {
namespace {

TEST(InjectedInput, MarksEventsDuringAnInjectionAndShortlyAfter) {
  const auto long_ago = std::chrono::steady_clock::now() - std::chrono::hours(1);
  {
    InjectedInputScope outer;
    EXPECT_TRUE(is_injected_input(long_ago));
    {
      InjectedInputScope nested;
    }
    EXPECT_EQ(injected_input_marker(long_ago), kInjectedInputMarker);
  }
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_TRUE(is_injected_input(ended));
  EXPECT_FALSE(is_injected_input(ended + kInjectedInputGrace + std::chrono::milliseconds(1)));
  EXPECT_EQ(injected_input_marker(ended + std::chrono::seconds(10)), 0u);
  EXPECT_EQ(kInjectedInputMarker, 0x56584B59u);
}

}  // namespace
}  // namespace voxmerin::platform
