#pragma once

// The plan driver of a differential download and the telemetry fields of the
// download and install records.
//
//   auto result = plan_differential_download(target_size, current_base, target_blockmap);
//   std::visit(overloaded{[](DifferentialPlan& p) {...}, [](FullDownloadDecision& d) {...},
//                         [](DifferentialFallback& f) {...}}, result);
//   LogFields fields = download_telemetry_fields(&produced, started, std::nullopt, &statistics);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "voxmerin/app_update/cache.hpp"
#include "voxmerin/app_update/plan.hpp"
#include "voxmerin/app_update/status.hpp"
#include "voxmerin/diagnostics/app_log.hpp"

namespace voxmerin::app_update {

// Why the differential path could not be planned; the download then fetches
// the whole installer. Reasons: "current_blockmap_invalid",
// "target_blockmap_invalid", "current_installer_open_failed",
// "differential_plan_failed".
struct DifferentialFallback {
  std::string detail;
  std::string_view reason;
  std::optional<UpdateFailureKind> failure_kind;  // none for the reasons above
  bool operator==(const DifferentialFallback&) const = default;
};

using DifferentialPlanResult = std::variant<DifferentialPlan, FullDownloadDecision, DifferentialFallback>;

DifferentialPlanResult plan_differential_download(std::uint64_t target_size, const CurrentUpdateBase& base,
                                                  std::string_view target_blockmap);

struct DownloadStatistics {
  std::string method;                        // "full" or "differential"
  std::optional<std::string> fallback_kind;  // "planned" or "error"
  std::optional<std::string> full_reason;
  std::uint64_t full_bytes = 0;
  std::uint64_t network_bytes = 0;
  std::uint64_t range_requests = 0;
  std::optional<PlanStats> plan;
};

LogFields new_update_action_fields(std::string_view operation, std::string_view outcome);
void put_update_field_text(LogFields& fields, std::string_view key, std::string_view text);
// numerator / denominator as a double; nothing when the denominator is 0.
void put_update_field_ratio(LogFields& fields, std::string_view key, std::uint64_t numerator,
                            std::uint64_t denominator);
// failure_kind = "operation_failed" unless already set.
void put_operation_failed_field(LogFields& fields);

// `produced`: the snapshot the download produced (none when it produced none).
LogFields download_telemetry_fields(const AppUpdateSnapshot* produced, const AppUpdateSnapshot& started,
                                    const std::optional<std::string>& target_version,
                                    const DownloadStatistics* statistics);
// `outcome`: "preflight_failed", "failed" or "launched".
LogFields install_telemetry_fields(const AppUpdateSnapshot& snapshot, const std::optional<std::string>& target_version,
                                   std::string_view outcome);

}  // namespace voxmerin::app_update
