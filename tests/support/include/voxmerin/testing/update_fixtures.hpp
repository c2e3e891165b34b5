/*
 * Builds block maps in steps: installer bytes are cut into chunks, each chunk gives a checksum and
 * a size, and the result is written as JSON and compressed. The steps share no state and can be
 * called separately, so a test can alter a MapFile or the JSON text in between.
 */
#pragma once

// Builders of the update documents the tests feed to the code: installers,
// their block maps (gzip JSON with BLAKE2b-144 checksums), signed releases.

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/app_update/block_map.hpp"
#include "voxmerin/common/base64.hpp"

namespace voxmerin::app_update::fixtures {

inline std::string gzip(std::string_view data, int level = Z_BEST_SPEED) {
  z_stream zs{};
  // Adding 16 to the window bits selects a gzip wrapper instead of a zlib one.
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The buffer covers the worst case, so one deflate call with Z_FINISH is enough; the resize then
  // cuts it to the bytes written.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Bytes starting with "MZ", the same for the same seed.
inline std::string installer_bytes(std::size_t size, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  if (size >= 2) out.replace(0, 2, "MZ");
  return out;
}

// Encodes the raw checksum bytes, not hex digits: 18 bytes give 24 characters.
inline std::string checksum_text(std::string_view chunk) {
  const auto sum = chunk_checksum(chunk);
  return encode_base64(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

// Entry i of checksums and entry i of sizes describe the same chunk.
struct MapFile {
  std::string name;
  std::uint64_t offset = 0;
  std::vector<std::string> checksums;
  std::vector<std::uint64_t> sizes;
};

// The version is inserted as raw JSON: the default brings its own quotes, and "2" without them
// gives a number. Names are not escaped.
inline std::string map_json(const std::vector<MapFile>& files, std::string_view version = "\"2\"") {
  std::string out = "{\"version\":" + std::string(version) + ",\"files\":[";
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (f > 0) out += ",";
    out += "{\"name\":\"" + files[f].name + "\",\"offset\":" + std::to_string(files[f].offset) + ",\"checksums\":[";
    for (std::size_t i = 0; i < files[f].checksums.size(); ++i)
      out += (i ? ",\"" : "\"") + files[f].checksums[i] + "\"";
    out += "],\"sizes\":[";
    for (std::size_t i = 0; i < files[f].sizes.size(); ++i) out += (i ? "," : "") + std::to_string(files[f].sizes[i]);
    out += "]}";
  }
  return out + "]}";
}

// One file "installer" cut into chunks of `chunk` bytes (the last shorter).
inline MapFile chunked_file(std::string_view installer, std::size_t chunk, std::string name = "installer") {
  MapFile file{std::move(name), 0, {}, {}};
  // Ten bytes in chunks of 4 give sizes 4, 4 and 2, and an empty installer gives none. The chunk
  // size must not be zero, or the loop would not advance.
  for (std::size_t at = 0; at < installer.size(); at += chunk) {
    const auto piece = installer.substr(at, chunk);
    file.checksums.push_back(checksum_text(piece));
    file.sizes.push_back(piece.size());
  }
  return file;
}

inline std::string block_map_for(std::string_view installer, std::size_t chunk = 65'536) {
  return gzip(map_json({chunked_file(installer, chunk)}));
}

}  // namespace voxmerin::app_update::fixtures
