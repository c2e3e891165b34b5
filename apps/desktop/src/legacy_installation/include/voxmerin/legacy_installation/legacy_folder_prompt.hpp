#pragma once

// The offer to open the earlier installation's program folder (under the
// folders that `ProgramFiles` and `ProgramFiles(x86)` name), so that the
// user can run its uninstaller from there.
//
// A visible start looks for the folder once (wake_legacy_folder_prompt) and
// tells the main window with "legacy-folder-ready"; the window reads the
// prompt (desktop_get_legacy_folder_prompt: the folder, null, or the error of
// the search) as often as it likes and answers once
// (respond_legacy_folder_prompt), which uses the prompt up.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/core/core_services.hpp"
#include "voxmerin/common/io_error.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/records/app_error.hpp"

namespace voxmerin::legacy_installation {

inline constexpr std::string_view kLegacyFolderName = "Voxmerin";

// The prompt's content: nothing to offer, the folder, or the failure to look.
class LegacyFolderPrompt {
 public:
  using Content = std::variant<std::monostate, std::filesystem::path, AppError>;
  Content get() const;
  void set(Content content);
  // The content, leaving the prompt empty.
  Content take();

 private:
  mutable std::mutex mutex_;
  Content content_;
};

// What the prompt needs of the application.
class LegacyFolderPromptHost {
 public:
  virtual ~LegacyFolderPromptHost() = default;
  // Sends an event with a null payload to the window labelled "main".
  virtual Result<void, std::string> emit_to_main_window(std::string_view event) = 0;
  // Shows the folder in the file manager without waiting for it.
  virtual Result<void, IoError> open_folder(const std::filesystem::path& folder) = 0;
};

// Whether `Voxmerin.exe` and `Uninstall Voxmerin.exe` in `folder` are both
// regular files (links followed); a file-system error other than not-found.
Result<bool, IoError> is_legacy_installation_folder(const std::filesystem::path& folder);
// The first of $ProgramFiles/Voxmerin and $ProgramFiles(x86)/Voxmerin (set
// variables only, a repeated value once) that is the installation's folder.
Result<std::optional<std::filesystem::path>, IoError> find_legacy_installation_folder();

// The user-facing error for a failure to look at or open the folder: a
// permission problem is expected and only logged; anything else is
// reported and unexpected.
AppError legacy_folder_access_error(core::CoreServices& core, std::string_view code, std::string_view message,
                                    const IoError& error);

// Fills the prompt on a visible start and sends "legacy-folder-ready".
void wake_legacy_folder_prompt(LegacyFolderPrompt& prompt, LegacyFolderPromptHost& host, core::CoreServices& core,
                               bool visible_start);

// Takes the prompt; when it held a folder and `confirmed`, opens the folder
// if it is still the installation's.
Result<void, IoError> open_legacy_folder_in_explorer(LegacyFolderPrompt& prompt, LegacyFolderPromptHost& host,
                                                     bool confirmed);

// The command desktop_respond_legacy_folder_prompt: nothing, or the
// "legacy_folder_open_failed" error.
Result<void, AppError> respond_legacy_folder_prompt(LegacyFolderPrompt& prompt, LegacyFolderPromptHost& host,
                                                    core::CoreServices& core, bool confirmed);

// Opens a folder in the desktop's file manager (xdg-open), not waiting for it.
Result<void, IoError> open_folder_in_file_manager(const std::filesystem::path& folder);

}  // namespace voxmerin::legacy_installation
