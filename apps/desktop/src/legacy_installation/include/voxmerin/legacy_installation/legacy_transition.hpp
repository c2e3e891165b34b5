#pragma once

// The start-up step "sync_autolaunch": after the data store's first load,
// settles autostart between this program and an earlier installation.
//
// On the start that created the data file (outcome imported, skipped or
// failed) it runs as logged stages and hands autostart over from a
// registered earlier installation; a failure there is only logged and
// reported. On every later start (existing_data) it only brings autostart
// in line with the `autoLaunch` setting while no earlier installation is
// registered, and returns the error for the start-up's notice.
//
//   auto failed = run_legacy_transition(host, core, registry, load.outcome);
//   if (!failed) notices.push_back(failed.error().display());

#include <filesystem>
#include <string_view>

#include "voxmerin/core/core_services.hpp"
#include "voxmerin/common/io_error.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/desktop_data/store.hpp"
#include "voxmerin/platform/autostart.hpp"
#include "voxmerin/platform/registry.hpp"

namespace voxmerin::legacy_installation {

// What the transition needs of the application.
class LegacyTransitionHost {
 public:
  virtual ~LegacyTransitionHost() = default;
  // The `autoLaunch` setting of the data store.
  virtual bool auto_launch_setting() = 0;
  // The shell's autostart manager.
  virtual platform::Autostart& autostart() = 0;
  // The running program's executable.
  virtual Result<std::filesystem::path, IoError> current_executable() = 0;
  // The start-up step records (a failure here is never the fatal one).
  virtual void startup_step_begin(std::string_view step) = 0;
  virtual void startup_step_ok(std::string_view step) = 0;
  virtual void startup_step_failed(std::string_view step, std::string_view error) = 0;
  // Logs an access-denied error at level error; reports any other.
  virtual void report_setup_io_error(std::string_view event, const IoError& error) = 0;
};

inline constexpr std::string_view kSyncAutolaunchStep = "sync_autolaunch";

// Nothing, or the error of the reconciliation on a later start.
Result<void, IoError> run_legacy_transition(LegacyTransitionHost& host, core::CoreServices& core,
                                            platform::Registry& registry, LegacyImportOutcome outcome);

}  // namespace voxmerin::legacy_installation
