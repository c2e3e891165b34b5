/*
 * Brings autostart in line at startup when an earlier installation may still own it.
 * run_legacy_transition picks one of two paths by the import outcome. With existing_data it calls
 * reconcile, whose error marks the startup step as failed and is returned. Otherwise run_stages
 * turns its failures into a list of outcomes, log_outcome writes them, and the step ends as ok.
 * Both paths rely on detect_legacy_installation to decide who controls autostart.
 */
#include "voxmerin/legacy_installation/legacy_transition.hpp"

#include <variant>
#include <vector>

#include "voxmerin/legacy_installation/legacy_installation.hpp"

namespace voxmerin::legacy_installation {

namespace {

struct DetectionNotApplicable {};
struct SettingsStopped {};
struct AutolaunchApplied {};
struct StageFailed {
  // A view without ownership: the text given here must outlive the outcome, as the string literals
  // used below do.
  std::string_view stage;  // "Detection" or "Autolaunch"
  std::string detail;
};
using Outcome = std::variant<DetectionNotApplicable, SettingsStopped, AutolaunchApplied, StageFailed>;

// The later starts: autostart follows the setting while no earlier
// installation is registered.
Result<void, IoError> reconcile(LegacyTransitionHost& host, platform::Registry& registry) {
  auto installation = detect_legacy_installation(registry);
  VOXMERIN_TRY(installation);
  // While an earlier installation is registered, autostart is left alone whatever the setting
  // says.
  if (*installation) return Ok{};
  const bool auto_launch = host.auto_launch_setting();
  platform::Autostart& autostart = host.autostart();
  auto enabled = autostart.is_enabled();  // asked whatever the setting says
  // A failed query stops here, before any change. With the setting on, enable() runs even if
  // autostart is already on; with it off, disable() runs only if autostart is on. So off and
  // already off changes nothing.
  Result<void, std::string> done = Ok{};
  if (!enabled) {
    done = Err(std::move(enabled).error());
  } else if (auto_launch) {
    done = autostart.enable();
  } else if (*enabled) {
    done = autostart.disable();
  }
  if (!done) return Err(IoError::custom(IoErrorKind::Other, std::move(done).error()));
  return Ok{};
}

// The first start: the stages, each recorded as an outcome.
std::vector<Outcome> run_stages(LegacyTransitionHost& host, platform::Registry& registry, LegacyImportOutcome outcome) {
  const bool auto_launch = host.auto_launch_setting();
  // After a failed import neither the registry nor autostart is touched, and this single outcome
  // is the whole result.
  if (outcome == LegacyImportOutcome::failed) return {SettingsStopped{}};
  std::vector<Outcome> outcomes;
  // A failure takes two routes: the host gets the event name with the error, and the outcome list
  // gets the text for the log.
  const auto autolaunch_failed = [&](std::string_view event, const IoError& error) {
    host.report_setup_io_error(event, error);
    outcomes.push_back(StageFailed{"Autolaunch", error.display()});
  };
  auto installation = detect_legacy_installation(registry);
  if (!installation) {
    host.report_setup_io_error("legacy_detection_failed", installation.error());
    outcomes.push_back(StageFailed{"Detection", installation.error().display()});
    return outcomes;
  }
  // Without an earlier installation there are two outcomes: detection not applicable, then
  // autolaunch applied or failed.
  if (!*installation) {
    outcomes.push_back(DetectionNotApplicable{});
    auto applied = apply_autolaunch_setting(host.autostart(), auto_launch);
    if (applied) {
      outcomes.push_back(AutolaunchApplied{});
    } else {
      autolaunch_failed("legacy_autolaunch_failed", applied.error());
    }
    return outcomes;
  }
  // Fetched before the hand-over, which needs this path; if it fails, the old entries have not
  // been changed.
  auto executable = host.current_executable();
  if (!executable) {
    autolaunch_failed("legacy_executable_failed", executable.error());
    return outcomes;
  }
  // The double dereference unwraps first the Result and then the optional, which was checked to be
  // filled above.
  auto handed = hand_over_legacy_autolaunch(**installation, auto_launch, *executable, registry, host.autostart());
  if (handed) {
    outcomes.push_back(AutolaunchApplied{});
  } else {
    autolaunch_failed("legacy_autolaunch_failed", handed.error());
  }
  return outcomes;
}

void log_outcome(core::CoreServices& core, const Outcome& outcome) {
  if (std::holds_alternative<DetectionNotApplicable>(outcome)) {
    core.log(AppLogLevel::info, "legacy_transition_stage_completed", "stage=detection; outcome=not_applicable");
  } else if (std::holds_alternative<SettingsStopped>(outcome)) {
    core.log(AppLogLevel::warning, "legacy_transition_stopped", "stage=settings; outcome=failed; electron=preserved");
  } else if (std::holds_alternative<AutolaunchApplied>(outcome)) {
    core.log(AppLogLevel::info, "legacy_transition_stage_completed", "stage=autolaunch; outcome=applied");
  } else {
    const auto& failed = std::get<StageFailed>(outcome);
    // A failed stage is logged as best effort because the caller still gets success.
    core.log(AppLogLevel::error, "legacy_transition_stage_failed",
             "stage=" + std::string(failed.stage) + "; detail=" + failed.detail + "; best_effort=true");
  }
}

}  // namespace

Result<void, IoError> run_legacy_transition(LegacyTransitionHost& host, core::CoreServices& core,
                                            platform::Registry& registry, LegacyImportOutcome outcome) {
  host.startup_step_begin(kSyncAutolaunchStep);
  if (outcome == LegacyImportOutcome::existing_data) {
    auto reconciled = reconcile(host, registry);
    if (!reconciled) {
      host.startup_step_failed(kSyncAutolaunchStep, reconciled.error().display());
      return reconciled;
    }
    host.startup_step_ok(kSyncAutolaunchStep);
    return Ok{};
  }
  // Logging starts after run_stages has returned, so these lines follow whatever the host reported
  // during the stages.
  for (const Outcome& o : run_stages(host, registry, outcome)) log_outcome(core, o);
  host.startup_step_ok(kSyncAutolaunchStep);
  return Ok{};
}

}  // namespace voxmerin::legacy_installation
