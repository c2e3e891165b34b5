#pragma once

// desktop_pick_command_target: the browse buttons of the voice-command
// editor. A program file (one filter, "Программы", for the file types a
// program command can start) or a folder (the folder to open, a shell
// command's working folder) is chosen in the system dialog; the answer is
// its absolute path as UTF-8 text, or null when the user cancelled. Nothing
// is stored. The dialog has no title and no parent window, and it blocks
// only the command's own worker.

#include <memory>
#include <optional>
#include <string>

#include "voxmerin/desktop_commands/desktop_commands.hpp"
#include "voxmerin/records/commands.hpp"

namespace voxmerin {

struct FileDialogRequest;

}  // namespace voxmerin

namespace voxmerin::desktop_commands {

inline constexpr std::string_view kCommandProgramFilterName = "Программы";

// The dialog for `kind`: a folder picker for both folder kinds.
FileDialogRequest command_picker_dialog(CommandPickerKind kind);

// The whole command: the chosen path, none when cancelled, or the AppError.
Result<std::optional<std::string>, AppError> pick_command_target(CommandHost& host, CommandState& state,
                                                                 CommandPickerKind kind);

void register_command_target_picker(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host);

}  // namespace voxmerin::desktop_commands
