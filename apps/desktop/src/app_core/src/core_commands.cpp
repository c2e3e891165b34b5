/*
 * Connects command names to small handlers that unpack the call's arguments, fetch what they need
 * and answer with JSON text. Shared objects such as the error queue and AppState are looked up by
 * type at call time, so they may be registered after the handlers but must be there before the
 * first call. The data store comes from the captured slot instead, also at each call. A lookup or
 * argument that fails ends the handler early with an error reply, before any change is made.
 */
#include "core_commands.hpp"

#include <unistd.h>

#include "app_state.hpp"
#include "error_details.hpp"
#include "managed_state.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/desktop_data/files.hpp"
#include "voxmerin/desktop_data/history.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostics/failure_reporters.hpp"
#include "voxmerin/diagnostics/panic.hpp"
#include "voxmerin/legacy_installation/legacy_folder_prompt.hpp"

namespace voxmerin::app_core {

// Handlers capture core and stores by value, so the dispatcher keeps both alive for as long as it
// holds the handlers. Setting a name twice replaces the earlier handler, which makes the order of
// registration calls matter.
void register_core_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<core::CoreServices> core,
                            std::shared_ptr<const desktop_commands::DataStoreSlot> stores) {
  dispatcher.set_handler("request_error_details", [](core::CommandCall& call) {
    VOXMERIN_COMMAND_TRY(error, call.args.required<AppError>("error"));
    VOXMERIN_COMMAND_TRY(details, call.args.optional<ErrorDetails>("details"));
    VOXMERIN_COMMAND_TRY(queue, call.state<ErrorDetailsQueue>("queue"));
    // Details are optional for the caller but not for the queue: when they are left out, a default
    // ErrorDetails is queued with the error.
    queue->request(std::move(error), details.value_or(ErrorDetails{}));
    return core::CommandReply::null();
  });
  dispatcher.set_handler("get_pending_error_details", [](core::CommandCall& call) {
    VOXMERIN_COMMAND_TRY(queue, call.state<ErrorDetailsQueue>("queue"));
    // This handler only reports the pending entries. Confirming them is the separate
    // acknowledge_error_details command, which names them by id.
    return core::CommandReply::value(serialize_error_details_entries(queue->pending()));
  });
  dispatcher.set_handler("acknowledge_error_details", [](core::CommandCall& call) {
    VOXMERIN_COMMAND_TRY(queue, call.state<ErrorDetailsQueue>("queue"));
    VOXMERIN_COMMAND_TRY(ids, call.args.required<std::vector<std::uint64_t>>("ids"));
    queue->acknowledge(ids);
    return core::CommandReply::null();
  });
  dispatcher.set_handler("retain_error_details", [](core::CommandCall& call) {
    VOXMERIN_COMMAND_TRY(queue, call.state<ErrorDetailsQueue>("queue"));
    queue->retain();
    return core::CommandReply::null();
  });

  dispatcher.set_handler("get_widget_snapshot", [](core::CommandCall& call) {
    VOXMERIN_COMMAND_TRY(state, call.state<AppState>("state"));
    return core::CommandReply::value(serialize_widget_snapshot(state->read_widget_snapshot()));
  });
  dispatcher.set_handler("desktop_set_command_trigger_editor_focused", [](core::CommandCall& call) {
    VOXMERIN_COMMAND_TRY(focused, call.args.required<bool>("focused"));
    VOXMERIN_COMMAND_TRY(state, call.state<AppState>("appState"));
    // This is one flag and not a count, so the last call wins: true, true, false leaves it false
    // even if two editors had reported focus.
    state->command_trigger_editor_focused.store(focused);
    return core::CommandReply::null();
  });
  dispatcher.set_handler("notification_resize", [core](core::CommandCall& call) {
    VOXMERIN_COMMAND_TRY(id, call.args.required<std::string>("id"));
    VOXMERIN_COMMAND_TRY(generation, call.args.required<std::uint64_t>("generation"));
    VOXMERIN_COMMAND_TRY(height, call.args.required<double>("height"));
    VOXMERIN_COMMAND_TRY(state, call.state<AppState>("state"));
    try {
      const std::shared_ptr<core::DesktopWindows>& windows = state->windows();
      // A request that does not match the calling window, id and generation is dropped, yet still
      // gets the null reply of a successful one. A late resize for a replaced notification is thus
      // no error for the page.
      if (windows && windows->notification_resize_matches(call.window, id, generation)) {
        windows->request_notification_resize(id, generation, height);
      }
      return core::CommandReply::null();
    } catch (...) {
      // The exception text is taken once and used for both the failure report and the reply's
      // diagnostic. The event id from the report goes into the error shown to the user, which ties
      // the two together.
      const std::string text = panic_payload_text(std::current_exception());
      auto event_id = core->report_failure("notification_resize_join_failed", text);
      return core::CommandReply::error(app_error_with_diagnostic(
          unexpected_app_error("notification_resize_failed", "Не удалось изменить размер уведомления.", event_id),
          diagnostic_from_message("notification_resize_join_failed", text)));
    }
  });

  dispatcher.set_handler("desktop_get_monitoring_id", [](core::CommandCall& call) {
    VOXMERIN_COMMAND_TRY(identity, call.state<MonitoringIdentity>("identity"));
    // A missing id is a valid answer and becomes the JSON literal null; an existing one is quoted
    // and escaped as a JSON string.
    return core::CommandReply::value(identity->id ? json_quote(*identity->id) : std::string("null"));
  });
  dispatcher.set_handler("desktop_get_legacy_folder_prompt", [](core::CommandCall& call) {
    VOXMERIN_COMMAND_TRY(prompt, call.state<legacy_installation::LegacyFolderPrompt>("prompt"));
    const legacy_installation::LegacyFolderPrompt::Content content = prompt->get();
    // The content has three outcomes: a stored error fails the command, a path is returned as a
    // string, and anything else falls through to null, meaning no prompt.
    if (auto* error = std::get_if<AppError>(&content)) return core::CommandReply::error(*error);
    if (auto* path = std::get_if<std::filesystem::path>(&content))
      return core::CommandReply::value(json_quote(path->string()));
    return core::CommandReply::null();
  });

  dispatcher.set_handler("desktop_get_overview", [stores](core::CommandCall& call) {
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    return core::CommandReply::value(*json::to_compact(desktop_data_store_overview_statistics(*store)));
  });
  dispatcher.set_handler("desktop_get_files", [stores](core::CommandCall& call) {
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    return core::CommandReply::value(serialize_files_snapshot(desktop_data_store_files_snapshot(*store)));
  });
  dispatcher.set_handler("desktop_initialize", [stores](core::CommandCall& call) {
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    (void)desktop_data_store_overview_statistics(*store);
    (void)desktop_data_store_settings(*store);
    // The overview and settings are read first and their results dropped; the reply only tells
    // whether the process runs with root rights. It uses the effective user id, so 0 gives true
    // and 1000 gives false.
    return core::CommandReply::value(::geteuid() == 0 ? "true" : "false");
  });
  // No request can be pending before the quick-add replacement flow is there;
  // that flow registers its own handler over this one.
  dispatcher.set_handler("get_quick_add_replacement_request",
                         [](core::CommandCall&) { return core::CommandReply::null(); });
  dispatcher.set_handler("desktop_get_preview_updates_enabled", [stores](core::CommandCall& call) {
    VOXMERIN_COMMAND_TRY(store, stores->require(call.command));
    // The flag is copied out inside the read callback, so no reference into the store's data is
    // used after the read ends.
    const bool enabled = store->read([](const DesktopDataFile& file) { return file.previewUpdatesEnabled; });
    return core::CommandReply::value(enabled ? "true" : "false");
  });
}

}  // namespace voxmerin::app_core
