#pragma once

#include <cstddef>

namespace voxmerin {

// A half-open range of byte offsets into UTF-8 text, on character boundaries.
struct TextRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const TextRange&) const = default;
};

}  // namespace voxmerin
