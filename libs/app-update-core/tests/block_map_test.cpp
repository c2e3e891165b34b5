/*
 * Tests parse_block_map on gzip-compressed JSON documents built by the fixtures, along with
 * make_byte_range. Most cases change one detail of a small valid map and compare the exact error
 * text, so rewording a message breaks them. The rest cover the size limits before and after
 * decompression and the chunk limit across files.
 */
#include <gtest/gtest.h>

#include "voxmerin/testing/update_fixtures.hpp"
#include "voxmerin/app_update/block_map.hpp"

namespace voxmerin::app_update {
namespace {

using fixtures::checksum_text;
using fixtures::gzip;
using fixtures::map_json;
using fixtures::MapFile;

const std::string kSum = checksum_text("chunk");  // any valid 18-byte checksum

// Folds a parse into one string, "ok" or the error text, so that a table can hold both outcomes.
std::string parse_text(std::string_view json, std::uint64_t total) {
  auto map = parse_block_map(gzip(json), total);
  return map ? "ok" : map.error();
}

// All chunks share kSum, which belongs to none of the described bytes. That works because the
// parser sees the map and the total size but no installer contents.
MapFile file(std::string name, std::uint64_t offset, std::vector<std::uint64_t> sizes) {
  std::vector<std::string> sums(sizes.size(), kSum);
  return MapFile{std::move(name), offset, std::move(sums), std::move(sizes)};
}

TEST(BlockMap, ValidMapTilesTheInstallerAcrossFiles) {
  const std::string installer = fixtures::installer_bytes(150'000);
  MapFile a = fixtures::chunked_file(std::string_view(installer).substr(0, 100'000), 65'536, "a");
  // 100,000 bytes in pieces of 65,536 make two chunks (65,536 and 34,464), and the remaining
  // 50,000 make one. The second file has to begin where the first ends, hence the explicit offset.
  MapFile b = fixtures::chunked_file(std::string_view(installer).substr(100'000), 65'536, "b");
  b.offset = 100'000;
  auto map = parse_block_map(gzip(map_json({a, b})), installer.size());
  ASSERT_TRUE(map) << map.error();
  ASSERT_EQ(map->files.size(), 2u);
  EXPECT_EQ(map->total_size, 150'000u);
  EXPECT_EQ(map->files[0].chunks.size(), 2u);
  EXPECT_EQ(map->files[1].chunks[0].start, 100'000u);
  EXPECT_EQ(map->files[1].chunks[0].end, 150'000u);
  EXPECT_EQ(map->files[1].chunks[0].checksum, chunk_checksum(std::string_view(installer).substr(100'000)));
}

// Where an input breaks two rules, the expected text shows which is checked first: "not json" with
// a total of 0 reports the total, so that limit is tested before the JSON is read.
TEST(BlockMap, DocumentRulesInCheckOrder) {
  const std::string one = map_json({file("installer", 0, {1000})});
  const std::string parse = "parse blockmap JSON: ";
  struct Case {
    std::string json;
    std::uint64_t total;
    std::string expected;  // the whole message, or its prefix when it ends with ": "
  };
  // Limits are tested from both sides: a total of 2,147,483,648 passes and one more fails, and a
  // name of 256 characters passes while 257 fails. The version must be the exact string "2", so
  // "02", "2.0" and " 2" are refused as unsupported, whereas the number 2 is a JSON error.
  const Case cases[] = {
      {one, 1000, "ok"},
      {one + " \r\n\t", 1000, "ok"},
      {one + " x", 1000, parse},
      {"not json", 0, "blockmap expected total is outside the installer limit"},
      {map_json({file("installer", 0, {2'147'483'648})}), 2'147'483'648, "ok"},
      {one, 2'147'483'649, "blockmap expected total is outside the installer limit"},
      {map_json({file("installer", 0, {1000})}, "2"), 1000, parse},
      {map_json({file("installer", 0, {1000})}, "\"3\""), 1000, "unsupported blockmap format 3; expected 2"},
      {map_json({file("installer", 0, {1000})}, "\"2.0\""), 1000, "unsupported blockmap format 2.0; expected 2"},
      {map_json({file("installer", 0, {1000})}, "\"02\""), 1000, "unsupported blockmap format 02; expected 2"},
      {map_json({file("installer", 0, {1000})}, "\" 2\""), 1000, "unsupported blockmap format  2; expected 2"},
      {R"({"version":"2","files":[],"comment":1})", 1000, parse},
      {R"({"version":"2","files":[{"name":"a","offset":0,"checksums":[],"sizes":[],"x":1}]})", 1000, parse},
      {R"({"version":"2","files":[{"name":"a","offset":0,"checksums":[]}]})", 1000, parse},
      {R"({"version":"2","files":[{"name":"a","name":"b","offset":0,"checksums":[],"sizes":[]}]})", 1000, parse},
      {R"({"version":"2","files":[{"name":"a","offset":null,"checksums":[],"sizes":[]}]})", 1000, parse},
      {R"({"version":"2","files":[{"name":"a","offset":-1,"checksums":[],"sizes":[]}]})", 1000, parse},
      {R"({"version":"2","files":[{"name":"a","offset":0.5,"checksums":[],"sizes":[]}]})", 1000, parse},
      {R"({"version":"2","files":[5]})", 1000, parse},
      {R"({"version":"2","files":[]})", 1000, "blockmap contains no files"},
      {map_json({file(std::string(256, 'n'), 0, {1000})}), 1000, "ok"},
      {map_json({file(std::string(257, 'n'), 0, {1000})}), 1000,
       "blockmap file names must be non-empty, short and unique"},
      {map_json({file("", 0, {1000})}), 1000, "blockmap file names must be non-empty, short and unique"},
      {map_json({file("a", 0, {500}), file("a", 500, {500})}), 1000,
       "blockmap file names must be non-empty, short and unique"},
      {map_json({file("a", 5, {1000})}), 1000, "blockmap file offsets must be contiguous and ordered"},
      {map_json({file("a", 0, {500}), file("b", 400, {500})}), 1000,
       "blockmap file offsets must be contiguous and ordered"},
      {map_json({MapFile{"a", 0, {kSum, kSum}, {300, 300, 400}}}), 1000,
       "blockmap sizes and checksums must be non-empty and equal length"},
      {map_json({MapFile{"a", 0, {}, {}}}), 1000, "blockmap sizes and checksums must be non-empty and equal length"},
      {map_json({file("a", 0, {500, 0, 500})}), 1000, "blockmap chunks must be non-empty"},
      {map_json({file("a", 0, {600, 600})}), 1000, "blockmap chunk exceeds the expected installer size"},
      {map_json({file("a", 0, {900})}), 1000, "blockmap size mismatch: expected 1000, got 900"},
      {map_json({MapFile{"a", 0, {kSum.substr(0, 23) + "!"}, {1000}}}), 1000, "blockmap checksum is not valid base64"},
      {map_json({MapFile{"a", 0, {kSum + "\n"}, {1000}}}), 1000, parse},
      {map_json({MapFile{"a", 0, {encode_base64(std::string(16, 'x'))}, {1000}}}), 1000,
       "blockmap checksum must contain exactly 18 bytes"},
      {map_json({MapFile{"a", 0, {encode_base64(std::string(20, 'x'))}, {1000}}}), 1000,
       "blockmap checksum must contain exactly 18 bytes"},
  };
  for (const Case& c : cases) {
    const std::string got = parse_text(c.json, c.total);
    if (c.expected.ends_with(": ")) {
      // rfind with position 0 is a starts-with test. The remainder of these messages comes from
      // the JSON reader and is not pinned.
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.json << "\n-> " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.json;
    }
  }
  // The reader's description names the position.
  EXPECT_NE(parse_text(R"({"version":2,"files":[]})", 1000).find("line 1 column"), std::string::npos);
}

TEST(BlockMap, SizeLimitsOfTheCompressedAndInflatedDocument) {
  // One byte above 16 MiB. The content is not gzip either, so this message shows that the size is
  // checked before decompression starts.
  EXPECT_EQ(parse_block_map(std::string(16'777'217, 'x'), 1000).error(),
            "compressed blockmap exceeds the 16 MiB limit");
  // Exactly 16 MiB is inflated (and then fails as what it is: not gzip).
  EXPECT_EQ(parse_block_map(std::string(16'777'216, 'x'), 1000).error().rfind("decompress blockmap: ", 0), 0u);
  // Plain JSON without compression is refused; there is no fallback to reading it directly.
  EXPECT_EQ(parse_block_map(map_json({file("a", 0, {1000})}), 1000).error().rfind("decompress blockmap: ", 0), 0u);
  const std::string gz = gzip(map_json({file("a", 0, {1000})}));
  EXPECT_EQ(
      parse_block_map(std::string_view(gz).substr(0, gz.size() - 10), 1000).error().rfind("decompress blockmap: ", 0),
      0u);

  std::string padded = map_json({file("a", 0, {1000})});
  // Trailing spaces are valid JSON whitespace, so the map still parses at exactly 64 MiB. Spaces
  // compress so well that the 16 MiB limit on the input is not reached first.
  padded.resize(67'108'864, ' ');
  EXPECT_TRUE(parse_block_map(gzip(padded, 9), 1000));
  padded.push_back(' ');
  EXPECT_EQ(parse_block_map(gzip(padded, 9), 1000).error(), "decompressed blockmap exceeds the 64 MiB limit");
}

TEST(BlockMap, ChunkLimitCountsTheWholeMap) {
  // Builds a map with the given number of one-byte chunks, at most 40,000 to a file. 100,000
  // chunks become files of 40,000, 40,000 and 20,000, so no single file reaches the limit and a
  // count kept per file would miss the excess. Also returns the total size the map covers.
  const auto spread = [](std::uint64_t total_chunks) {
    std::vector<MapFile> files;
    std::uint64_t offset = 0;
    for (std::uint64_t left = total_chunks; left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, 40'000);
      files.push_back(file("f" + std::to_string(files.size()), offset, std::vector<std::uint64_t>(n, 1)));
      offset += n;
      left -= n;
    }
    return std::make_pair(map_json(files), offset);
  };
  const auto [exact, exact_total] = spread(100'000);
  EXPECT_EQ(parse_text(exact, exact_total), "ok");
  // One chunk more, 20,001 in the third file, must tip the total over the limit.
  const auto [over, over_total] = spread(100'001);
  EXPECT_EQ(parse_text(over, over_total), "blockmap exceeds the 100,000 chunk limit");
  // Far more entries than the limit: refused at the limit, whatever the count.
  EXPECT_EQ(parse_text(map_json({file("a", 0, std::vector<std::uint64_t>(1'000'000, 1))}), 1'000'000),
            "blockmap exceeds the 100,000 chunk limit");
}

// The end is exclusive, so 0 to 1 is the smallest range, and 5 to 5 is empty and refused just like
// a reversed one.
TEST(ByteRangeConstructor, StartMustBeBelowEnd) {
  EXPECT_TRUE(make_byte_range(0, 1));
  EXPECT_EQ(make_byte_range(5, 5).error(), "byte range must be non-empty and increasing");
  EXPECT_EQ(make_byte_range(6, 5).error(), "byte range must be non-empty and increasing");
}

}  // namespace
}  // namespace voxmerin::app_update
