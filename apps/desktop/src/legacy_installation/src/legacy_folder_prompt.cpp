/*
 * Finds the folder of an earlier installation, keeps the result for a prompt and opens the folder
 * once the user agrees. wake_legacy_folder_prompt stores a path or an error in the mutex-guarded
 * LegacyFolderPrompt and then signals the main window. respond_legacy_folder_prompt empties that
 * holder, checks the folder again and asks the host to open it. Failures of the search and of the
 * opening both go through legacy_folder_access_error. open_folder_in_file_manager starts xdg-open
 * through a shell and waits a bounded time for that shell.
 */
#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/legacy_installation/legacy_folder_prompt.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/shared_helpers.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/legacy_installation/legacy_installation.hpp"

namespace voxmerin::legacy_installation {

namespace {

constexpr std::string_view kDetectionFailedCode = "legacy_folder_detection_failed";
constexpr std::string_view kDetectionFailedMessage = "Не удалось проверить наличие старой версии Voxmerin.";
constexpr std::string_view kOpenFailedCode = "legacy_folder_open_failed";
constexpr std::string_view kOpenFailedMessage = "Не удалось открыть папку старой версии.";
constexpr std::string_view kRightsRecovery = "Проверьте права доступа к папке старой версии.";
constexpr std::string_view kRetryRecovery = "Попробуйте ещё раз при следующем запуске приложения.";

// Whether `path` is a regular file (links followed); false when it does not exist.
Result<bool, IoError> regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOENT alone means absence. Other codes, such as EACCES or ENOTDIR, stay errors, so an
    // unreadable folder is not taken for one without an old version.
    if (errno == ENOENT) return false;
    return Err(IoError::from_errno(errno));
  }
  return S_ISREG(st.st_mode);
}

}  // namespace

LegacyFolderPrompt::Content LegacyFolderPrompt::get() const {
  std::lock_guard lock(mutex_);
  return content_;
}

void LegacyFolderPrompt::set(Content content) {
  std::lock_guard lock(mutex_);
  content_ = std::move(content);
}

LegacyFolderPrompt::Content LegacyFolderPrompt::take() {
  std::lock_guard lock(mutex_);
  // Reading and clearing happen under one lock, so of two concurrent answers just one gets the
  // content and the other sees monostate.
  return std::exchange(content_, std::monostate{});
}

// Both files must be regular files. When the program is absent the uninstaller is not looked at,
// so an error there cannot surface.
Result<bool, IoError> is_legacy_installation_folder(const std::filesystem::path& folder) {
  auto program = regular_file_at(folder / kLegacyExecutableName);
  VOXMERIN_TRY(program);
  if (!*program) return false;
  return regular_file_at(folder / kLegacyUninstallerName);
}

Result<std::optional<std::filesystem::path>, IoError> find_legacy_installation_folder() {
  const std::array<std::string, 2> names = {"ProgramFiles", "ProgramFiles(x86)"};
  std::vector<std::string> seen;
  for (const std::string& value : collect_present_env_vars(names)) {
    // Both variables can hold the same directory, which is then probed once. The comparison is
    // textual: "/p" and "/p/" count as two values.
    if (std::find(seen.begin(), seen.end(), value) != seen.end()) continue;
    seen.push_back(value);
    const std::filesystem::path folder = std::filesystem::path(value) / kLegacyFolderName;
    auto found = is_legacy_installation_folder(folder);
    // An error in the first directory ends the search, even if the second one holds a match.
    VOXMERIN_TRY(found);
    if (*found) return std::optional<std::filesystem::path>(folder);
  }
  return std::optional<std::filesystem::path>();
}

AppError legacy_folder_access_error(core::CoreServices& core, std::string_view code, std::string_view message,
                                    const IoError& error) {
  const std::string detail = error.display();
  // A denied access is an expected error: it is logged, gets advice about rights and carries no
  // event id. Other kinds are reported as failures, and the id from that report, if there is one,
  // goes into the error.
  if (error.kind == IoErrorKind::PermissionDenied) {
    AppError e = app_error_with_recovery(
        app_error_with_diagnostic(expected_app_error(code, message), diagnostic_from_message(code, detail)),
        kRightsRecovery);
    core.log_app_error(code, detail, e);
    return e;
  }
  std::optional<std::string> event_id = core.report_failure(code, detail);
  return app_error_with_recovery(app_error_with_diagnostic(unexpected_app_error(code, message, std::move(event_id)),
                                                           diagnostic_from_error(code, AnyError(error))),
                                 kRetryRecovery);
}

void wake_legacy_folder_prompt(LegacyFolderPrompt& prompt, LegacyFolderPromptHost& host, core::CoreServices& core,
                               bool visible_start) {
  if (visible_start) {
    auto found = find_legacy_installation_folder();
    // An error and a found folder replace the stored content; finding nothing leaves the holder as
    // it was.
    if (!found) {
      prompt.set(legacy_folder_access_error(core, kDetectionFailedCode, kDetectionFailedMessage, found.error()));
    } else if (*found) {
      prompt.set(**found);
    }
  }
  // Sent on hidden starts and empty searches too, so the event alone does not mean there is a
  // folder to show. A failed send is reported, and the content stays stored.
  if (auto sent = host.emit_to_main_window(frontend_contract::events::legacy_folder_ready); !sent) {
    (void)core.report_failure("legacy_folder_wake_failed", sent.error());
  }
}

Result<void, IoError> open_legacy_folder_in_explorer(LegacyFolderPrompt& prompt, LegacyFolderPromptHost& host,
                                                     bool confirmed) {
  // Taken before `confirmed` is examined, so a refusal also uses up the prompt, and a failure
  // further down does not leave it for another attempt.
  const LegacyFolderPrompt::Content content = prompt.take();
  // Null for monostate and for a stored AppError, so both end as success with nothing opened.
  const auto* folder = std::get_if<std::filesystem::path>(&content);
  if (!folder || !confirmed) return Ok{};
  // Time has passed since detection. A folder that no longer qualifies is quietly skipped and not
  // reported as an error.
  auto still_there = is_legacy_installation_folder(*folder);
  VOXMERIN_TRY(still_there);
  if (!*still_there) return Ok{};
  return host.open_folder(*folder);
}

Result<void, AppError> respond_legacy_folder_prompt(LegacyFolderPrompt& prompt, LegacyFolderPromptHost& host,
                                                    core::CoreServices& core, bool confirmed) {
  auto opened = open_legacy_folder_in_explorer(prompt, host, confirmed);
  if (!opened) return Err(legacy_folder_access_error(core, kOpenFailedCode, kOpenFailedMessage, opened.error()));
  return Ok{};
}

Result<void, IoError> open_folder_in_file_manager(const std::filesystem::path& folder) {
  // The shell starts xdg-open in the background and ends at once, so the
  // opener outlives no child of ours; 127 says it is not installed.
  SpawnOptions options;
  options.program = "/bin/sh";
  // The folder travels as "$1" and is not pasted into the script text, so spaces, quotes or dollar
  // signs in it reach xdg-open unchanged. The "sh" before it fills $0.
  options.args = {"-c", "command -v xdg-open >/dev/null 2>&1 || exit 127; xdg-open \"$1\" </dev/null >/dev/null 2>&1 &",
                  "sh", folder.string()};
  options.stdin_mode = options.stdout_mode = options.stderr_mode = StdioMode::null;
  auto child = ChildProcess::spawn(options);
  if (!child) return Err(IoError::custom(IoErrorKind::Other, std::move(child).error()));
  // The five seconds cover the shell alone. As xdg-open runs in the background, exit code 0 means
  // it was launched, not that a window appeared.
  auto status = child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!status) return Err(IoError::custom(IoErrorKind::Other, std::move(status).error()));
  // An empty status means the shell was still running at the deadline, so it is killed before the
  // timeout is returned.
  if (!*status) {
    (void)child->kill_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    return Err(IoError::custom(IoErrorKind::TimedOut, "the file manager did not start in time"));
  }
  // Must come before the general check, which would also catch 127 and hide the reason.
  if ((*status)->code == 127) return Err(IoError::custom(IoErrorKind::NotFound, "xdg-open is not installed"));
  if (!(*status)->success()) return Err(IoError::custom(IoErrorKind::Other, "the file manager could not be started"));
  return Ok{};
}

}  // namespace voxmerin::legacy_installation
