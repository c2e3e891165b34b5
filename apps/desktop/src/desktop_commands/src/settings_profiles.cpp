/*
 * Writes the desktop configuration out to a JSON profile and brings one back in, in each case
 * after a file dialog. An import first picks and parses the file in a blocking step, then applies
 * the result while holding the store's operation lock: it saves a backup, stores the new
 * configuration and brings the running program in line with it. If that last step fails, the
 * earlier configuration is restored from a snapshot taken at the start. An export takes the same
 * lock just long enough to turn the configuration into text, so neither the dialog nor the file
 * write holds up other edits.
 */
#include "voxmerin/desktop_commands/settings_profiles.hpp"

#include <chrono>
#include <limits>
#include <mutex>

#include "voxmerin/common/atomic_file.hpp"
#include "voxmerin/common/file_read.hpp"
#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/desktop_commands/command_failures.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/desktop_data/history.hpp"
#include "voxmerin/desktop_data/profiles.hpp"
#include "voxmerin/shell/dialogs.hpp"

namespace voxmerin::desktop_commands {

namespace {

using core::CommandCall;
using core::CommandReply;

constexpr std::string_view kImportFailed = "Не удалось импортировать настройки.";
constexpr std::string_view kExportFailed = "Не удалось экспортировать настройки.";
constexpr std::string_view kTryAgain = "Попробуйте ещё раз.";
constexpr std::string_view kOtherFolder = "Выберите другую папку и попробуйте ещё раз.";

// Serves both directions: an import passes an empty default path, an export passes the suggested
// file name. The dialog is tied to the "main" window.
FileDialogRequest profile_dialog(std::string default_path) {
  FileDialogRequest request;
  request.filters.push_back({std::string(kSettingsProfileFilterName), {"*.json"}});
  request.default_path = std::move(default_path);
  request.parent = "main";
  return request;
}

// A Linux path is plain bytes and need not be valid UTF-8, so it is repaired before it goes into a
// reply. The result may differ from the real path, which is why file operations here keep using
// the original.
std::string path_text(const std::filesystem::path& path) { return repair_utf8(path.string()); }

// Import errors built here share one code and one recovery text; the operation name, the logged
// text and, for backup problems, the message tell them apart.
AppError import_failure(CommandState& state, std::string_view operation, std::string_view text,
                        std::string_view message = kImportFailed) {
  return unexpected_command_error(state, operation, text, "settings_import_failed", message, kTryAgain);
}

// Reduces the error to its message. Export calls this inside run_blocking_step and so gets two
// layers of result, one for the step and one for the write.
Result<void, std::string> write_profile_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = write_file_atomically(path, bytes); !written) return Err(written.error().message);
  return Ok{};
}

// Puts the configuration in force before the import back after the running
// program could not follow the imported one; the failure text grows by what
// could not be restored.
CommandFailure roll_back_import(const CommandContext& context, CommandFailure failure,
                                const ConfigurationSnapshot& before, std::uint64_t history_revision,
                                bool autostart_enabled) {
  const DesktopSettings& settings = before.configuration.desktop;
  // The earlier generation and history revision go back together with the configuration, so the
  // failed import's generation number does not stay in force. A failure here is added to the
  // message and the runtime is still rolled back below.
  if (auto restored = desktop_data_store_restore_configuration(context.store, before.configuration,
                                                               before.importGeneration, history_revision);
      !restored) {
    failure =
        join_restore_failure(std::move(failure), "failed to restore saved configuration", restored.error().display());
  }
  std::string runtime;
  // The autostart entry goes back to what the system had before the import.
  if (auto set = context.host.set_autostart_enabled(autostart_enabled); !set) runtime = "autolaunch: " + set.error();
  auto reset = reset_listener_for(context.host, settings);
  // Both problems can occur at once, so they are joined: "autolaunch: a; hotkey: b". If just the
  // hotkey fails there is no leading separator.
  if (!reset) runtime += (runtime.empty() ? "" : "; ") + ("hotkey: " + reset.error().display());
  // Runs even when the autostart entry or the listener could not be restored, so the remaining
  // runtime settings still return to the earlier values.
  commit_runtime_settings(context, settings);
  if (!runtime.empty())
    failure = join_restore_failure(std::move(failure), "failed to restore runtime settings", runtime);
  return failure;
}

}  // namespace

bool is_local_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Milliseconds since the Unix epoch as decimal text, so 1.5 seconds after the epoch gives "1500".
// The value goes into file names and into the profile itself; a negative count is refused.
Result<std::string, std::string> settings_profile_timestamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (ms < 0) return Err(std::string("system clock is before the Unix epoch"));
  return std::to_string(ms);
}

// With data folder /d and timestamp "1500" the result lies in /d/backups/settings and ends in
// "-1500.json". The folder is not created here; the import does that just before writing.
std::filesystem::path settings_backup_path(const std::filesystem::path& data_folder, std::string_view timestamp) {
  return data_folder / "backups" / "settings" / ("Voxmerin-settings-backup-" + std::string(timestamp) + ".json");
}

// Three outcomes share the return type: monostate when the user chose nothing, IoError when the
// file could not be used, or the parsed profile. It touches no stored data, so it can run before
// the operation lock is taken.
PickedProfile pick_settings_profile_file(CommandHost& host) {
  auto chosen = host.dialogs().open(profile_dialog({}));
  if (!chosen || chosen->empty()) return std::monostate{};
  const std::string& path = chosen->front();
  // InvalidInput, not InvalidData: import_settings reports InvalidData as a bad profile and other
  // kinds as a read failure, so a remote path counts as the latter.
  if (!is_local_path(path)) return IoError::custom(IoErrorKind::InvalidInput, std::string(kNotLocalPath));
  auto file = open_regular_file(path);
  if (!file) return std::move(file).error();
  auto profile = import_settings_profile(std::move(file).value(), host.legacy_settings_converter());
  if (!profile) return std::move(profile).error();
  return std::move(*profile);
}

// The order matters. Steps that can fail without changing anything come first: the timestamp, the
// backup text and the autostart query. Then the backup is written, then the store is changed, and
// last the running program. The lock is held to the end, so no other holder of it can edit the
// configuration between the snapshot and a possible rollback.
Result<SettingsImportResult, AppError> apply_settings_profile_import(const CommandContext& context,
                                                                     SettingsProfile profile) {
  CommandState& state = context.state;
  DesktopDataStore& store = context.store;
  std::lock_guard edit(store.operation_lock());
  // Used three times: as the content of the backup, as the base for the next generation and as the
  // state a rollback returns to.
  const ConfigurationSnapshot before = desktop_data_store_configuration_snapshot(store);
  const std::uint64_t history_revision = desktop_data_store_history_snapshot(store).historyRevision;
  auto timestamp = settings_profile_timestamp();
  if (!timestamp) return Err(import_failure(state, "settings_import_timestamp_failed", timestamp.error()));
  const std::filesystem::path data_folder = context.host.data_folder();
  // An empty folder would turn the backup path into the relative "backups/settings/...", which
  // would land in whatever the working directory happens to be.
  if (data_folder.empty()) {
    return Err(import_failure(state, "settings_import_backup_prepare_failed", "application data folder is unknown",
                              "Не удалось создать резервную копию настроек."));
  }
  const std::filesystem::path backup = settings_backup_path(data_folder, *timestamp);
  auto backup_text =
      export_settings_profile(new_settings_profile(context.host.version(), *timestamp, before.configuration));
  if (!backup_text) {
    return Err(import_failure(state, "settings_import_backup_prepare_failed", backup_text.error().display(),
                              "Не удалось создать резервную копию настроек."));
  }
  // Asked of the system and not taken from the stored settings, because a rollback has to restore
  // the real entry. Without an answer there is nothing to go back to, so the import stops before
  // any change.
  auto autostart = context.host.autostart_enabled();
  if (!autostart) return Err(import_failure(state, "autolaunch_state_query_failed", autostart.error()));
  // Moves just the settings out of the profile; its unsupportedLegacyFields are still needed for
  // the reply at the end.
  DesktopConfiguration imported = std::move(profile.settings);
  // Matching the microphone to the present devices is optional: if the list cannot be read, the
  // import goes on with the microphone as the profile gives it. The match works on a copy, which
  // is taken over only when the call returns true.
  if (auto devices = context.host.list_input_devices()) {
    DesktopSettings matched = imported.desktop;
    if (reconcile_legacy_microphone(matched, std::nullopt, *devices)) imported.desktop = std::move(matched);
  }
  // From here on a failure may have changed something the page shows.
  auto transaction_failure = [&](std::string_view text) {
    state.request_ui_sync();
    return import_failure(state, "settings_import_transaction_failed", text);
  };
  // Adding 1 to the largest unsigned value would wrap to 0 and break the count, so this is refused
  // before the backup is written or the store changed.
  if (before.importGeneration == std::numeric_limits<std::uint64_t>::max()) {
    return Err(transaction_failure("import generation overflow"));
  }
  std::error_code created;
  // With an error_code this overload reports failure instead of throwing, and a folder that
  // already exists is not an error, so later imports pass here too.
  std::filesystem::create_directories(backup.parent_path(), created);
  if (created) return Err(transaction_failure(created.message()));
  // The backup must be on disk before the store changes; if it cannot be written, the old
  // configuration stays in force.
  if (auto written = write_profile_file(backup, *backup_text); !written)
    return Err(transaction_failure(written.error()));
  // A page that loaded its data at generation 4 still sends 4 after an import has made it 5, which
  // is how a save based on old data is recognised.
  const std::uint64_t generation = before.importGeneration + 1;
  auto applied = desktop_data_store_apply_imported_configuration(store, imported, generation);
  if (!applied) return Err(transaction_failure(applied.error().display()));
  // Taken from what the store returned, not from the imported value, so the running program and
  // the reply follow what was really stored.
  const DesktopSettings settings = applied->desktop;
  if (auto runtime = apply_runtime_settings(context, settings, *autostart); !runtime) {
    // Read before the next statement moves the error away.
    const bool expected = !runtime.error().unexpected;
    CommandFailure failure =
        roll_back_import(context, std::move(runtime).error(), before, history_revision, *autostart);
    state.request_ui_sync();
    // The advice to check the hotkey is given when neither the original failure nor the rollback
    // was unexpected. Otherwise the general import failure is reported, with the joined text in
    // the log.
    if (expected && !failure.unexpected) {
      return Err(expected_command_error(
          state, "settings_import_runtime_apply_failed", failure.message, "settings_import_apply_failed",
          "Не удалось применить импортированные настройки.", "Проверьте горячую клавишу."));
    }
    return Err(import_failure(state, "settings_import_transaction_failed", failure.message));
  }
  state.request_ui_sync();
  return SettingsImportResult{SettingsImportApplied{path_text(backup), SettingsSnapshot{settings, generation},
                                                    generation, std::move(profile.unsupportedLegacyFields)}};
}

// Two layers of result are unpacked in turn: first whether the blocking step itself ran, then
// which of the three outcomes the picker gave.
Result<SettingsImportResult, AppError> import_settings(const CommandContext& context) {
  auto picked = run_blocking_step([&] { return pick_settings_profile_file(context.host); });
  if (!picked) return Err(import_failure(context.state, "settings_import_task_failed", picked.error()));
  // Cancelling is a normal answer, not an error, and leaves the store untouched.
  if (std::holds_alternative<std::monostate>(*picked)) return SettingsImportResult{UserCancelled{}};
  if (const IoError* error = std::get_if<IoError>(&*picked)) {
    const bool invalid = error->kind == IoErrorKind::InvalidData;
    return Err(expected_command_error_from_error(
        context.state, "settings_import_read", AnyError(*error), error->display(),
        invalid ? "settings_import_invalid" : "settings_import_read_failed", "Не удалось прочитать файл настроек.",
        "Проверьте доступ к файлу и формат настроек Voxmerin."));
  }
  return apply_settings_profile_import(context, std::move(std::get<SettingsProfile>(*picked)));
}

Result<SettingsExportResult, AppError> export_settings(const CommandContext& context) {
  CommandState& state = context.state;
  auto failure = [&](std::string_view operation, std::string_view text, std::string_view recovery = kTryAgain) {
    return unexpected_command_error(state, operation, text, "settings_export_failed", kExportFailed, recovery);
  };
  // This timestamp only names the file. The profile gets a second one taken under the lock, since
  // the dialog may stay open for a long time in between.
  auto suggested = settings_profile_timestamp();
  if (!suggested) return Err(failure("settings_export_timestamp_failed", suggested.error()));
  auto chosen = run_blocking_step(
      [&] { return context.host.dialogs().save(profile_dialog("Voxmerin-settings-" + *suggested + ".json")); });
  if (!chosen) return Err(failure("settings_export_dialog_task_failed", chosen.error()));
  if (!*chosen) return SettingsExportResult{UserCancelled{}};
  const std::string path = **chosen;
  if (!is_local_path(path)) return Err(failure("settings_export_path_failed", kNotLocalPath, kOtherFolder));
  // Declared outside the block so the text outlives the lock and can be written after its release.
  std::string bytes;
  {
    std::lock_guard edit(context.store.operation_lock());
    const ConfigurationSnapshot current = desktop_data_store_configuration_snapshot(context.store);
    auto exported_at = settings_profile_timestamp();
    if (!exported_at) return Err(failure("settings_export_timestamp_failed", exported_at.error()));
    auto text =
        export_settings_profile(new_settings_profile(context.host.version(), *exported_at, current.configuration));
    if (!text) return Err(failure("settings_export_serialize_failed", text.error().display()));
    bytes = std::move(*text);
  }
  auto written = run_blocking_step([&] { return write_profile_file(path, bytes); });
  if (!written) return Err(failure("settings_export_write_task_failed", written.error()));
  // A failed write is an expected error with the advice to choose another folder, whereas a step
  // that could not run, handled above, is unexpected.
  if (!*written) {
    return Err(expected_command_error(state, "settings_export_write_failed", written->error(), "settings_export_failed",
                                      "Не удалось сохранить файл настроек.", kOtherFolder));
  }
  return SettingsExportResult{SettingsExported{path_text(path)}};
}

void register_settings_profile_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                                        std::shared_ptr<const DataStoreSlot> stores) {
  // Wraps a work function into a command handler. The handlers hold copies of the shared pointers,
  // which keeps host and slot alive, and the store is asked for on every call, not at
  // registration.
  auto handler = [host, stores](auto work) {
    return [host, stores, work](CommandCall& call) {
      VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
      VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
      return reply_with(work(CommandContext{*host, *state, *store}));
    };
  };
  dispatcher.set_handler("desktop_import_settings", handler(import_settings));
  dispatcher.set_handler("desktop_export_settings", handler(export_settings));
}

}  // namespace voxmerin::desktop_commands
