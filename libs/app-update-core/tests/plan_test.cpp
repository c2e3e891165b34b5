/*
 * Plans an update by comparing the block maps of a cached and a target installer, then checks
 * which target ranges are copied and which are downloaded. Most tests build contents from short
 * pieces, derive a map with one chunk per piece, and run the planner on a real file descriptor.
 * The outcome is a differential plan, a full download with a reason, or a failure message. The
 * coverage check at the end works on hand-written ranges, without files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "voxmerin/testing/update_fixtures.hpp"
#include "voxmerin/app_update/plan.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::app_update {
namespace {

using fixtures::chunked_file;
using fixtures::gzip;
using fixtures::installer_bytes;
using fixtures::map_json;
using fixtures::MapFile;

// A map of one file "installer" whose chunks are the given pieces.
MapFile pieces_file(const std::vector<std::string>& pieces, std::string name = "installer") {
  // Checksums and sizes start empty and grow in step below: entry i of both describes piece i.
  MapFile file{std::move(name), 0, {}, {}};
  for (const auto& p : pieces) {
    file.checksums.push_back(fixtures::checksum_text(p));
    file.sizes.push_back(p.size());
  }
  return file;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

class PlanTest : public ::testing::Test {
 protected:
  // Plans `target` (its map from `target_file`) against the cached installer
  // `current` (its map from `current_file`).
  PlanOutcome plan(const std::string& current, const MapFile& current_file, const std::string& target,
                   const MapFile& target_file, std::optional<std::uint64_t> recorded = std::nullopt) {
    // The same path is reused by each call within a test; truncation keeps bytes of a longer
    // earlier installer from staying behind.
    const auto path = folder_ / "current.exe";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << current;
    // Each map is parsed against the length of its own contents, so the chunk sizes must add up to
    // that length.
    auto current_map = parse_block_map(gzip(map_json({current_file})), current.size());
    auto target_map = parse_block_map(gzip(map_json({target_file})), target.size());
    EXPECT_TRUE(current_map) << current_map.error();
    EXPECT_TRUE(target_map) << target_map.error();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Without an explicit recorded size the true size is passed, so the size check passes unless a
    // test sets out to break it.
    auto outcome = plan_block_transfer(*current_map, *target_map, fd, recorded.value_or(current.size()));
    ::close(fd);
    return outcome;
  }
  PlanOutcome plan_pieces(const std::vector<std::string>& current, const std::vector<std::string>& target) {
    return plan(joined(current), pieces_file(current), joined(target), pieces_file(target));
  }
  voxmerin::testing::TempFolder folder_;
};

// Reports a planner failure with its message before the type check, so the log says why. A wrong
// alternative still ends the test, as `std::get` throws.
template <class T>
T as(const PlanOutcome& outcome) {
  if (const auto* failed = std::get_if<PlanFailed>(&outcome)) ADD_FAILURE() << failed->message;
  EXPECT_TRUE(std::holds_alternative<T>(outcome));
  return std::get<T>(outcome);
}

TEST_F(PlanTest, IdenticalInstallerIsOneCopy) {
  // 300,000 bytes in chunks of 65,536 make four full chunks and one of 37,856, hence 5 of 5 blocks
  // reused. All five merge into one copy.
  const std::string installer = installer_bytes(300'000);
  const auto p = as<DifferentialPlan>(
      plan(installer, chunked_file(installer, 65'536), installer, chunked_file(installer, 65'536)));
  EXPECT_EQ(p.ranges, (std::vector<PlanRange>{CopyRange{0, 300'000, 0, 300'000}}));
  EXPECT_EQ(p.stats, (PlanStats{0, 300'000, 0, 5, 5}));
}

TEST_F(PlanTest, OneChangedChunkIsOneRange) {
  const std::string current = installer_bytes(1'048'576, 1);
  std::string target = current;
  // Changes every third byte of chunk 7 alone, bytes 458,752 to 524,288. XOR with a nonzero value
  // alters each byte it touches, so the checksum must differ while the size stays the same.
  for (std::size_t i = 7 * 65'536; i < 8 * 65'536; i += 3) target[i] = static_cast<char>(target[i] ^ 0x5A);
  const auto p =
      as<DifferentialPlan>(plan(current, chunked_file(current, 65'536), target, chunked_file(target, 65'536)));
  EXPECT_EQ(p.ranges, (std::vector<PlanRange>{CopyRange{0, 458'752, 0, 458'752}, DownloadRange{458'752, 524'288},
                                              CopyRange{524'288, 1'048'576, 524'288, 1'048'576}}));
  // The stats read: bytes to download, installer size, range requests, reused blocks, total
  // blocks. Chunks 0 to 6 and 8 to 15 are reused, 15 of 16.
  EXPECT_EQ(p.stats, (PlanStats{65'536, 1'048'576, 1, 15, 16}));
}

TEST_F(PlanTest, FullDownloadDecisions) {
  const std::string a(1000, 'a'), b(1000, 'b'), c(1000, 'c'), d(1000, 'd');
  // Nothing of the target is in the cache: one Download over everything.
  EXPECT_EQ(as<FullDownloadDecision>(plan_pieces({a, b}, {c, d})),
            (FullDownloadDecision{{2000, 2000, 1, 0, 2}, PlanFallbackReason::DeltaNotBeneficial}));
  // The cached installer no longer matches its map.
  const std::string installer = joined({a, b});
  // The file has the size its map promises but other contents, so only hashing the cached bytes
  // can reveal the mismatch. Matching maps alone are not enough to reuse a block.
  EXPECT_EQ(as<FullDownloadDecision>(plan(std::string(2000, 'z'), pieces_file({a, b}), installer, pieces_file({a, b}))),
            (FullDownloadDecision{{2000, 2000, 1, 0, 2}, PlanFallbackReason::MissingReusableBlocks}));
  // The recorded size differs from the map's.
  EXPECT_EQ(as<FullDownloadDecision>(plan(installer, pieces_file({a, b}), installer, pieces_file({a, b}), 2001)),
            (FullDownloadDecision{{2000, 2000, 1, 0, 2}, PlanFallbackReason::MissingReusableBlocks}));
}

TEST_F(PlanTest, EightyPercentIsTheThreshold) {
  const std::string keep200(200, 'k'), keep201(201, 'k'), new800(800, 'n'), new799(799, 'n');
  // Both targets are 1000 bytes long. Downloading 800 is exactly 80% and already falls back to the
  // full download; 799 still gives a differential plan.
  EXPECT_EQ(as<FullDownloadDecision>(plan_pieces({keep200}, {keep200, new800})).reason,
            PlanFallbackReason::DeltaNotBeneficial);
  EXPECT_EQ(as<DifferentialPlan>(plan_pieces({keep201}, {keep201, new799})).stats.delta_bytes, 799u);
}

TEST_F(PlanTest, RangeLimitComesFirst) {
  const std::string big(100, 'A');
  // Alternates a cached piece with a new one, so that downloads never touch and cannot merge: n
  // new pieces need n ranges. A new piece is at most 5 bytes against 100 copied, which keeps the
  // download far below the 80% threshold and leaves the range count as the only reason to refuse.
  const auto target_with = [&](std::size_t downloads) {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < downloads; ++i) {
      pieces.push_back(big);
      pieces.push_back(std::string(1, static_cast<char>('a' + i % 20)) + std::to_string(i));
    }
    return pieces;
  };
  const auto allowed = plan_pieces({big}, target_with(4096));
  // 4096 ranges is the largest count accepted; one more is refused, and the refusal keeps the real
  // count in its stats instead of the single request of other full downloads.
  EXPECT_EQ(as<DifferentialPlan>(allowed).stats.planned_range_requests, 4096u);
  const auto refused = as<FullDownloadDecision>(plan_pieces({big}, target_with(4097)));
  EXPECT_EQ(refused.reason, PlanFallbackReason::TooManyRanges);
  EXPECT_EQ(refused.stats.planned_range_requests, 4097u);
}

TEST_F(PlanTest, WhatCountsAsTheSameChunk) {
  const std::string a(1000, 'a'), b(1000, 'b'), x(100, 'x');
  // Same name, checksum and size twice in the cache: the first is the source.
  const auto first = as<DifferentialPlan>(plan_pieces({a, b, a}, {a, x}));
  EXPECT_EQ(first.ranges[0], PlanRange(CopyRange{0, 1000, 0, 1000}));
  // Neighbours copied from neighbouring places merge; from elsewhere they do not.
  const auto merged = as<DifferentialPlan>(plan_pieces({a, b}, {a, b, x}));
  EXPECT_EQ(merged.ranges[0], PlanRange(CopyRange{0, 2000, 0, 2000}));
  // The target swaps the pieces, so the copies are neighbours in the target, but their sources
  // jump from 2000 back to 0. A copy range lists source start and end, then target start and end.
  const auto apart = as<DifferentialPlan>(plan_pieces({a, b}, {b, a, x}));
  EXPECT_EQ(apart.ranges[0], PlanRange(CopyRange{1000, 2000, 0, 1000}));
  EXPECT_EQ(apart.ranges[1], PlanRange(CopyRange{0, 1000, 1000, 2000}));
  // Another file name or another size (with the same checksum text) is downloaded.
  const std::string target = joined({a, x});
  const auto renamed = plan(joined({a, b}), pieces_file({a, b}, "old"), target, pieces_file({a, x}, "new"));
  EXPECT_EQ(as<FullDownloadDecision>(renamed).stats.reused_blocks, 0u);
  // The target lists a's checksum for a chunk of another size.
  MapFile resized = pieces_file({a.substr(0, 999), x});
  // Puts the checksum of the 1000-byte `a` on a chunk of 999 bytes, so that size is the only thing
  // that differs from the cached chunk.
  resized.checksums[0] = fixtures::checksum_text(a);
  const auto other_size = plan(joined({a, b}), pieces_file({a, b}), a.substr(0, 999) + x, resized);
  EXPECT_EQ(as<FullDownloadDecision>(other_size).stats.reused_blocks, 0u);
}

TEST_F(PlanTest, ReadFailuresOfTheCachedInstaller) {
  const std::string a(1000, 'a'), b(1000, 'b');
  auto current_map = *parse_block_map(gzip(map_json({pieces_file({a, b})})), 2000);
  auto target_map = *parse_block_map(gzip(map_json({pieces_file({a, b})})), 2000);
  // Shorter than its map.
  const auto path = folder_ / "short.exe";
  // The file holds 1010 bytes: the first chunk hashes fully, the second ends after 10. Passing
  // 2000 as the recorded size below gets past the size check and lets hashing start.
  std::ofstream(path, std::ios::binary) << a << b.substr(0, 10);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(std::get<PlanFailed>(plan_block_transfer(current_map, target_map, fd, 2000)).message,
            "current installer ended while hashing a blockmap chunk");
  ::close(fd);
  // Linux lets a directory be opened read-only and refuses only the read, which gives a real read
  // error without a faulty disk.
  fd = ::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(std::get<PlanFailed>(plan_block_transfer(current_map, target_map, fd, 2000)).message,
            "read blockmap chunk: Is a directory (os error 21)");
  ::close(fd);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe cannot seek, so the planner fails before it reads. The write end is still open, so a
  // read of the empty pipe would block instead.
  EXPECT_EQ(std::get<PlanFailed>(plan_block_transfer(current_map, target_map, pipe_fds[0], 2000)).message,
            "seek blockmap chunk: Illegal seek (os error 29)");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// Each target range must start where the one before ended, the first at 0, and the last must end
// at the installer size. A range running past the end, such as 0 to 25 of 20, is reported as not
// contiguous, while stopping short gets the message about coverage.
TEST(PlanCoverage, TargetsMustTileTheInstaller) {
  EXPECT_EQ(check_plan_coverage({DownloadRange{0, 10}, DownloadRange{12, 20}}, 20).error(),
            "differential plan targets are not contiguous");
  EXPECT_EQ(check_plan_coverage({DownloadRange{0, 10}}, 20).error(), "differential plan does not cover the installer");
  EXPECT_EQ(check_plan_coverage({DownloadRange{0, 25}}, 20).error(), "differential plan targets are not contiguous");
  // Only target positions count: the copy's source, 5 to 15, plays no part in the tiling.
  EXPECT_TRUE(check_plan_coverage({CopyRange{5, 15, 0, 10}, DownloadRange{10, 20}}, 20));
  // An empty plan covers an installer of zero bytes and nothing larger.
  EXPECT_TRUE(check_plan_coverage({}, 0));
  EXPECT_FALSE(check_plan_coverage({}, 1));
}

}  // namespace
}  // namespace voxmerin::app_update
