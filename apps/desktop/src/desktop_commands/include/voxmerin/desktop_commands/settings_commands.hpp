#pragma once

// The settings page's commands: desktop_get_settings, desktop_save_settings
// and desktop_reset_settings. Save and reset run one transaction: validate,
// compare the import generation, store, then bring autostart, the global
// hotkeys and the prepared microphone in line (apply_runtime_settings, shared
// with the settings profile import); when applying fails the previous
// settings are written back.

#include <cstdint>
#include <memory>
#include <string_view>

#include "voxmerin/desktop_commands/command_failures.hpp"
#include "voxmerin/desktop_commands/desktop_commands.hpp"
#include "voxmerin/records/frontend_results.hpp"

namespace voxmerin::desktop_commands {

// The stored settings with their import generation, read under the edit lock.
SettingsSnapshot read_settings_snapshot(DesktopDataStore& store);

// The whole save: the snapshot of the saved settings with the generation the
// caller sent, or the AppError of the failed step (nothing left changed,
// except what a failed restore names).
Result<SettingsSnapshot, AppError> save_settings_transaction(const CommandContext& context, DesktopSettings settings,
                                                             std::uint64_t expected_import_generation);

// Brings the running program in line with `settings` (already stored; the
// caller holds the edit lock): autostart (against `autostart_enabled`, its
// state before), the hotkey listener, then commit_runtime_settings. A failure
// is expected only when the listener refused the hotkey or another listener
// holds it; autostart is put back on a hotkey failure.
Result<void, CommandFailure> apply_runtime_settings(const CommandContext& context, const DesktopSettings& settings,
                                                    bool autostart_enabled);

// The hotkey listener for `settings`: its two optional bindings parsed (a
// parse failure is the listener error's text), then the reset.
Result<void, HotkeyRuntimeError> reset_listener_for(CommandHost& host, const DesktopSettings& settings);

// The prepared microphone follows the settings; cannot fail.
void commit_runtime_settings(const CommandContext& context, const DesktopSettings& settings);

void register_settings_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                                std::shared_ptr<const DataStoreSlot> stores);

}  // namespace voxmerin::desktop_commands
