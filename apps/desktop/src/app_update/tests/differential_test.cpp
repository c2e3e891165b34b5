/*
 * Drives the differential download planner with real files on disk, then checks the log records
 * built for downloads and installs. The planner answers with a variant of three outcomes: a usable
 * plan, a full download decision, or a fallback with a reason and detail. The planner tests write
 * an installer into a temporary folder, derive block maps from the same bytes and break one input
 * at a time. The telemetry tests need no files: they fill snapshots and statistics by hand and
 * compare the fields as compact JSON.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "voxmerin/app_update/differential.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/testing/temp_folder.hpp"
#include "voxmerin/testing/update_fixtures.hpp"

namespace voxmerin::app_update {
namespace {

using fixtures::installer_bytes;

// ---- the plan driver ----

class PlanDriverTest : public ::testing::Test {
 protected:
  // Each call rewrites the same installer.exe, and the temporary stream closes at the end of its
  // statement, so the bytes are on disk before the planner opens the file. Braced initializers run
  // left to right, so blockmap.size() is read before the string is moved from.
  CurrentUpdateBase base(const std::string& installer, std::string blockmap) {
    std::ofstream(folder_ / "installer.exe", std::ios::binary) << installer;
    return CurrentUpdateBase{{"2025.101.1", "sig", installer.size(), blockmap.size()},
                             folder_ / "installer.exe",
                             std::make_shared<const std::string>(std::move(blockmap))};
  }
  voxmerin::testing::TempFolder folder_;
};

// The cases show the order of the checks: the current block map, the target block map, opening the
// cached installer, then planning. Two junk maps at once therefore report the current one.
TEST_F(PlanDriverTest, FallbackReasonsInOrder) {
  const std::string installer = installer_bytes(200'000);
  const std::string map = fixtures::block_map_for(installer);
  // std::get throws if the planner returns another alternative, so an unexpected plan ends the
  // test here.
  const auto fallback = [](const DifferentialPlanResult& r) { return std::get<DifferentialFallback>(r); };

  auto both_bad = fallback(plan_differential_download(200'000, base(installer, "junk"), "junk"));
  EXPECT_EQ(both_bad.reason, "current_blockmap_invalid");
  // rfind with position 0 can match only at the start, which makes this a prefix check; the
  // decompressor's own wording stays free to vary.
  EXPECT_EQ(both_bad.detail.rfind("decompress blockmap: ", 0), 0u);
  EXPECT_FALSE(both_bad.failure_kind);
  // The same map is valid for the current installer of 200,000 bytes, but the target is declared
  // one byte longer, so only the target side is refused.
  EXPECT_EQ(fallback(plan_differential_download(200'001, base(installer, map), map)).reason, "target_blockmap_invalid");

  // base() still writes a good installer.exe; only the path is pointed at a file that does not
  // exist.
  CurrentUpdateBase missing = base(installer, map);
  missing.installer_path = folder_ / "absent.exe";
  auto open_failed = fallback(plan_differential_download(200'000, missing, map));
  EXPECT_EQ(open_failed.reason, "current_installer_open_failed");
  EXPECT_EQ(open_failed.detail, "open current cached installer: No such file or directory (os error 2)");

  // base() must run before the truncation because it writes the full file. The recorded size stays
  // 200,000 while 1,000 bytes remain on disk, so the open succeeds and planning fails.
  CurrentUpdateBase shorter = base(installer, map);
  std::ofstream(folder_ / "installer.exe", std::ios::binary | std::ios::trunc) << installer.substr(0, 1000);
  EXPECT_EQ(fallback(plan_differential_download(200'000, shorter, map)).reason, "differential_plan_failed");
}

// Identical maps leave a usable plan, while a target generated with another second argument makes
// the planner prefer a full download. Both answers come back as their own variant alternative, not
// as a fallback.
TEST_F(PlanDriverTest, PlannerAnswersPassThrough) {
  const std::string installer = installer_bytes(200'000);
  const std::string map = fixtures::block_map_for(installer);
  EXPECT_TRUE(std::holds_alternative<DifferentialPlan>(plan_differential_download(200'000, base(installer, map), map)));
  const std::string other = installer_bytes(200'000, 2);
  EXPECT_EQ(std::get<FullDownloadDecision>(
                plan_differential_download(200'000, base(installer, map), fixtures::block_map_for(other)))
                .reason,
            PlanFallbackReason::DeltaNotBeneficial);
}

// ---- telemetry ----

std::string fields_text(const LogFields& fields) { return *json::to_compact(json::Value(fields)); }

TEST(UpdateTelemetry, DownloadRecord) {
  AppUpdateSnapshot started;
  started.currentVersion = "2025.101.1";
  started.availableVersion = "2025.101.2";
  AppUpdateSnapshot done = started;
  done.status = AppUpdateStatus::Downloaded;
  done.error = unexpected_app_error("update_download_failed", "x", "ev1");  // stale, must not show

  // A delta of 25 out of 100 bytes leaves 75 reused, a ratio of 0.75, and 3 of 4 blocks reused
  // gives 0.75 as well. The 30 network bytes differ from the delta on purpose of the comparison,
  // so the two fields cannot be swapped unnoticed.
  DownloadStatistics stats{"differential", std::nullopt, std::nullopt, 100, 30, 2, PlanStats{25, 100, 2, 3, 4}};
  EXPECT_EQ(fields_text(download_telemetry_fields(&done, started, std::nullopt, &stats)),
            R"({"current_version":"2025.101.1","delta_bytes":25,"full_bytes":100,"method":"differential",)"
            R"("network_bytes":30,"operation":"download","outcome":"completed","planned_range_requests":2,)"
            R"("range_requests":2,"reused_blocks":3,"reused_blocks_ratio":0.75,"reused_bytes":75,)"
            R"("reused_bytes_ratio":0.75,"target_version":"2025.101.2","total_blocks":4})");

  // With zero full bytes and zero blocks neither ratio has a divisor, so both fields are left out.
  // The delta of 5 exceeds the full size of 0, yet reused_bytes stops at 0. The explicit "9.9"
  // wins over the snapshot's available version.
  DownloadStatistics odd{"full", "planned", "missing_current_base", 0, 0, 0, PlanStats{5, 0, 1, 0, 0}};
  const LogFields no_ratios = download_telemetry_fields(&done, started, "9.9", &odd);
  EXPECT_FALSE(no_ratios.contains("reused_bytes_ratio"));
  EXPECT_FALSE(no_ratios.contains("reused_blocks_ratio"));
  EXPECT_EQ(no_ratios.at("reused_bytes"), json::Value(0));
  EXPECT_EQ(no_ratios.at("target_version"), json::Value("9.9"));
  EXPECT_EQ(no_ratios.at("fallback_kind"), json::Value("planned"));
  // Here 100 - 150 would be negative; the reused amount is held at 0, and because the full size is
  // not zero the ratio is present as 0.0.
  DownloadStatistics over{"full", "error", "target_blockmap_fetch_failed", 100, 0, 0, PlanStats{150, 100, 1, 0, 2}};
  EXPECT_EQ(download_telemetry_fields(&done, started, std::nullopt, &over).at("reused_bytes_ratio"), json::Value(0.0));

  // No produced snapshot: failed, with what the start knew.
  started.error = unexpected_app_error("update_download_failed", "x", "ev2");
  EXPECT_EQ(fields_text(download_telemetry_fields(nullptr, started, std::nullopt, nullptr)),
            R"({"current_version":"2025.101.1","failure_kind":"update_download_failed","operation":"download",)"
            R"("outcome":"failed","sentry_event_id":"ev2","target_version":"2025.101.2"})");
  // A produced snapshot is used even when it knows less: started still holds an available version
  // and an error, but neither is borrowed. Without an error the kind becomes operation_failed, and
  // the target version is omitted.
  AppUpdateSnapshot failed = started;
  failed.error.reset();
  failed.availableVersion.reset();
  EXPECT_EQ(fields_text(download_telemetry_fields(&failed, started, std::nullopt, nullptr)),
            R"({"current_version":"2025.101.1","failure_kind":"operation_failed","operation":"download",)"
            R"("outcome":"failed"})");
}

// The caller supplies the outcome text. The snapshot's error appears for "failed" but not for
// "launched", although the same error is set in both calls, and an explicit target version
// replaces the snapshot's.
TEST(UpdateTelemetry, InstallRecord) {
  AppUpdateSnapshot s;
  s.currentVersion = "2025.101.1";
  s.availableVersion = "2025.101.2";
  s.error = unexpected_app_error("update_install_failed", "x", "ev");
  EXPECT_EQ(
      fields_text(install_telemetry_fields(s, std::nullopt, "launched")),
      R"({"current_version":"2025.101.1","operation":"install","outcome":"launched","target_version":"2025.101.2"})");
  EXPECT_EQ(fields_text(install_telemetry_fields(s, "2025.101.3", "failed")),
            R"({"current_version":"2025.101.1","failure_kind":"update_install_failed","operation":"install",)"
            R"("outcome":"failed","sentry_event_id":"ev","target_version":"2025.101.3"})");
  s.error.reset();
  s.availableVersion.reset();
  EXPECT_EQ(fields_text(install_telemetry_fields(s, std::nullopt, "preflight_failed")),
            R"({"current_version":"2025.101.1","failure_kind":"operation_failed","operation":"install",)"
            R"("outcome":"preflight_failed"})");
}

}  // namespace
}  // namespace voxmerin::app_update
