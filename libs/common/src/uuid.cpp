/*
 * Makes, reads and prints UUIDs held as 16 raw bytes. A new id takes its bytes from the kernel
 * through fill_random_bytes and then has its version and variant bits set. parse and to_string
 * convert between the bytes and the 36-character dashed form, so printed text parses back to the
 * same id.
 */
#include "voxmerin/common/uuid.hpp"
#include "voxmerin/common/result.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace voxmerin {

Result<void, std::string> fill_random_bytes(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // getrandom may return fewer bytes than asked for, so each round goes on from done.
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::string("getrandom failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok{};
}

Result<Uuid, std::string> Uuid::new_v4() {
  Uuid id;
  auto filled = fill_random_bytes(id.bytes.data(), id.bytes.size());
  VOXMERIN_TRY(filled);
  // The upper four bits become the version: a random 0xAB turns into 0x0B, then 0x4B.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid id;
  std::size_t byte = 0;
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      // For "4b", high is 4 and v is 11, giving 0x4B.
      id.bytes[byte++] = static_cast<std::uint8_t>((high << 4) | v);
      high = -1;
    }
  }
  return id;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace voxmerin
