#pragma once

// Counters that stop at their largest value instead of wrapping (revisions,
// generations, ids).

#include <cstdint>
#include <limits>

namespace voxmerin {

// +1, staying at 2^64 - 1.
constexpr std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

}  // namespace voxmerin
