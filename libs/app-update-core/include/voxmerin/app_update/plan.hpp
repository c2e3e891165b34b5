#pragma once

// The differential download planner: which byte ranges of the new installer
// can be copied from the cached installer of the running version, and which
// must be fetched with HTTP range requests. Only cached chunks whose bytes
// still hash to their block-map checksum serve as copy sources.
//
//   PlanOutcome outcome = plan_block_transfer(current_map, target_map, current_fd, current_size);
//   if (auto* plan = std::get_if<DifferentialPlan>(&outcome)) ... plan->ranges, plan->stats
//
// A differential download is worth it only below 80 % of the new installer's
// size and with at most 4096 download ranges.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "voxmerin/app_update/block_map.hpp"
#include "voxmerin/common/result.hpp"

namespace voxmerin::app_update {

inline constexpr std::uint64_t kPlanRangeLimit = 4096;
inline constexpr std::size_t kPlanReadBuffer = 65'536;

struct PlanStats {
  std::uint64_t delta_bytes = 0;             // target bytes fetched by Download entries
  std::uint64_t target_size = 0;             // the new installer's size
  std::uint64_t planned_range_requests = 0;  // Download entries
  std::uint64_t reused_blocks = 0;           // target chunks copied from the cached installer
  std::uint64_t total_blocks = 0;            // chunks of the target map
  bool operator==(const PlanStats&) const = default;
};

enum class PlanFallbackReason : std::uint8_t { MissingReusableBlocks, DeltaNotBeneficial, TooManyRanges };
// "missing_reusable_blocks", "delta_not_beneficial", "too_many_ranges"
std::string_view plan_fallback_reason_name(PlanFallbackReason reason);

// Bytes [source_start, source_end) of the cached installer go to
// [target_start, target_end) of the new one.
struct CopyRange {
  std::uint64_t source_start = 0, source_end = 0, target_start = 0, target_end = 0;
  bool operator==(const CopyRange&) const = default;
};
// Bytes [start, end) of the new installer, fetched from the server.
struct DownloadRange {
  std::uint64_t start = 0, end = 0;
  bool operator==(const DownloadRange&) const = default;
};
using PlanRange = std::variant<CopyRange, DownloadRange>;

// The target range of an entry.
ByteRange plan_target_range(const PlanRange& range);

// The ranges tile [0, target_size) in order; touching neighbours of one kind
// are merged.
struct DifferentialPlan {
  std::vector<PlanRange> ranges;
  PlanStats stats;
  bool operator==(const DifferentialPlan&) const = default;
};

// The planner's reason to fetch the whole installer.
struct FullDownloadDecision {
  PlanStats stats;
  PlanFallbackReason reason = PlanFallbackReason::MissingReusableBlocks;
  bool operator==(const FullDownloadDecision&) const = default;
};

struct PlanFailed {
  std::string message;
  bool operator==(const PlanFailed&) const = default;
};

using PlanOutcome = std::variant<DifferentialPlan, FullDownloadDecision, PlanFailed>;

// `current_fd`: the cached installer, readable and seekable (its position
// moves); `current_size`: its recorded size.
PlanOutcome plan_block_transfer(const BlockMap& current, const BlockMap& target, int current_fd,
                                std::uint64_t current_size);

// "differential plan targets are not contiguous" or "differential plan does
// not cover the installer".
Result<void, std::string> check_plan_coverage(const std::vector<PlanRange>& ranges, std::uint64_t installer_size);

}  // namespace voxmerin::app_update
