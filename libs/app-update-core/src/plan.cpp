/*
 * Decides how to obtain a target installer when an older one is on disk: copy the chunks both
 * share and download the rest, or fetch the whole file. plan_block_transfer first hashes the
 * current installer's chunks and indexes those that verify, then walks the target's chunks in
 * order and merges neighbours into copy and download ranges. The limits on range count and
 * download size are applied next, and check_plan_coverage has the last word before a differential
 * plan is returned. I/O errors and overflows give PlanFailed, while an unprofitable plan gives
 * FullDownloadDecision.
 */
#include "voxmerin/app_update/plan.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

namespace voxmerin::app_update {
namespace {

// Identity of a reusable chunk. The file name is part of it, so equal bytes under another file
// name do not match. The name is a view into a BlockMap, which must outlive the key.
struct ChunkKey {
  std::string_view name;
  ChunkChecksum checksum;
  std::uint64_t size;
  bool operator==(const ChunkKey&) const = default;
};

// The checksum is already evenly spread, so its first eight bytes are enough for the hash.
// Equality still compares the whole key, so a collision costs time but cannot select a wrong
// chunk.
struct ChunkKeyHash {
  std::size_t operator()(const ChunkKey& k) const {
    std::uint64_t prefix = 0;
    std::memcpy(&prefix, k.checksum.data(), sizeof(prefix));
    return std::hash<std::string_view>()(k.name) ^ (prefix * 0x9E3779B97F4A7C15ULL) ^ (k.size << 1);
  }
};

std::string os_error_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// The chunk's bytes in the cached installer hash to `checksum`; a text for a
// read failure.
Result<bool, std::string> chunk_verifies(int fd, const BlockMapChunk& chunk, std::vector<unsigned char>& buffer) {
  // This moves the descriptor's shared file offset, so nothing else may read from the same
  // descriptor while chunks are being verified.
  if (::lseek(fd, static_cast<off_t>(chunk.start), SEEK_SET) < 0) {
    return Err("seek blockmap chunk: " + os_error_text(errno));
  }
  crypto_generichash_state state;
  // Unkeyed BLAKE2b. The digest length is a parameter of the hash, so a longer digest cut to this
  // size would not match.
  crypto_generichash_init(&state, nullptr, 0, kChunkChecksumBytes);
  const std::uint64_t size = chunk.end - chunk.start;
  std::uint64_t done = 0;
  while (done < size) {
    // Reads are capped at what is left of the chunk, so bytes of the following chunk never enter
    // the hash.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("read blockmap chunk: " + os_error_text(errno));
    }
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    done += static_cast<std::uint64_t>(n);
  }
  // A short file is an error and not a mismatch: the caller has already compared the file size
  // with the map, so the file no longer fits it.
  if (done < size) return Err(std::string("current installer ended while hashing a blockmap chunk"));
  ChunkChecksum digest{};
  if (crypto_generichash_final(&state, digest.data(), digest.size()) != 0) {
    return Err(std::string("cannot finalize blockmap checksum"));
  }
  return digest == chunk.checksum;
}

std::uint64_t count_chunks(const BlockMap& map) {
  std::uint64_t n = 0;
  for (const auto& file : map.files) n += file.chunks.size();
  return n;
}

}  // namespace

std::string_view plan_fallback_reason_name(PlanFallbackReason reason) {
  switch (reason) {
    case PlanFallbackReason::MissingReusableBlocks: return "missing_reusable_blocks";
    case PlanFallbackReason::DeltaNotBeneficial: return "delta_not_beneficial";
    case PlanFallbackReason::TooManyRanges: return "too_many_ranges";
  }
  return "missing_reusable_blocks";
}

ByteRange plan_target_range(const PlanRange& range) {
  if (const auto* copy = std::get_if<CopyRange>(&range)) return {copy->target_start, copy->target_end};
  const auto& download = std::get<DownloadRange>(range);
  return {download.start, download.end};
}

PlanOutcome plan_block_transfer(const BlockMap& current, const BlockMap& target, int current_fd,
                                std::uint64_t current_size) {
  const std::uint64_t total_blocks = count_chunks(target);
  // Figures for fetching the whole target: all its bytes in one request, with nothing reused.
  const PlanStats whole{target.total_size, target.total_size, 1, 0, total_blocks};
  // A different size means the map does not describe this file, so its offsets are useless and
  // hashing is skipped.
  if (current_size != current.total_size) {
    return FullDownloadDecision{whole, PlanFallbackReason::MissingReusableBlocks};
  }

  std::unordered_map<ChunkKey, std::uint64_t, ChunkKeyHash> index;
  std::vector<unsigned char> buffer(kPlanReadBuffer);
  for (const auto& file : current.files) {
    for (const auto& chunk : file.chunks) {
      auto verified = chunk_verifies(current_fd, chunk, buffer);
      if (!verified) return PlanFailed{std::move(verified).error()};
      // Chunks that fail the hash are left out, which turns them into downloads later. For
      // repeated chunks the first offset stays, since try_emplace does not overwrite.
      if (*verified) index.try_emplace(ChunkKey{file.name, chunk.checksum, chunk.end - chunk.start}, chunk.start);
    }
  }
  if (index.empty()) return FullDownloadDecision{whole, PlanFallbackReason::MissingReusableBlocks};

  PlanStats stats{0, target.total_size, 0, 0, total_blocks};
  std::vector<PlanRange> ranges;
  for (const auto& file : target.files) {
    for (const auto& chunk : file.chunks) {
      const std::uint64_t size = chunk.end - chunk.start;
      const auto found = index.find(ChunkKey{file.name, chunk.checksum, size});
      if (found != index.end()) {
        const std::uint64_t s = found->second;
        std::uint64_t source_end = 0;
        if (__builtin_add_overflow(s, size, &source_end)) return PlanFailed{"copy range overflow"};
        auto source = make_byte_range(s, source_end);
        if (!source) return PlanFailed{std::move(source).error()};
        ++stats.reused_blocks;
        auto* last = ranges.empty() ? nullptr : std::get_if<CopyRange>(&ranges.back());
        // A copy grows only if it continues in both files. Source 0-10 to target 0-10 followed by
        // source 10-20 to target 10-20 becomes one range; source 30-40 to target 10-20 starts a
        // new one.
        if (last != nullptr && last->source_end == s && last->target_end == chunk.start) {
          last->source_end = source_end;
          last->target_end = chunk.end;
        } else {
          ranges.push_back(CopyRange{s, source_end, chunk.start, chunk.end});
        }
      } else {
        if (__builtin_add_overflow(stats.delta_bytes, size, &stats.delta_bytes)) {
          return PlanFailed{"delta download size overflow"};
        }
        auto* last = ranges.empty() ? nullptr : std::get_if<DownloadRange>(&ranges.back());
        // Neighbouring downloads share one request, so planned_range_requests counts merged ranges
        // and not chunks.
        if (last != nullptr && last->end == chunk.start) {
          last->end = chunk.end;
        } else {
          ranges.push_back(DownloadRange{chunk.start, chunk.end});
          ++stats.planned_range_requests;
        }
      }
    }
  }

  if (stats.planned_range_requests > kPlanRangeLimit) {
    return FullDownloadDecision{stats, PlanFallbackReason::TooManyRanges};
  }
  // The download must stay below 80% of the target. For 1000 bytes, 800 gives 4000 >= 4000 and
  // falls back, while 799 gives 3995 and passes. The 128-bit products cannot overflow, and an
  // empty target (0 >= 0) also falls back here.
  if (static_cast<unsigned __int128>(stats.delta_bytes) * 5 >= static_cast<unsigned __int128>(stats.target_size) * 4) {
    return FullDownloadDecision{stats, PlanFallbackReason::DeltaNotBeneficial};
  }
  if (auto coverage = check_plan_coverage(ranges, stats.target_size); !coverage) {
    return PlanFailed{std::move(coverage).error()};
  }
  return DifferentialPlan{std::move(ranges), stats};
}

// Walks the ranges with `expected` as the next byte to be written. For 100 bytes, 0-40 and 40-100
// pass; 0-40 and 50-100 fail because 50 is not 40. An empty list passes only for size 0.
Result<void, std::string> check_plan_coverage(const std::vector<PlanRange>& ranges, std::uint64_t installer_size) {
  std::uint64_t expected = 0;
  for (const auto& entry : ranges) {
    const ByteRange range = plan_target_range(entry);
    if (range.end > installer_size || range.start != expected) {
      return Err(std::string("differential plan targets are not contiguous"));
    }
    expected = range.end;
  }
  if (expected != installer_size) return Err(std::string("differential plan does not cover the installer"));
  return Ok{};
}

}  // namespace voxmerin::app_update
