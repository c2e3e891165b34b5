/*
 * Works out whether an update can be put together from the cached installer, and turns update
 * snapshots and download statistics into log fields. Planning goes from the two block maps to the
 * opened installer file and then to the block planner, and ends in a plan, a decision for a full
 * download, or a fallback with a message and a fixed kind. The telemetry builders start from the
 * same operation and outcome pair, then add versions, statistics where there are some, and a
 * failure kind when the action did not succeed.
 */
#include "voxmerin/app_update/differential.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "voxmerin/model_runner_protocol/io.hpp"

namespace voxmerin::app_update {

DifferentialPlanResult plan_differential_download(std::uint64_t target_size, const CurrentUpdateBase& base,
                                                  std::string_view target_blockmap) {
  // A base without a block map goes to the parser as empty text, so there is no branch of its own
  // for that case and the parser's answer decides.
  const std::string_view current_bytes = base.blockmap ? std::string_view(*base.blockmap) : std::string_view();
  auto current = parse_block_map(current_bytes, base.manifest.installerSize);
  if (!current) return DifferentialFallback{std::move(current).error(), "current_blockmap_invalid", std::nullopt};
  auto target = parse_block_map(target_blockmap, target_size);
  if (!target) return DifferentialFallback{std::move(target).error(), "target_blockmap_invalid", std::nullopt};
  // Opened after both maps have parsed, so a bad map costs no file access. O_CLOEXEC keeps the
  // descriptor out of programs this process starts.
  UniqueFd fd(::open(base.installer_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return DifferentialFallback{fmt::format("open current cached installer: {}", IoError::from_errno(errno).display()),
                                "current_installer_open_failed", std::nullopt};
  }
  PlanOutcome outcome = plan_block_transfer(*current, *target, fd.get(), base.manifest.installerSize);
  if (auto* failed = std::get_if<PlanFailed>(&outcome)) {
    return DifferentialFallback{std::move(failed->message), "differential_plan_failed", std::nullopt};
  }
  if (auto* plan = std::get_if<DifferentialPlan>(&outcome)) return std::move(*plan);
  // The two checks above leave FullDownloadDecision. An alternative added to PlanOutcome without
  // its own branch would make this std::get throw.
  return std::get<FullDownloadDecision>(outcome);
}

LogFields new_update_action_fields(std::string_view operation, std::string_view outcome) {
  LogFields fields;
  fields.insert_or_assign("operation", json::Value(operation));
  fields.insert_or_assign("outcome", json::Value(outcome));
  return fields;
}

void put_update_field_text(LogFields& fields, std::string_view key, std::string_view text) {
  fields.insert_or_assign(std::string(key), json::Value(text));
}

// Leaves the key out when the denominator is zero, so no NaN or infinity reaches the log. 30 of
// 120 is stored as 0.25.
void put_update_field_ratio(LogFields& fields, std::string_view key, std::uint64_t numerator,
                            std::uint64_t denominator) {
  if (denominator == 0) return;
  fields.insert_or_assign(std::string(key),
                          json::Value(static_cast<double>(numerator) / static_cast<double>(denominator)));
}

// Fills in the general kind where failure_kind is still absent, so it can run last without hiding
// a specific code.
void put_operation_failed_field(LogFields& fields) {
  if (!fields.contains("failure_kind")) fields.insert_or_assign("failure_kind", json::Value("operation_failed"));
}

namespace {

// An explicit target wins over the version the snapshot offers. With neither, target_version is
// left out rather than written empty.
void put_versions(LogFields& fields, const AppUpdateSnapshot& snapshot, const std::optional<std::string>& target) {
  put_update_field_text(fields, "current_version", snapshot.currentVersion);
  if (target) {
    put_update_field_text(fields, "target_version", *target);
  } else if (snapshot.availableVersion) {
    put_update_field_text(fields, "target_version", *snapshot.availableVersion);
  }
}

// The event id is logged only alongside an error. A snapshot without one still ends up with
// failure_kind operation_failed.
void put_failure(LogFields& fields, const AppUpdateSnapshot& snapshot) {
  if (snapshot.error) {
    put_update_field_text(fields, "failure_kind", snapshot.error->code);
    if (snapshot.error->eventId) put_update_field_text(fields, "sentry_event_id", *snapshot.error->eventId);
  }
  put_operation_failed_field(fields);
}

}  // namespace

// A null produced means no snapshot came out of the download: the outcome is then failed, and
// versions and error come from started. A produced snapshot counts as completed only in status
// Downloaded.
LogFields download_telemetry_fields(const AppUpdateSnapshot* produced, const AppUpdateSnapshot& started,
                                    const std::optional<std::string>& target_version,
                                    const DownloadStatistics* statistics) {
  const bool completed = produced != nullptr && produced->status == AppUpdateStatus::Downloaded;
  const AppUpdateSnapshot& snapshot = produced != nullptr ? *produced : started;
  LogFields fields = new_update_action_fields("download", completed ? "completed" : "failed");
  put_versions(fields, snapshot, target_version);
  if (statistics != nullptr) {
    put_update_field_text(fields, "method", statistics->method);
    fields.insert_or_assign("full_bytes", json::Value(statistics->full_bytes));
    fields.insert_or_assign("network_bytes", json::Value(statistics->network_bytes));
    fields.insert_or_assign("range_requests", json::Value(statistics->range_requests));
    if (statistics->fallback_kind) put_update_field_text(fields, "fallback_kind", *statistics->fallback_kind);
    if (statistics->full_reason) put_update_field_text(fields, "full_reason", *statistics->full_reason);
    if (const auto& plan = statistics->plan) {
      // The subtraction is guarded because both numbers are unsigned. A target of 1000 with a
      // delta of 300 gives 700 reused and a ratio of 0.7; a delta of 1200 gives 0 instead of
      // wrapping round.
      const std::uint64_t reused = plan->target_size > plan->delta_bytes ? plan->target_size - plan->delta_bytes : 0;
      fields.insert_or_assign("delta_bytes", json::Value(plan->delta_bytes));
      fields.insert_or_assign("reused_bytes", json::Value(reused));
      fields.insert_or_assign("planned_range_requests", json::Value(plan->planned_range_requests));
      fields.insert_or_assign("reused_blocks", json::Value(plan->reused_blocks));
      fields.insert_or_assign("total_blocks", json::Value(plan->total_blocks));
      put_update_field_ratio(fields, "reused_bytes_ratio", reused, plan->target_size);
      put_update_field_ratio(fields, "reused_blocks_ratio", plan->reused_blocks, plan->total_blocks);
    }
  }
  if (!completed) put_failure(fields, snapshot);
  return fields;
}

LogFields install_telemetry_fields(const AppUpdateSnapshot& snapshot, const std::optional<std::string>& target_version,
                                   std::string_view outcome) {
  LogFields fields = new_update_action_fields("install", outcome);
  put_versions(fields, snapshot, target_version);
  // The comparison is with the exact text "launched"; any other outcome gets a failure_kind, even
  // when the snapshot holds no error.
  if (outcome != "launched") put_failure(fields, snapshot);
  return fields;
}

}  // namespace voxmerin::app_update
