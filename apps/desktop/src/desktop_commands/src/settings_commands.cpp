/*
 * Treats a settings change as one transaction over the store, autostart and the hotkey listener. A
 * save validates, compares the import generation, writes the store and only then applies the
 * runtime part. If applying fails, finished steps are undone in reverse order, and trouble while
 * undoing is added to the first failure. The store's operation lock is held from the generation
 * check to the end, and a reset is the same save fed with the defaults.
 */
#include "voxmerin/desktop_commands/settings_commands.hpp"

#include <mutex>

#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/desktop_data/validation.hpp"
#include "voxmerin/diagnostics/app_log.hpp"
#include "voxmerin/hotkey_listener/error.hpp"
#include "voxmerin/hotkey_listener/hotkey_text.hpp"

namespace voxmerin::desktop_commands {

namespace {

using core::CommandCall;
using core::CommandReply;

constexpr std::string_view kSaveFailed = "Не удалось сохранить настройки.";
constexpr std::string_view kTryAgain = "Попробуйте ещё раз.";

// Missing text is a success with an empty optional, meaning that no such hotkey is set. Only text
// that is present and cannot be parsed is an error.
Result<std::optional<HotkeyBinding>, HotkeyRuntimeError> parse_optional_hotkey(const std::optional<std::string>& text) {
  if (!text) return std::optional<HotkeyBinding>();
  auto parsed = parse_hotkey(*text);
  if (!parsed) return Err(HotkeyRuntimeError::of(std::move(parsed).error()));
  return std::optional<HotkeyBinding>(*parsed);
}

}  // namespace

// Both optional hotkeys are parsed before the host is called, so a bad one leaves the running
// listener as it is. The main hotkey is passed on as text.
Result<void, HotkeyRuntimeError> reset_listener_for(CommandHost& host, const DesktopSettings& settings) {
  auto quick_add = parse_optional_hotkey(settings.quickAddReplacementHotkey);
  VOXMERIN_TRY(quick_add);
  auto repeat = parse_optional_hotkey(settings.repeatLastDictationHotkey);
  VOXMERIN_TRY(repeat);
  return host.reset_hotkey_listener(settings.hotkey, *quick_add, *repeat);
}

SettingsSnapshot read_settings_snapshot(DesktopDataStore& store) {
  // The settings and the generation are read in two steps. The lock keeps an edit from landing
  // between them, which would pair old settings with a new generation.
  std::lock_guard edit(store.operation_lock());
  SettingsSnapshot snapshot{desktop_data_store_settings(store), 0};
  snapshot.importGeneration = store.read([](const DesktopDataFile& f) { return f.importGeneration; });
  return snapshot;
}

// Autostart goes first and the listener second, so a listener failure leaves just autostart to put
// back. The saved settings are not touched here; rolling those back is up to the caller.
Result<void, CommandFailure> apply_runtime_settings(const CommandContext& context, const DesktopSettings& settings,
                                                    bool autostart_enabled) {
  // The comparison is with the state reported by the host, not with the previous settings. If
  // autostart was turned off elsewhere while the setting says on, saving unchanged settings turns
  // it on again.
  const bool change_autostart = settings.autoLaunch != autostart_enabled;
  if (change_autostart) {
    if (auto changed = context.host.set_autostart_enabled(settings.autoLaunch); !changed) {
      return Err(CommandFailure{"autolaunch: " + changed.error(), true});
    }
  }
  auto reset = reset_listener_for(context.host, settings);
  if (reset) {
    commit_runtime_settings(context, settings);
    return Ok{};
  }
  // The expected flag travels with the text, because the caller uses it to choose between advice
  // about the hotkey and a general save error.
  CommandFailure failure{reset.error().display(), !reset.error().expected()};
  if (change_autostart) {
    if (auto restored = context.host.set_autostart_enabled(autostart_enabled); !restored) {
      // The failed restore is joined to the original failure, so the first cause is not lost.
      failure = join_restore_failure(std::move(failure), "failed to restore autolaunch", restored.error());
    }
  }
  return Err(std::move(failure));
}

void commit_runtime_settings(const CommandContext& context, const DesktopSettings& settings) {
  // A false result ends the work here. Only a true one is logged as an invalidation and followed
  // by priming the microphone again, in that order.
  if (!context.state.reconfigure_prepared_microphone(settings.microphoneId, settings.keepMicHot)) return;
  context.state.core().log(AppLogLevel::info, "prepared_microphone_invalidated", "reason=settings;");
  context.host.prime_prepared_microphone("settings_commit");
}

Result<SettingsSnapshot, AppError> save_settings_transaction(const CommandContext& context, DesktopSettings settings,
                                                             std::uint64_t expected_import_generation) {
  CommandState& state = context.state;
  DesktopDataStore& store = context.store;
  // Needs only the submitted values, so it runs before the lock, and rejected input reaches
  // neither the store nor the host. A hotkey conflict gets its own code and text; other rejections
  // share one.
  if (auto valid = check_desktop_settings(settings); !valid) {
    const std::string& text = valid.error().message;
    if (valid.error().reason == SettingsRejection::Reason::hotkey_conflict) {
      return Err(expected_command_error(state, "settings_validation_failed", text, "hotkey_conflict",
                                        "Горячая клавиша уже занята.", "Выберите другую комбинацию."));
    }
    return Err(expected_command_error(state, "settings_validation_failed", text, "settings_invalid",
                                      "Не удалось сохранить настройки: проверьте введённые значения.", std::nullopt));
  }
  std::lock_guard edit(store.operation_lock());
  if (auto same = desktop_data_store_check_import_generation(store, expected_import_generation); !same) {
    return Err(expected_command_error(
        state, "settings_generation_conflict", same.error().message, "configuration_changed", "Настройки изменились",
        "После открытия раздела был импортирован другой профиль, поэтому последнее изменение не применилось. "
        "Загрузите актуальные настройки."));
  }
  // Serves both to detect whether anything changed and as the copy to write back if applying
  // fails.
  const DesktopSettings previous = desktop_data_store_settings(store);
  // Asked before the write, so a failed query returns with nothing to undo. The value is also what
  // autostart is set back to later.
  auto autostart = context.host.autostart_enabled();
  if (!autostart) {
    return Err(unexpected_command_error_from_error(state, "autolaunch_state_query_failed",
                                                   AnyError(ShellError{autostart.error()}), autostart.error(),
                                                   "settings_save_failed", kSaveFailed, kTryAgain));
  }
  // Equal settings skip the write but are still applied, so saving them again resets the listener
  // and brings autostart into line.
  const bool write = settings != previous;
  if (write) {
    if (auto saved = desktop_data_store_save_settings(store, settings); !saved) {
      return Err(unexpected_command_error(state, "settings_transaction_failed", saved.error().display(),
                                          "settings_save_failed", kSaveFailed, kTryAgain));
    }
  }
  auto applied = apply_runtime_settings(context, settings, *autostart);
  if (applied) {
    state.request_ui_sync();
    // The expected generation was confirmed above and the lock is still held, so the caller can
    // use it for its next save.
    return SettingsSnapshot{std::move(settings), expected_import_generation};
  }
  CommandFailure failure = std::move(applied).error();
  // Without a write there is nothing to put back. If writing the previous settings fails as well,
  // that text is joined to the failure reported below.
  if (write) {
    if (auto restored = desktop_data_store_save_settings(store, previous); !restored) {
      failure =
          join_restore_failure(std::move(failure), "failed to restore saved settings", restored.error().display());
    }
  }
  if (failure.unexpected) {
    return Err(unexpected_command_error(state, "settings_transaction_failed", failure.message, "settings_save_failed",
                                        kSaveFailed, kTryAgain));
  }
  // Expected failures come from the listener reset, since a failed autostart change is marked
  // unexpected; hence the advice to check the hotkey.
  return Err(expected_command_error(state, "settings_runtime_apply_failed", failure.message, "settings_apply_failed",
                                    "Не удалось применить настройки.", "Проверьте горячую клавишу."));
}

void register_settings_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                                std::shared_ptr<const DataStoreSlot> stores) {
  dispatcher.set_handler("desktop_get_settings", [stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    return reply_with(read_settings_snapshot(*store));
  });
  dispatcher.set_handler("desktop_save_settings", [host, stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(settings, call.args.required<DesktopSettings>("settings"));
    VOXMERIN_COMMAND_TRY(expected, call.args.required<std::uint64_t>("expectedImportGeneration"));
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    return reply_with(save_settings_transaction({*host, *state, *store}, std::move(settings), expected));
  });
  dispatcher.set_handler("desktop_reset_settings", [host, stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(expected, call.args.required<std::uint64_t>("expectedImportGeneration"));
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    // The defaults pass through the same validation, generation check and rollback as submitted
    // settings, so a reset that fails to apply writes the previous settings back.
    return reply_with(save_settings_transaction({*host, *state, *store}, default_desktop_settings(), expected));
  });
}

}  // namespace voxmerin::desktop_commands
