#pragma once

#include <string_view>
#include <vector>

namespace voxmerin::app_update {

// The pieces of `text` between the separators; n separators give n + 1
// pieces (empty ones included).
inline std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

}  // namespace voxmerin::app_update
