// UTF-8 validation with the decoder's messages:
//   "invalid utf-8 sequence of {n} bytes from index {i}" for a bad sequence,
//   "incomplete utf-8 byte sequence from index {i}" for one cut off at the end,
// where i is the index of the sequence's first byte and n counts the bytes
// that were read before the sequence proved invalid (1 to 3).

#include <cstdint>

#include <fmt/format.h>

#include "voxmerin/model_runner_protocol/protocol.hpp"

namespace voxmerin {

namespace {

int sequence_width(std::uint8_t first) {
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

// Where bytes stop being UTF-8: the valid prefix, then the length of the bad
// sequence (1 to 3), or 0 when the bytes end inside a sequence.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The allowed range of the second byte after a given first byte.
bool second_byte_ok(std::uint8_t first, std::uint8_t second) {
  switch (first) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const int width = sequence_width(first);
    if (width == 0) return Utf8Fault{i, 1};
    for (int k = 1; k < width; ++k) {
      if (i + k >= size) return Utf8Fault{i, 0};
      const std::uint8_t b = bytes[i + k];
      const bool ok = k == 1 ? second_byte_ok(first, b) : is_continuation(b);
      if (!ok) return Utf8Fault{i, static_cast<std::size_t>(k)};
    }
    i += static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> utf8_error_message(std::string_view text) {
  auto fault = first_utf8_fault(text);
  if (!fault) return std::nullopt;
  if (fault->error_len == 0) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault->valid_up_to);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->error_len, fault->valid_up_to);
}

}  // namespace voxmerin
