/*
 * Turns a compressed block map into chunks that tile the installer from byte 0 to its expected
 * size, or into an error text. The data passes through three stages: bounded inflation, a
 * streaming JSON reader that counts everything but stores only a budgeted part, and a validation
 * that walks the files in order with one running position. The reader checks shape and types,
 * while limits, order and checksums are left to the validation. The counts kept beside the stored
 * lists connect the two, since they show when values were dropped.
 */
#include "voxmerin/app_update/block_map.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <unordered_set>

#include "voxmerin/app_update/manifests.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/common/base64.hpp"

namespace voxmerin::app_update {
namespace {

// ---- gzip ----

Result<std::string, std::string> inflate_gzip(std::string_view compressed, std::size_t limit) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper only; a zlib or raw deflate
  // stream ends in an error.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Err(std::string("cannot initialise the gzip decoder"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  // The cast loses nothing, because parse_block_map has already refused input above 16 MiB.
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  std::string error;
  for (;;) {
    // The last round gets only the room that is left. With the caller's limit of 67,108,865 bytes,
    // 1024 full rounds of 65,536 leave a round of 1 byte, and then the chunk is 0.
    const std::size_t chunk = std::min<std::size_t>(65'536, limit - out.size());
    if (chunk == 0) break;  // one byte past the limit is out: the caller refuses it
    const std::size_t before = out.size();
    out.resize(before + chunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = static_cast<uInt>(chunk);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Cuts off the part of the chunk that inflate did not fill, so the size of out is the number
    // of bytes produced.
    out.resize(before + (chunk - zs.avail_out));
    if (rc == Z_STREAM_END) break;
    // Used-up input is no error yet. If the stream is unfinished, the next call makes no progress
    // and returns Z_BUF_ERROR, which is how truncated and empty input is recognised.
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      error = "unexpected end of compressed data";
    } else {
      error = zs.msg != nullptr ? zs.msg : zError(rc);
    }
    break;
  }
  // Each break out of the loop leads here, so the decoder's state is released after errors too.
  inflateEnd(&zs);
  if (!error.empty()) return Err(std::move(error));
  return out;
}

// ---- the raw document ----

// What the validation may look at: list lengths always; the values of the
// first 100,000 sizes and checksums of the whole document; the first 100,001
// files; the first 257 bytes of a name. The validation walks the files in
// order and fails at the latest where the running chunk count passes
// 100,000, so it never needs more.
struct RawFile {
  std::string name;
  std::uint64_t offset = 0;
  // Goes on counting after the budget is spent, so a count above the list's size means that values
  // were dropped.
  std::uint64_t checksum_count = 0;
  std::vector<std::string> checksums;
  std::uint64_t size_count = 0;
  std::vector<std::uint64_t> sizes;
};

struct RawBlockMap {
  std::string version;
  std::uint64_t file_count = 0;
  std::vector<RawFile> files;
};

// One budget serves the whole document, not each file: if the first file stores 60,000 sizes,
// 40,000 remain for all later ones. Sizes and checksums count down separately because either list
// may come first in a file.
struct Budget {
  std::uint64_t sizes = kBlockMapChunkLimit;
  std::uint64_t checksums = kBlockMapChunkLimit;
  // A valid file has at least one chunk, so the file numbered 100,001 fails the validation at the
  // latest, and none after it is needed.
  std::uint64_t files = kBlockMapChunkLimit + 1;
};

using Step = json::TextReader::Step;

// Object members by key index; unknown keys fail, repeated keys fail, then
// the first missing key (in `keys` order) fails.
template <std::size_t N, class ReadMember>
bool read_object(json::TextReader& r, std::string_view record, const std::array<std::string_view, N>& keys,
                 ReadMember&& read_member) {
  if (r.peek() != '{') return r.fail_invalid_type(fmt::format("struct {}", record));
  if (!r.open()) return false;
  std::array<bool, N> seen{};
  bool first = true;
  for (;;) {
    std::string_view key;
    const Step step = r.next_key(first, key);
    if (step == Step::Error) return false;
    if (step == Step::End) break;
    std::size_t index = 0;
    while (index < N && keys[index] != key) ++index;
    if (index == N) return r.fail_after(JsonKind::Data, json::unknown_field_text(key, keys));
    if (seen[index]) return r.fail_after(JsonKind::Data, json::duplicate_field_text(key));
    seen[index] = true;
    // read_member must consume the member's value and, when it returns false, leave the error in
    // the reader, from where read_raw_block_map takes it.
    if (!r.expect_colon() || !read_member(index)) return false;
  }
  r.close();
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i]) return r.fail_after(JsonKind::Data, json::missing_field_text(keys[i]));
  }
  return true;
}

// Calls read_element once per element, which must consume it. An empty array succeeds here;
// parse_block_map refuses it through the counts.
template <class ReadElement>
bool read_array(json::TextReader& r, ReadElement&& read_element) {
  if (r.peek() != '[') return r.fail_invalid_type("a sequence");
  if (!r.open()) return false;
  bool first = true;
  for (;;) {
    const Step step = r.next_element(first);
    if (step == Step::Error) return false;
    if (step == Step::End) break;
    if (!read_element()) return false;
  }
  r.close();
  return true;
}

bool read_string(json::TextReader& r, std::string_view& out) {
  if (r.peek() != '"') return r.fail_invalid_type("a string");
  return r.read_string(out);
}

bool read_file(json::TextReader& r, RawFile& file, Budget& budget) {
  static constexpr std::array<std::string_view, 4> kKeys = {"name", "offset", "checksums", "sizes"};
  return read_object(r, "RawBlockMapFile", kKeys, [&](std::size_t index) {
    switch (index) {
      case 0: {
        std::string_view name;
        if (!read_string(r, name)) return false;
        // One byte more than allowed is enough to fail the length test later: a name of 300 bytes
        // is stored as 257 and refused.
        file.name.assign(name.substr(0, kBlockMapNameLimit + 1));
        return true;
      }
      case 1: return json::Codec<std::uint64_t>::read(r, file.offset);
      case 2:
        return read_array(r, [&] {
          std::string_view text;
          if (!read_string(r, text)) return false;
          ++file.checksum_count;
          // Beyond the budget a checksum is still read as a string and counted, so a wrong type is
          // reported wherever it stands.
          if (budget.checksums > 0) {
            --budget.checksums;
            file.checksums.emplace_back(text);
          }
          return true;
        });
      default:
        return read_array(r, [&] {
          std::uint64_t size = 0;
          if (!json::Codec<std::uint64_t>::read(r, size)) return false;
          ++file.size_count;
          if (budget.sizes > 0) {
            --budget.sizes;
            file.sizes.push_back(size);
          }
          return true;
        });
    }
  });
}

Result<RawBlockMap, std::string> read_raw_block_map(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kKeys = {"version", "files"};
  json::TextReader r(text);
  RawBlockMap map;
  Budget budget;
  const bool ok = read_object(r, "RawBlockMap", kKeys, [&](std::size_t index) {
    if (index == 0) {
      std::string_view version;
      if (!read_string(r, version)) return false;
      map.version.assign(version);
      return true;
    }
    return read_array(r, [&] {
      ++map.file_count;
      // Files past the budget are still parsed, so errors in them are found, but their contents
      // are dropped at once.
      if (budget.files == 0) {
        RawFile discarded;
        return read_file(r, discarded, budget);
      }
      --budget.files;
      return read_file(r, map.files.emplace_back(), budget);
    });
  });
  if (!ok || !r.finish()) return Err(r.take_error().full_text());
  return map;
}

}  // namespace

// Equal bounds are refused as well, so length() of a range made here is at least 1 and cannot wrap
// around.
Result<ByteRange, std::string> make_byte_range(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return Err(std::string("byte range must be non-empty and increasing"));
  return ByteRange{start, end};
}

ChunkChecksum chunk_checksum(std::string_view bytes) {
  ChunkChecksum out{};
  // BLAKE2b mixes the digest length into its state, so these 18 bytes are not the start of a
  // longer digest of the same data.
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                     nullptr, 0);
  return out;
}

Result<BlockMap, std::string> parse_block_map(std::string_view compressed, std::uint64_t expected_total) {
  if (compressed.size() > kCompressedBlockMapLimit) {
    return Err(std::string("compressed blockmap exceeds the 16 MiB limit"));
  }
  // The extra byte distinguishes a document of exactly 64 MiB, which passes, from a longer one.
  auto inflated = inflate_gzip(compressed, kInflatedBlockMapLimit + 1);
  if (!inflated) return Err("decompress blockmap: " + inflated.error());
  if (inflated->size() > kInflatedBlockMapLimit) {
    return Err(std::string("decompressed blockmap exceeds the 64 MiB limit"));
  }
  if (expected_total == 0 || expected_total > kInstallerSizeLimit) {
    return Err(std::string("blockmap expected total is outside the installer limit"));
  }
  auto raw = read_raw_block_map(*inflated);
  if (!raw) return Err("parse blockmap JSON: " + raw.error());
  // The raw map owns copies of its strings, so up to 64 MiB of text can go before the result is
  // built.
  inflated->clear();
  inflated->shrink_to_fit();
  if (raw->version != "2") return Err(fmt::format("unsupported blockmap format {}; expected 2", raw->version));
  if (raw->file_count == 0) return Err(std::string("blockmap contains no files"));

  BlockMap map;
  map.total_size = expected_total;
  // The views point into raw->files, which must stay unchanged while this set is in use.
  std::unordered_set<std::string_view> names;
  std::uint64_t position = 0;
  std::uint64_t chunk_count = 0;
  for (const RawFile& file : raw->files) {
    if (file.name.empty() || file.name.size() > kBlockMapNameLimit || !names.insert(file.name).second) {
      return Err(std::string("blockmap file names must be non-empty, short and unique"));
    }
    // Position runs on across files: if the first file covers 100 bytes, the second must state
    // offset 100.
    if (file.offset != position) return Err(std::string("blockmap file offsets must be contiguous and ordered"));
    if (file.size_count != file.checksum_count || file.size_count == 0) {
      return Err(std::string("blockmap sizes and checksums must be non-empty and equal length"));
    }
    chunk_count += file.size_count;
    if (chunk_count > kBlockMapChunkLimit) return Err(std::string("blockmap exceeds the 100,000 chunk limit"));
    // Within the chunk limit every value of the files so far was kept.
    if (file.sizes.size() != file.size_count || file.checksums.size() != file.checksum_count) {
      return Err(std::string("blockmap exceeds the 100,000 chunk limit"));
    }
    BlockMapFile& out = map.files.emplace_back();
    out.name = file.name;
    // The chunk limit was tested above, so a document cannot make this reserve more than 100,000
    // entries.
    out.chunks.reserve(file.size_count);
    for (std::size_t i = 0; i < file.sizes.size(); ++i) {
      const std::uint64_t size = file.sizes[i];
      if (size == 0) return Err(std::string("blockmap chunks must be non-empty"));
      std::uint64_t end = 0;
      // Sizes may be any 64-bit number. At position 100, a size of 2^64 - 1 would wrap to 99 and
      // pass the next test.
      if (__builtin_add_overflow(position, size, &end)) return Err(std::string("blockmap offset overflow"));
      if (end > expected_total) return Err(std::string("blockmap chunk exceeds the expected installer size"));
      auto checksum = decode_strict_base64(file.checksums[i]);
      if (!checksum) return Err(std::string("blockmap checksum is not valid base64"));
      // The copy below takes exactly 18 bytes, which is what 24 base64 characters without padding
      // decode to.
      if (checksum->size() != kChunkChecksumBytes) {
        return Err(std::string("blockmap checksum must contain exactly 18 bytes"));
      }
      auto range = VOXMERIN_TRY(make_byte_range(position, end));
      BlockMapChunk& chunk = out.chunks.emplace_back();
      chunk.start = range.start;
      chunk.end = range.end;
      std::memcpy(chunk.checksum.data(), checksum->data(), kChunkChecksumBytes);
      position = end;
    }
  }
  // The loop refuses to go past the total, so only a shortfall is left: sizes 60 and 30 for a
  // total of 100 report 90.
  if (position != expected_total) {
    return Err(fmt::format("blockmap size mismatch: expected {}, got {}", expected_total, position));
  }
  return map;
}

}  // namespace voxmerin::app_update
