/*
 * Lets the user pick the target of a voice command in a file or folder dialog. The handler reads
 * the kind and the state, the kind shapes the dialog request, and the chosen path goes back as
 * repaired UTF-8 text. Choosing nothing is a normal result, told apart from a failure by an empty
 * optional.
 */
#include "voxmerin/desktop_commands/command_target_picker.hpp"

#include "voxmerin/common/utf.hpp"
#include "voxmerin/desktop_commands/command_failures.hpp"
#include "voxmerin/desktop_commands/settings_profiles.hpp"
#include "voxmerin/shell/dialogs.hpp"

namespace voxmerin::desktop_commands {

namespace {

using core::CommandCall;
using core::CommandReply;

constexpr std::string_view kCode = "command_picker_failed";
constexpr std::string_view kTryAgain = "Попробуйте ещё раз.";

}  // namespace

FileDialogRequest command_picker_dialog(CommandPickerKind kind) {
  FileDialogRequest request;
  if (kind == CommandPickerKind::Program) {
    // Programs on Linux mostly have no extension (executables, `#!`
    // scripts) beside `.sh` and `.desktop`: every file is offered and the
    // voice command's validation judges the choice.
    request.filters.push_back({std::string(kCommandProgramFilterName), {"*"}});
  } else {
    request.directory = true;
  }
  return request;
}

Result<std::optional<std::string>, AppError> pick_command_target(CommandHost& host, CommandState& state,
                                                                 CommandPickerKind kind) {
  // Opening waits for the user and so runs as a blocking step. The result has two layers: an
  // error, or an optional list of paths.
  auto chosen = run_blocking_step([&] { return host.dialogs().open(command_picker_dialog(kind)); });
  if (!chosen) {
    return Err(unexpected_command_error(state, "command_picker_task_failed", chosen.error(), kCode,
                                        "Не удалось открыть выбор файла.", kTryAgain));
  }
  // Has to come before front(), which needs a non-empty list. Paths after the first are ignored.
  if (!*chosen || (*chosen)->empty()) return std::optional<std::string>();
  const std::string& path = (*chosen)->front();
  if (!is_local_path(path)) {
    return Err(unexpected_command_error(state, "command_picker_path_failed", kNotLocalPath, kCode,
                                        "Не удалось выбрать файл.", kTryAgain));
  }
  // The check above sees the raw path; the repair comes last, because a Linux file name need not
  // be valid UTF-8.
  return std::optional<std::string>(repair_utf8(path));
}

void register_command_target_picker(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host) {
  dispatcher.set_handler("desktop_pick_command_target", [host](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(kind, call.args.required<CommandPickerKind>("kind"));
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    return reply_with(pick_command_target(*host, *state, kind));
  });
}

}  // namespace voxmerin::desktop_commands
