#pragma once

// Debug texts of records, for developers: a text value quoted with debug
// escaping (\" \\ \n \r \t \0, other control characters and the C1 controls
// as \u{hex}); everything else as its UTF-8 bytes.

#include <string>
#include <string_view>

namespace voxmerin {

void append_debug_string(std::string& out, std::string_view text);

inline std::string debug_string(std::string_view text) {
  std::string out;
  append_debug_string(out, text);
  return out;
}

}  // namespace voxmerin
