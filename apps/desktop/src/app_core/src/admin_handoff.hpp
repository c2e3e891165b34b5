#pragma once

// The restart with administrator rights and the hand-off between the running
// process (the parent) and the elevated one (the child).
//
// The parent starts its own program through the elevation launcher (pkexec)
// with "--show"/"--hidden", "--admin-handoff-token" and a fresh token; the two
// then settle who goes on through one decision file,
// <hand-off folder>/<token>.decision, created exclusively and holding exactly
// "ready" (written by the child near the end of its start-up) or "abort"
// (written by the parent when anything goes wrong on its side). Whoever loses
// the creation race reads the winner's word.
//
// Linux stand-ins: administrator = effective uid 0; the launcher is pkexec
// (looked up on PATH), whose exit code 126 before any decision means the user
// declined; the hand-off folder is `voxmerin-admin-handoff` in the per-user
// temporary folder, passed to the elevated child as VOXMERIN_ADMIN_HANDOFF_DIR
// (its own temporary folder differs).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "voxmerin/common/result.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"

namespace voxmerin::app_core {

inline constexpr std::string_view kAdminHandoffTokenOption = "--admin-handoff-token";
inline constexpr const char* kAdminHandoffDirVariable = "VOXMERIN_ADMIN_HANDOFF_DIR";
// Test seam: "1" makes a root process count as not elevated for the restart.
inline constexpr const char* kNotElevatedTestVariable = "VOXMERIN_TEST_NOT_ELEVATED";

// "administrator restart was cancelled", "administrator restart handoff
// decision_read failed (NotFound): ...", ...
std::string admin_restart_error_text(const AdminRestartError& error);
// "UacCancelled", "HandoffIo { operation: \"decision_read\", ... }", ...
std::string admin_restart_error_debug(const AdminRestartError& error);
AdminRestartError admin_error(AdminRestartError::Case which, std::int32_t code = 0);
AdminRestartError handoff_io_error(std::string_view step, int error_number);

enum class HandoffDecision { pending, ready, abort };

// Reads the decision file: missing or a strict prefix of a word is pending;
// any other content is InvalidDecision; other read failures HandoffIo
// decision_read.
Result<HandoffDecision, AdminRestartError> read_handoff_decision(const std::filesystem::path& path);

struct HandoffTimings {
  std::chrono::milliseconds ready_deadline{30000};
  std::chrono::milliseconds abort_exit_deadline{10000};
  std::chrono::milliseconds poll{20};
  std::chrono::milliseconds collision_wait{250};
};

enum class DecisionWrite { written, found_ready, found_abort };
// Creates the file exclusively and writes `word` ("ready" or "abort"); when
// the file exists, reads it until it is no longer pending (at most the
// collision wait) and answers the decision found there.
Result<DecisionWrite, AdminRestartError> write_handoff_decision(const std::filesystem::path& path,
                                                                std::string_view word,
                                                                const HandoffTimings& timings = {});

// The token of "--admin-handoff-token <uuid>" in lower-case hyphenated form;
// none without the option; InvalidToken when it is repeated, has no value or
// the value is not a UUID (36-character, 32-digit, braced or URN forms).
Result<std::optional<std::string>, AdminRestartError> parse_admin_handoff_token(const std::vector<std::string>& args);

// The hand-off folder: VOXMERIN_ADMIN_HANDOFF_DIR when set (the elevated
// child), else `voxmerin-admin-handoff` in the per-user temporary folder.
Result<std::filesystem::path, std::string> admin_handoff_directory();

struct NotAttempted {};
struct HandedOff {};
struct AdminRestartFailed {
  AdminRestartError error;
};
struct AdminRestartBlocked {
  AdminRestartError error;
};
using AdminRestartOutcome = std::variant<NotAttempted, HandedOff, AdminRestartFailed, AdminRestartBlocked>;

// How the parent starts its elevated copy.
struct AdminLaunch {
  std::vector<std::string> launcher{"pkexec"};  // program and its own arguments
  std::filesystem::path program;                // empty: this program (/proc/self/exe)
  std::filesystem::path handoff_directory;      // empty: admin_handoff_directory()
  bool already_administrator = false;           // geteuid() == 0
  // Variables the elevated child needs to reach the user's display and
  // session (pkexec clears the environment); passed as `env NAME=value`.
  std::vector<std::string> passed_variables{"DISPLAY",
                                            "XAUTHORITY",
                                            "WAYLAND_DISPLAY",
                                            "XDG_RUNTIME_DIR",
                                            "DBUS_SESSION_BUS_ADDRESS",
                                            "XDG_CONFIG_HOME",
                                            "XDG_DATA_HOME",
                                            "HOME",
                                            "TMPDIR",
                                            "LANG",
                                            "VOXMERIN_CONTROL_SOCKET"};
  HandoffTimings timings;
};
AdminLaunch default_admin_launch();

// The parent side: does nothing unless `requested` and not yet administrator.
AdminRestartOutcome run_admin_restart(bool requested, bool visible, const AdminLaunch& launch = default_admin_launch());

// Reads VOXMERIN_RESTART_AS_ADMIN (exactly "1" requests), removes it from the
// environment in every case, and runs the restart.
AdminRestartOutcome early_admin_restart(bool visible, const AdminLaunch& launch = default_admin_launch());

// ---- the child side (the token comes from the process's arguments) ----

// True when the parent decided "abort".
Result<bool, AdminRestartError> read_admin_handoff_abort(const std::vector<std::string>& args,
                                                         const std::filesystem::path& directory);

enum class HandoffReady { no_handoff, recorded, abort_won };
Result<HandoffReady, AdminRestartError> record_admin_handoff_ready(const std::vector<std::string>& args,
                                                                   const std::filesystem::path& directory);

}  // namespace voxmerin::app_core
