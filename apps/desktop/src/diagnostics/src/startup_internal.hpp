#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "owned_mutex.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostics/startup_diagnostics.hpp"

namespace voxmerin {

// The operating system and architecture this program reports for itself.
inline constexpr std::string_view kOsName = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view kArchName = "aarch64";
#else
inline constexpr std::string_view kArchName = "x86_64";
#endif

// Says once, on standard error and in the logs still written, that a log is
// off or has moved to the temporary folder, and why (nothing while both
// logs are written where they belong). Needs the application log attached.
void tell_when_logging_is_off(StartupDiagnostics& d);

struct StartupDiagnostics::Impl {
  // The mode lock may be held while the log lock is taken, never the reverse.
  OwnedMutex mode_mutex;
  StartupLogMode mode = StartupLogMode::Buffering;
  std::deque<std::string> pending;

  OwnedMutex log_mutex;
  LogStatus status;
  std::deque<std::string> ring;
  std::optional<std::filesystem::path> fallback;
  bool truncated = false;
  bool loss_untold = false;  // a write failed since the last look

  std::mutex failed_step_mutex;
  std::optional<std::string> failed_step;

  OwnedMutex last_failure_mutex;
  std::optional<Diagnostic> last_failure;
  OwnedMutex record_mutex;
  std::optional<std::pair<Diagnostic, std::string>> latest_startup_record;
};

}  // namespace voxmerin

namespace voxmerin {

class StartupDiagnosticsAccess {
 public:
  static StartupDiagnostics::Impl& impl(StartupDiagnostics& d) { return *d.impl_; }
};

}  // namespace voxmerin
