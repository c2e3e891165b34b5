#include <simdjson.h>

#include "scan.hpp"

namespace voxmerin::json::detail {

bool is_valid_utf8(std::string_view s) {
  // Short texts are mostly ASCII: spare them the call into the SIMD code.
  if (s.size() < 64) {
    unsigned char any = 0;
    for (const char c : s) any |= static_cast<unsigned char>(c);
    if (any < 0x80) return true;
  }
  return simdjson::validate_utf8(s.data(), s.size());
}

}  // namespace voxmerin::json::detail
