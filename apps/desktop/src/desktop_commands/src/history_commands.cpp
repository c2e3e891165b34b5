/*
 * Serves the history commands and the statistics reset. The three edits go through edit_history,
 * which takes the store's operation lock, runs the edit and answers with the history as it then
 * stands, so the caller needs no second request. Reading the history takes the same lock and gives
 * the same kind of reply. The statistics reset stands apart: it replies with the statistics and
 * announces a change of the home data.
 */
#include "voxmerin/desktop_commands/history_commands.hpp"

#include <mutex>

#include "voxmerin/desktop_commands/command_failures.hpp"
#include "voxmerin/desktop_data/history.hpp"
#include "voxmerin/records/frontend_results.hpp"

namespace voxmerin::desktop_commands {

namespace {

using core::CommandCall;
using core::CommandReply;

constexpr std::string_view kTryAgain = "Попробуйте ещё раз.";

// One history edit under the edit lock: the store operation, then the fresh
// history; a failed save is answered with `code` (also the operation name).
template <class Edit>
CommandReply edit_history(CommandState& state, DesktopDataStore& store, std::string_view code, std::string_view message,
                          Edit edit) {
  // Held from the edit through the snapshot below, so no other holder of this lock can change the
  // history in between and the reply shows the state right after this edit.
  std::lock_guard lock(store.operation_lock());
  auto edited = edit();
  // A failed edit returns before the snapshot is taken, so the error reply carries no history.
  if (!edited) {
    const IoError& error = edited.error();
    return CommandReply::error(
        unexpected_command_error_from_error(state, code, AnyError(error), error.display(), code, message, kTryAgain));
  }
  return CommandReply::value(serialize_history_result(desktop_data_store_history_snapshot(store)));
}

}  // namespace

void register_history_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost>,
                               std::shared_ptr<const DataStoreSlot> stores) {
  dispatcher.set_handler("desktop_get_history", [stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    // Without the lock, a read could fall between the steps of an edit made through edit_history.
    std::lock_guard lock(store->operation_lock());
    return CommandReply::value(serialize_history_result(desktop_data_store_history_snapshot(*store)));
  });
  dispatcher.set_handler("desktop_set_history_enabled", [stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    VOXMERIN_COMMAND_TRY(enabled, call.args.required<bool>("enabled"));
    // The lambda refers to locals of this handler, which works because edit_history runs it before
    // returning.
    return edit_history(*state, *store, "history_save_failed", "Не удалось сохранить настройку истории.",
                        [&] { return desktop_data_store_set_history_enabled(*store, enabled); });
  });
  dispatcher.set_handler("desktop_delete_history_item", [stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    VOXMERIN_COMMAND_TRY(id, call.args.required<std::string>("id"));
    return edit_history(*state, *store, "history_delete_failed", "Не удалось удалить запись из истории.",
                        [&] { return desktop_data_store_delete_history_item(*store, id); });
  });
  dispatcher.set_handler("desktop_clear_history", [stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    return edit_history(*state, *store, "history_clear_failed", "Не удалось очистить историю.",
                        [&] { return desktop_data_store_clear_history(*store); });
  });
  dispatcher.set_handler("desktop_reset_statistics", [stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    auto statistics = desktop_data_store_reset_statistics(*store);
    if (!statistics) {
      const IoError& error = statistics.error();
      return CommandReply::error(unexpected_command_error_from_error(*state, "statistics_reset_failed", AnyError(error),
                                                                     error.display(), "statistics_reset_failed",
                                                                     "Не удалось сбросить статистику.", kTryAgain));
    }
    // Sent only after a successful reset, as a failed one has returned above, and before the reply
    // is built.
    core::emit_desktop_home_changed(state->core());
    return reply_with(*statistics);
  });
}

}  // namespace voxmerin::desktop_commands
