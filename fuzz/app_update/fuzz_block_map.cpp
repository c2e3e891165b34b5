// Block maps as they come from the update server. The first byte chooses the
// form: odd, the rest is handed over as the compressed document; even, the
// rest is the JSON text, gzipped here, so that the reader and the validation
// see well-formed gzip. The next four bytes are the installer size the map
// must describe. A map that is accepted must tile exactly that size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "voxmerin/app_update/block_map.hpp"
#include "voxmerin/testing/update_fixtures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  std::uint32_t total = 0;
  std::memcpy(&total, data + 1, 4);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 5, size - 5);
  const std::string compressed = (data[0] & 1) ? std::string(rest) : voxmerin::app_update::fixtures::gzip(rest);
  auto map = voxmerin::app_update::parse_block_map(compressed, total);
  if (!map) return 0;
  std::uint64_t position = 0;
  std::size_t chunks = 0;
  for (const auto& file : map->files) {
    if (file.name.empty() || file.name.size() > 256 || file.chunks.empty()) std::abort();
    for (const auto& chunk : file.chunks) {
      if (chunk.start != position || chunk.end <= chunk.start) std::abort();
      position = chunk.end;
      ++chunks;
    }
  }
  if (position != total || map->total_size != total || chunks > 100'000) std::abort();
  return 0;
}
