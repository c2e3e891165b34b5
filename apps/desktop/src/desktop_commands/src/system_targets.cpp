/*
 * Opens things outside the program for the page, chosen by a word: web addresses, the log folder,
 * the recognition archive and the sound input settings; it can also restart the program. A word is
 * looked up in the web table first and then compared with the fixed names, and one that matches
 * neither is an error. Failures to launch go through one helper, which reports them under a shared
 * code.
 */
#include "voxmerin/desktop_commands/system_targets.hpp"

#include <array>
#include <filesystem>
#include <utility>

#include "voxmerin/common/io_error.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/desktop_commands/command_failures.hpp"
#include "voxmerin/platform/launcher.hpp"

namespace voxmerin::desktop_commands {

namespace {

using core::CommandCall;
using core::CommandReply;

constexpr std::string_view kCode = "system_target_open_failed";
constexpr std::string_view kTryAgain = "Попробуйте ещё раз.";
constexpr std::string_view kSectionNotOpened = "Не удалось открыть системный раздел.";

// The size is part of the type, so it must change along with the entries: too many do not compile,
// too few leave blank pairs at the end. A word used here hides the same word in
// open_system_target, which consults this table first.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kWebTargets{{
    {"help", "https://voxmerin.ru/help"},
    {"website", "https://voxmerin.ru"},
    {"socialVk", "https://vk.com/voxmerin"},
    {"supportVk", "https://vk.me/voxmerin"},
    {"socialTelegram", "https://t.me/voxmerin"},
    {"supportTelegram", "https://t.me/voxmerin_support"},
}};

// The launcher is given text, so a path that is not valid UTF-8 is repaired first.
std::string path_text(const std::filesystem::path& path) { return repair_utf8(path.string()); }

// A start that failed: the starter's text goes to the log and the report.
Result<void, AppError> started(CommandState& state, Result<void, std::string> start, std::string_view message) {
  if (start) return Ok{};
  return Err(unexpected_command_error(state, "system_target_open_failed", start.error(), kCode, message, kTryAgain));
}

Result<void, AppError> open_logs(CommandHost& host, CommandState& state) {
  const std::filesystem::path local = host.local_app_folder();
  // An empty base would leave the relative path "logs", so it is refused here.
  if (local.empty()) {
    return Err(unexpected_command_error(state, "log_directory_resolve_failed",
                                        "local application data folder is unavailable", kCode,
                                        "Не удалось открыть папку логов.", std::nullopt));
  }
  return started(state, host.launcher().open(path_text(local / "logs")), kSectionNotOpened);
}

// Separates two cases: an unknown data folder is an unexpected failure, while a missing archive
// folder is an expected state with its own code and the message that the archive is still empty.
Result<void, AppError> open_recognition_archive(CommandHost& host, CommandState& state) {
  const std::filesystem::path roaming = host.data_folder();
  if (roaming.empty()) {
    const IoError error = IoError::custom(IoErrorKind::NotFound, "application data folder is unavailable");
    return Err(unexpected_command_error_from_error(state, "archive_directory_resolve_failed", AnyError(error),
                                                   error.display(), kCode, "Не удалось открыть архив распознаваний.",
                                                   std::nullopt));
  }
  const std::filesystem::path archive = roaming / "recognition-archive";
  // The overload with an error_code does not throw; if the query fails it returns false, so that
  // case is answered like a missing folder.
  std::error_code ignored;
  if (!std::filesystem::is_directory(archive, ignored)) {
    return Err(expected_command_error(state, "recognition_archive_missing",
                                      "recognition archive directory does not exist", "recognition_archive_empty",
                                      "Архив распознаваний пока пуст.", std::nullopt));
  }
  return started(state, host.launcher().open(path_text(archive)), kSectionNotOpened);
}

}  // namespace

// The comparison is exact and case-sensitive: "help" is found, "Help" is not. The returned view
// points into the constant table and stays valid after the call.
std::optional<std::string_view> system_target_web_address(std::string_view target) {
  for (const auto& [word, address] : kWebTargets) {
    if (word == target) return address;
  }
  return std::nullopt;
}

Result<void, AppError> open_system_target(CommandHost& host, CommandState& state, std::string_view target) {
  if (auto address = system_target_web_address(target)) {
    return started(state, host.launcher().open(*address), "Не удалось открыть ссылку.");
  }
  if (target == "logs") return open_logs(host, state);
  if (target == "recognitionArchive") return open_recognition_archive(host, state);
  // Both words lead to the same sound input settings.
  if (target == "microphone" || target == "microphonePrivacy") {
    return started(state, host.launcher().open_sound_input_settings(), kSectionNotOpened);
  }
  if (target == "restart" || target == "restartAsAdmin") {
    // The argument is true for "restartAsAdmin" and false for "restart". The call's outcome is not
    // looked at; the reply is success.
    host.restart_program(target == "restartAsAdmin");
    return Ok{};
  }
  // No recovery text is given, since trying again with the same word would end here again.
  return Err(unexpected_command_error(state, "unsupported_system_target", "unsupported system target", kCode,
                                      kSectionNotOpened, std::nullopt));
}

void register_system_target_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host) {
  // The handler's copy of the shared pointer keeps the host alive for as long as the handler is
  // registered.
  dispatcher.set_handler("desktop_open_system_target", [host](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(target, call.args.required<std::string>("target"));
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    auto opened = open_system_target(*host, *state, target);
    if (!opened) return CommandReply::error(opened.error());
    return CommandReply::null();
  });
}

}  // namespace voxmerin::desktop_commands
