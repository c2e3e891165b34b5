/*
 * The parent copies the program's command line behind an elevation launcher, starts it and then
 * polls a small decision file until the child reports ready, leaves early or runs out of time.
 * Both processes build the file's name from the same token, and exclusive creation lets only one
 * of "ready" and "abort" win. The reader and the writer of that file are shared by both sides, and
 * the other steps turn their answers into an outcome. The parent must clear the file before the
 * launch, and may remove it afterwards only when the child is not left in doubt.
 */
#include "admin_handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/common/user_temp.hpp"
#include "voxmerin/common/uuid.hpp"

namespace voxmerin::app_core {

namespace {

using Case = AdminRestartError::Case;

// An underscore is dropped and the letter after it raised, as is the first letter: "not_found"
// becomes "NotFound". Characters other than a to z pass through unchanged.
std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

std::string_view case_name(Case which) {
  switch (which) {
    case Case::UacCancelled: return "UacCancelled";
    case Case::LaunchFailed: return "LaunchFailed";
    case Case::HandoffIo: return "HandoffIo";
    case Case::InvalidToken: return "InvalidToken";
    case Case::InvalidDecision: return "InvalidDecision";
    case Case::ChildExitedBeforeReady: return "ChildExitedBeforeReady";
    case Case::StartupTimedOut: return "StartupTimedOut";
    case Case::MissingProcessHandle: return "MissingProcessHandle";
    case Case::ProcessWaitFailed: return "ProcessWaitFailed";
    case Case::AbortCleanupTimedOut: return "AbortCleanupTimedOut";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new case is not listed.
  return "HandoffIo";
}

constexpr std::string_view kDecisionSuffix = ".decision";

}  // namespace

std::string admin_restart_error_text(const AdminRestartError& e) {
  switch (e.which) {
    case Case::UacCancelled: return "administrator restart was cancelled";
    case Case::LaunchFailed:
      // The code is printed as unsigned, so -1 would read 4294967295.
      return "administrator restart launch failed with Win32 error " +
             std::to_string(static_cast<std::uint32_t>(e.code));
    case Case::HandoffIo:
      return "administrator restart handoff " + e.operation + " failed (" + camel_case(json::enum_name(e.kind)) +
             "): " + e.message;
    case Case::InvalidToken: return "administrator restart handoff token is invalid";
    case Case::InvalidDecision: return "administrator restart handoff decision is invalid";
    case Case::ChildExitedBeforeReady: return "elevated child exited before reporting ready";
    case Case::StartupTimedOut: return "elevated child did not report ready within 30 seconds";
    case Case::MissingProcessHandle: return "ShellExecuteExW returned no elevated child process handle";
    case Case::ProcessWaitFailed:
      return "waiting for elevated child failed with Win32 error " + std::to_string(static_cast<std::uint32_t>(e.code));
    case Case::AbortCleanupTimedOut: return "elevated child did not exit after the cooperative abort decision";
  }
  return {};
}

// Only three cases carry details, and the others are the bare name. A missing os_code is written
// None, and errno 2 is written Some(2).
std::string admin_restart_error_debug(const AdminRestartError& e) {
  std::string out(case_name(e.which));
  if (e.which == Case::LaunchFailed || e.which == Case::ProcessWaitFailed) {
    out += " { code: " + std::to_string(static_cast<std::uint32_t>(e.code)) + " }";
  } else if (e.which == Case::HandoffIo) {
    out += " { operation: \"" + e.operation + "\", kind: " + camel_case(json::enum_name(e.kind)) +
           ", os_code: " + (e.os_code ? "Some(" + std::to_string(*e.os_code) + ")" : std::string("None")) +
           ", message: \"" + e.message + "\" }";
  }
  return out;
}

AdminRestartError admin_error(Case which, std::int32_t code) {
  AdminRestartError e;
  e.which = which;
  e.code = code;
  return e;
}

// Takes an errno value or the value of a std::error_code. Callers must pass errno before another
// call can overwrite it.
AdminRestartError handoff_io_error(std::string_view step, int error_number) {
  AdminRestartError e;
  e.which = Case::HandoffIo;
  e.operation = std::string(step);
  const IoError io = IoError::from_errno(error_number);
  e.kind = io_kind_of(io.kind);
  e.os_code = io.os_code;
  e.message = io.display();
  return e;
}

namespace {

// For failures that come as text without an errno. os_code stays empty, so the debug form shows
// None.
AdminRestartError handoff_io_text(std::string_view step, IoKind kind, std::string message) {
  AdminRestartError e;
  e.which = Case::HandoffIo;
  e.operation = std::string(step);
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// Empty content counts as a prefix, which covers a file that has been created but not written yet.
bool is_prefix_of_word(std::string_view content) {
  return std::string_view("ready").starts_with(content) || std::string_view("abort").starts_with(content);
}

}  // namespace

Result<HandoffDecision, AdminRestartError> read_handoff_decision(const std::filesystem::path& path) {
  // With O_NOFOLLOW a symbolic link at this path makes the open fail, and that is reported as an
  // error and not as pending.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return HandoffDecision::pending;
    return Err(handoff_io_error("decision_read", errno));
  }
  auto bytes = read_to_end(fd.get());
  if (!bytes) return Err(handoff_io_text("decision_read", IoKind::Other, bytes.error()));
  const std::string& content = *bytes;
  // The match is exact: "ready" followed by a newline has six bytes and ends as InvalidDecision.
  if (content == "ready") return HandoffDecision::ready;
  if (content == "abort") return HandoffDecision::abort;
  // A reader can catch the writer between creation and the end of the write. "rea" is therefore
  // pending and worth another read, while "rex" can no longer become a valid word and is an error
  // at once.
  if (content.size() < 5 && is_prefix_of_word(content)) return HandoffDecision::pending;
  return Err(admin_error(Case::InvalidDecision));
}

Result<DecisionWrite, AdminRestartError> write_handoff_decision(const std::filesystem::path& path,
                                                                std::string_view word, const HandoffTimings& timings) {
  // The other process (the elevated child runs as another user) must read it;
  // the folder itself is closed to everyone else.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  // The creation is the race itself: EEXIST means the other side came first. Each way out of the
  // loop below returns, so the writing further down runs only for the process that created the
  // file.
  if (!fd) {
    if (errno != EEXIST) return Err(handoff_io_error("decision_create", errno));
    const auto deadline = std::chrono::steady_clock::now() + timings.collision_wait;
    for (;;) {
      auto decision = VOXMERIN_TRY(read_handoff_decision(path));
      if (decision == HandoffDecision::ready) return DecisionWrite::found_ready;
      if (decision == HandoffDecision::abort) return DecisionWrite::found_abort;
      // Checked after the read, so even a collision wait of zero reads the file once. A file that
      // is still pending by then, 250 ms with the default timings, counts as invalid.
      if (std::chrono::steady_clock::now() >= deadline) return Err(admin_error(Case::InvalidDecision));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // write may take only part of the word, so the loop goes on with the rest. An interrupted call
  // is repeated, and a result of 0 is an error because repeating it might never end.
  std::string_view rest = word;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(handoff_io_error("decision_write", errno));
    if (n == 0) return Err(handoff_io_text("decision_write", IoKind::Other, "failed to write whole buffer"));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return DecisionWrite::written;
}

namespace {

// The 36-character form of the accepted token spellings: 32 digits, the
// hyphenated form in braces, the URN form.
std::optional<std::string> parse_token_text(std::string_view text) {
  std::string hyphenated;
  if (text.starts_with("urn:uuid:")) {
    // Skips the nine characters of "urn:uuid:".
    hyphenated = text.substr(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    // 38 characters are the 36 of the hyphenated form plus the two braces.
    hyphenated = text.substr(1, 36);
  } else if (text.size() == 32 && text.find('-') == std::string_view::npos) {
    // Puts the hyphens back in groups of 8, 4, 4, 4 and 12 digits. Whether they are hexadecimal is
    // left to Uuid::parse.
    hyphenated = std::string(text.substr(0, 8)) + "-" + std::string(text.substr(8, 4)) + "-" +
                 std::string(text.substr(12, 4)) + "-" + std::string(text.substr(16, 4)) + "-" +
                 std::string(text.substr(20));
  } else {
    hyphenated = text;
  }
  auto uuid = Uuid::parse(hyphenated);
  if (!uuid) return std::nullopt;
  // Writing the parsed value out again gives one spelling for all accepted forms. The token is
  // part of the file name, so both processes must arrive at the same text.
  return uuid->to_string();
}

}  // namespace

Result<std::optional<std::string>, AdminRestartError> parse_admin_handoff_token(const std::vector<std::string>& args) {
  std::optional<std::string> token;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != kAdminHandoffTokenOption) continue;
    // A second option is refused even when the first token was valid, and so is an option at the
    // very end of the arguments.
    if (token || i + 1 >= args.size()) return Err(admin_error(Case::InvalidToken));
    // The increment consumes the value, so the scan does not look at it again as an option.
    auto parsed = parse_token_text(args[++i]);
    if (!parsed) return Err(admin_error(Case::InvalidToken));
    token = std::move(parsed);
  }
  return token;
}

Result<std::filesystem::path, std::string> admin_handoff_directory() {
  // A variable that is set but empty is treated as unset.
  if (const char* dir = std::getenv(kAdminHandoffDirVariable); dir && *dir) return std::filesystem::path(dir);
  auto temp = VOXMERIN_TRY(user_temp_folder());
  return temp / "voxmerin-admin-handoff";
}

AdminLaunch default_admin_launch() {
  AdminLaunch launch;
  // Test seam: the tests run as root, and this lets them exercise the
  // restart with a stand-in pkexec.
  const char* seam = std::getenv(kNotElevatedTestVariable);
  // The test variable can only turn the answer from true to false; it does not make an ordinary
  // user count as administrator.
  launch.already_administrator = ::geteuid() == 0 && !(seam && std::string_view(seam) == "1");
  return launch;
}

namespace {

// Sleeps for one poll interval or for the time left, whichever is shorter: with a 20 ms poll and 5
// ms left it sleeps 5 ms. Past the deadline it returns at once.
void sleep_until_next_poll(MonotonicTime deadline, std::chrono::milliseconds poll) {
  const auto now = std::chrono::steady_clock::now();
  if (now < deadline) std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(poll, deadline - now));
}

// Step 10: the child must leave after an "abort".
AdminRestartOutcome wait_for_elevated_child_exit(ChildProcess& child, AdminRestartError error,
                                                 const HandoffTimings& timings) {
  // The outcome tells whether the child is known to be gone. Failed means it has exited, while
  // Blocked means that its exit could not be confirmed.
  const auto deadline = std::chrono::steady_clock::now() + timings.abort_exit_deadline;
  for (;;) {
    auto status = child.try_wait();
    if (!status) return AdminRestartBlocked{admin_error(Case::ProcessWaitFailed, errno)};
    // The exit code does not matter here; the error that led to the abort is the one reported. The
    // status is read before the deadline check, so an exit seen in the last round still counts.
    if (*status) return AdminRestartFailed{std::move(error)};
    if (std::chrono::steady_clock::now() >= deadline)
      return AdminRestartBlocked{admin_error(Case::AbortCleanupTimedOut)};
    sleep_until_next_poll(deadline, timings.poll);
  }
}

// Step 9: "abort", unless the child was ready first.
AdminRestartOutcome abort_admin_handoff(ChildProcess& child, const std::filesystem::path& decision,
                                        AdminRestartError error, const HandoffTimings& timings) {
  auto written = write_handoff_decision(decision, "abort", timings);
  // When the word could not be settled, the write error replaces the original cause, and the child
  // is still given its time to leave.
  if (!written) return wait_for_elevated_child_exit(child, std::move(written).error(), timings);
  // The child created the file first and has taken over, so the parent's own error is dropped.
  if (*written == DecisionWrite::found_ready) return HandedOff{};
  return wait_for_elevated_child_exit(child, std::move(error), timings);
}

AdminRestartOutcome launch_and_wait(bool visible, const AdminLaunch& launch, const std::filesystem::path& directory,
                                    const std::string& token, const std::filesystem::path& decision) {
  std::filesystem::path program = launch.program;
  if (program.empty()) {
    std::error_code ec;
    // The link is resolved here because /proc/self/exe names the program of whichever process
    // opens it, and the command line built below is run by another one.
    program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return AdminRestartFailed{handoff_io_error("current_executable", ec.value())};
  }
  if (launch.launcher.empty()) return AdminRestartFailed{admin_error(Case::LaunchFailed, ENOENT)};
  SpawnOptions options;
  options.program = launch.launcher[0];
  options.args.assign(launch.launcher.begin() + 1, launch.launcher.end());
  options.args.push_back("env");
  options.args.push_back(std::string(kAdminHandoffDirVariable) + "=" + directory.string());
  for (const std::string& name : launch.passed_variables) {
    // Variables that are not set are left out, not passed as empty strings.
    if (const char* value = std::getenv(name.c_str())) options.args.push_back(name + "=" + value);
  }
  // The finished command reads: launcher and its arguments, env, NAME=value pairs, program, --show
  // or --hidden, token option, token. env takes the first argument without an equals sign as the
  // program, so the assignments have to come before it.
  options.args.push_back(program.string());
  options.args.push_back(visible ? "--show" : "--hidden");
  options.args.push_back(std::string(kAdminHandoffTokenOption));
  options.args.push_back(token);
  options.stdin_mode = StdioMode::null;
  auto spawned = ChildProcess::spawn(options);
  if (!spawned) return AdminRestartFailed{admin_error(Case::LaunchFailed, 0)};
  ChildProcess& child = *spawned;

  // The time starts once the launcher is running, so what the user spends at its password prompt
  // counts against the 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + launch.timings.ready_deadline;
  AdminRestartOutcome outcome;
  for (;;) {
    // The decision is read before the exit status, so a "ready" found in this round wins even if
    // the launcher has already ended.
    auto read = read_handoff_decision(decision);
    if (!read) {
      outcome = abort_admin_handoff(child, decision, std::move(read).error(), launch.timings);
      break;
    }
    if (*read == HandoffDecision::ready) {
      outcome = HandedOff{};
      break;
    }
    if (*read == HandoffDecision::abort) {
      // This loop stops as soon as the parent has tried to abort, so an "abort" seen here was
      // already in the file. Nothing is written, and only the child's exit is awaited.
      outcome = wait_for_elevated_child_exit(child, admin_error(Case::StartupTimedOut), launch.timings);
      break;
    }
    auto status = child.try_wait();
    if (!status) {
      outcome = abort_admin_handoff(child, decision, admin_error(Case::ProcessWaitFailed, errno), launch.timings);
      break;
    }
    if (*status) {
      // pkexec answers 126 when the user dismissed the prompt or was not
      // authorised, and 127 when it could not run at all.
      const std::optional<int> code = (*status)->code;
      if (code == 126) {
        outcome = AdminRestartFailed{admin_error(Case::UacCancelled)};
      } else if (code == 127) {
        outcome = AdminRestartFailed{admin_error(Case::LaunchFailed, 127)};
      } else {
        // Any other ending comes here, including exit code 0 and an exit that has no code.
        outcome = AdminRestartFailed{admin_error(Case::ChildExitedBeforeReady)};
      }
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Running out of time is not final: if the child creates the file just before the parent
      // does, the result is still HandedOff.
      outcome = abort_admin_handoff(child, decision, admin_error(Case::StartupTimedOut), launch.timings);
      break;
    }
    sleep_until_next_poll(deadline, launch.timings.poll);
  }
  // An elevated child that took over, or may still run, is left alone.
  if (!child.reaped()) child.release();
  return outcome;
}

}  // namespace

AdminRestartOutcome run_admin_restart(bool requested, bool visible, const AdminLaunch& launch) {
  // Returns before the folder or a file is touched.
  if (!requested || launch.already_administrator) return NotAttempted{};
  std::filesystem::path directory = launch.handoff_directory;
  if (directory.empty()) {
    auto resolved = admin_handoff_directory();
    if (!resolved) return AdminRestartFailed{handoff_io_text("directory_create", IoKind::Other, resolved.error())};
    directory = *resolved;
  }
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return AdminRestartFailed{handoff_io_error("directory_create", ec.value())};
  ::chmod(directory.c_str(), 0700);
  auto uuid = Uuid::new_v4();
  if (!uuid) return AdminRestartFailed{handoff_io_text("directory_create", IoKind::Other, uuid.error())};
  // The same token goes into the file name and onto the child's command line, which is how the
  // child finds this file.
  const std::string token = uuid->to_string();
  const std::filesystem::path decision = directory / (token + std::string(kDecisionSuffix));
  // A leftover file would be taken for the child's answer. ENOENT is the normal case.
  if (::unlink(decision.c_str()) != 0 && errno != ENOENT) {
    return AdminRestartFailed{handoff_io_error("stale_decision_remove", errno)};
  }
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link also counts as present. Only ENOENT
  // lets the launch go ahead.
  if (::lstat(decision.c_str(), &st) == 0) return AdminRestartFailed{admin_error(Case::InvalidDecision)};
  if (errno != ENOENT) return AdminRestartFailed{handoff_io_error("decision_absence_check", errno)};

  AdminRestartOutcome outcome = launch_and_wait(visible, launch, directory, token, decision);
  // After Blocked the child may still be running and has yet to read "abort". Without the file it
  // would find the decision pending and could record "ready".
  if (!std::holds_alternative<AdminRestartBlocked>(outcome)) (void)::unlink(decision.c_str());
  return outcome;
}

AdminRestartOutcome early_admin_restart(bool visible, const AdminLaunch& launch) {
  const char* value = std::getenv("VOXMERIN_RESTART_AS_ADMIN");
  // The value is compared before unsetenv, because the pointer from getenv may not outlive the
  // variable.
  const bool requested = value != nullptr && std::string_view(value) == "1";
  ::unsetenv("VOXMERIN_RESTART_AS_ADMIN");
  return run_admin_restart(requested, visible, launch);
}

Result<bool, AdminRestartError> read_admin_handoff_abort(const std::vector<std::string>& args,
                                                         const std::filesystem::path& directory) {
  auto token = VOXMERIN_TRY(parse_admin_handoff_token(args));
  if (!token) return false;
  auto decision = read_handoff_decision(directory / (*token + std::string(kDecisionSuffix)));
  if (!decision) return Err(std::move(decision).error());
  // Pending and ready both give false, as does a start without a token. This only reads, so asking
  // does not settle the race.
  return *decision == HandoffDecision::abort;
}

Result<HandoffReady, AdminRestartError> record_admin_handoff_ready(const std::vector<std::string>& args,
                                                                   const std::filesystem::path& directory) {
  auto token = VOXMERIN_TRY(parse_admin_handoff_token(args));
  if (!token) return HandoffReady::no_handoff;
  auto written = write_handoff_decision(directory / (*token + std::string(kDecisionSuffix)), "ready");
  if (!written) return Err(std::move(written).error());
  // A "ready" that was already there counts as recorded. After abort_won the parent is waiting for
  // this process to exit, and reports Blocked if that takes longer than its abort deadline.
  return *written == DecisionWrite::found_abort ? HandoffReady::abort_won : HandoffReady::recorded;
}

}  // namespace voxmerin::app_core
