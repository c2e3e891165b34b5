#pragma once

// Settings profiles of the settings page. desktop_export_settings saves the
// configuration in force as a profile file where the user chooses;
// desktop_import_settings reads a chosen profile (this program's or the
// earlier product's), writes a backup of the configuration in force under
// <data folder>/backups/settings, applies the imported one under a new import
// generation and brings the running program in line, or puts everything back.
// The AI key never goes into a file (the profile writer leaves it empty); an
// import keeps the stored key only for an unchanged endpoint (the store).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "voxmerin/common/io_error.hpp"
#include "voxmerin/desktop_commands/settings_commands.hpp"
#include "voxmerin/records/settings_profile.hpp"

namespace voxmerin::desktop_commands {

inline constexpr std::string_view kSettingsProfileFilterName = "Voxmerin Settings";
inline constexpr std::string_view kNotLocalPath = "selected path is not a local filesystem path";

// Whether a dialog's answer is a path of the local file system (an absolute
// path), not an address the dialog handed back for a remote location.
bool is_local_path(std::string_view path);

// Whole milliseconds since the Unix epoch, in decimal digits, or the clock's failure.
Result<std::string, std::string> settings_profile_timestamp();

// "<data folder>/backups/settings/Voxmerin-settings-backup-<timestamp>.json".
std::filesystem::path settings_backup_path(const std::filesystem::path& data_folder, std::string_view timestamp);

// The dialog and the read: none when cancelled, the profile, or the read failure.
using PickedProfile = std::variant<std::monostate, SettingsProfile, IoError>;
PickedProfile pick_settings_profile_file(CommandHost& host);

// The transaction for a read profile (the caller does not hold the edit lock).
Result<SettingsImportResult, AppError> apply_settings_profile_import(const CommandContext& context,
                                                                     SettingsProfile profile);

Result<SettingsImportResult, AppError> import_settings(const CommandContext& context);
Result<SettingsExportResult, AppError> export_settings(const CommandContext& context);

void register_settings_profile_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                                        std::shared_ptr<const DataStoreSlot> stores);

}  // namespace voxmerin::desktop_commands
