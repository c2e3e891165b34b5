/*
 * Turns bytes into padded base64 and back. The decoder is strict: it accepts just the spelling
 * that encode_base64 gives for the same bytes, so wrong lengths, misplaced padding, foreign
 * characters and leftover bits that are not zero are errors. Its lookup table is derived from the
 * encoder's alphabet at compile time.
 */
#include "voxmerin/common/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace voxmerin {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  // -1 marks a byte outside the alphabet; 0 cannot, as it is the value of 'A'.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kTable = make_table();

}  // namespace

Result<std::string, std::string> decode_strict_base64(std::string_view text) {
  if (text.size() % 4 != 0) return Err(fmt::format("invalid base64 length {}", text.size()));
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  // At most two '=' are cut off here; one further forward meets the padding error in the loop.
  const std::size_t data_end = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') return Err(std::string("invalid base64 padding"));
    const int v = kTable[c];
    if (v < 0) return Err(fmt::format("invalid base64 character 0x{:02x} at offset {}", c, i));
    // For "TQ==", T is 19 and Q is 16, so acc is 1232 with 12 bits; shifting by 4 gives 77, 'M',
    // and the 4 bits left are zero. Bits already taken drop off the top of the unsigned acc
    // without harm.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // What is left are the unused low bits of the last character (2 or 4 of
  // them with padding, none without).
  if (bits > 0 && (acc & ((1u << bits) - 1u)) != 0) return Err(std::string("non-zero trailing bits in base64"));
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // A missing second byte counts as zero, which gives the zero trailing bits that the decoder
    // demands.
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace voxmerin
