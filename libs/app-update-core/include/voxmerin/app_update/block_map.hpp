#pragma once

// The block map of an installer: a gzip-compressed JSON document that cuts
// the installer into consecutive chunks, each with its size and BLAKE2b-144
// checksum, and its strict reader.
//
//   {"version":"2","files":[{"name":"installer","offset":0,
//     "checksums":["<24 base64 characters>",...],"sizes":[65536,...]}]}
//
//   auto map = parse_block_map(compressed_bytes, installer_size);  // BlockMap or error text
//
// Limits: 16 MiB compressed (tested before inflating), 64 MiB inflated (never
// more than one byte beyond is produced), 100,000 chunks, names of 1 to 256
// bytes, installers of 1 byte to 2 GiB. The reader keeps at most what the
// validation can look at, so a hostile document costs memory bounded by the
// limits, not by its length.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/result.hpp"

namespace voxmerin::app_update {

inline constexpr std::uint64_t kCompressedBlockMapLimit = 16'777'216;
inline constexpr std::uint64_t kInflatedBlockMapLimit = 67'108'864;
inline constexpr std::uint64_t kBlockMapChunkLimit = 100'000;
inline constexpr std::size_t kBlockMapNameLimit = 256;
inline constexpr std::size_t kChunkChecksumBytes = 18;

using ChunkChecksum = std::array<unsigned char, kChunkChecksumBytes>;

// [start, end) of the installer's bytes.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length() const { return end - start; }
  bool operator==(const ByteRange&) const = default;
};
// The one constructor of chunk and copy ranges: start must be below end.
Result<ByteRange, std::string> make_byte_range(std::uint64_t start, std::uint64_t end);

struct BlockMapChunk {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  ChunkChecksum checksum{};
  bool operator==(const BlockMapChunk&) const = default;
};

struct BlockMapFile {
  std::string name;
  std::vector<BlockMapChunk> chunks;
  bool operator==(const BlockMapFile&) const = default;
};

struct BlockMap {
  std::vector<BlockMapFile> files;
  std::uint64_t total_size = 0;
  bool operator==(const BlockMap&) const = default;
};

Result<BlockMap, std::string> parse_block_map(std::string_view compressed, std::uint64_t expected_total);

// BLAKE2b with an 18-byte digest and no key, as the block map's checksums.
ChunkChecksum chunk_checksum(std::string_view bytes);

}  // namespace voxmerin::app_update
