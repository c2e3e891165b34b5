/*
 * Connects front-end command names to registered handlers and answers each call with JSON. A fixed
 * table decides which names exist and whether a command runs on the caller's thread or through the
 * supplied spawn function. Both routes end in the same run step, which looks up the handler,
 * parses the arguments, calls the handler and resolves or rejects the call. Handlers are guarded
 * by a mutex and can be registered or replaced while calls are being dispatched.
 */
#include "voxmerin/app_core/command_dispatch.hpp"

#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostics/panic.hpp"

namespace voxmerin::app_core {

namespace {
// Short names that keep the table to one row per command.
constexpr auto S = CommandRoute::synchronous;
constexpr auto A = CommandRoute::asynchronous;
}  // namespace

// The single list of accepted names: set_handler and dispatch both refuse a name that is absent
// here, so a new command needs a row before its handler can be registered. Rows that leave out the
// last field get its default.
const std::vector<CommandSpec>& desktop_command_table() {
  // Built once on first use and never changed, so pointers to its rows stay valid for tasks that
  // run later on another thread.
  static const std::vector<CommandSpec> table = {
      {"desktop_initialize", S, {}},
      {"desktop_get_home", S, {}},
      {"desktop_retry_last_insertion", A, {"id"}},
      {"desktop_get_overview", S, {}},
      {"desktop_reset_statistics", S, {}},
      {"desktop_get_history", S, {}},
      {"desktop_set_history_enabled", S, {"enabled"}},
      {"desktop_delete_history_item", S, {"id"}},
      {"desktop_clear_history", S, {}},
      {"desktop_get_commands", S, {}},
      {"desktop_save_commands", S, {"snapshot", "expectedImportGeneration"}},
      {"desktop_reset_commands", S, {"expectedImportGeneration"}},
      {"desktop_pick_command_target", A, {"kind"}},
      {"desktop_test_command", S, {"command"}},
      {"desktop_test_ai", S, {"settings"}},
      {"desktop_set_command_trigger_editor_focused", S, {"focused"}},
      {"desktop_get_replacements", S, {}},
      {"desktop_validate_replacements", S, {"snapshot"}},
      {"desktop_save_replacements", S, {"snapshot", "expectedImportGeneration"}},
      {"desktop_reset_replacements", S, {"expectedImportGeneration"}},
      {"desktop_get_files", S, {}},
      {"desktop_add_files", S, {"paths"}},
      {"desktop_retry_file", S, {"id"}},
      {"desktop_cancel_file", S, {"id"}},
      {"desktop_clear_files", S, {}},
      {"desktop_update_file_text", S, {"id", "text"}},
      {"desktop_export_file", A, {"id", "format"}},
      {"desktop_get_settings", S, {}},
      {"desktop_get_microphones", S, {}},
      {"desktop_save_settings", S, {"settings", "expectedImportGeneration"}},
      {"desktop_reset_settings", S, {"expectedImportGeneration"}},
      {"desktop_capture_hotkey", A, {}},
      {"desktop_cancel_hotkey_capture", S, {}},
      {"desktop_test_microphone", A, {"onLevel"}},
      {"desktop_export_settings", A, {}},
      {"desktop_import_settings", A, {}},
      {"desktop_open_system_target", S, {"target"}},
      {"desktop_get_update", S, {}},
      {"desktop_get_preview_updates_enabled", S, {}},
      {"desktop_toggle_preview_updates", A, {}},
      {"desktop_set_update_dialog_open", S, {"open"}},
      {"desktop_check_for_update", A, {}},
      {"desktop_download_update", A, {}},
      {"desktop_install_update", A, {}},
      {"desktop_get_legacy_folder_prompt", S, {}},
      {"desktop_respond_legacy_folder_prompt", S, {"confirmed"}},
      {"get_quick_add_replacement_request", S, {}},
      {"acknowledge_quick_add_replacement_request", S, {"id"}},
      {"desktop_get_monitoring_id", S, {}},
      {"request_error_details", S, {"error", "details"}},
      {"get_pending_error_details", S, {}},
      {"acknowledge_error_details", S, {"ids"}},
      {"retain_error_details", S, {}},
      {"get_widget_snapshot", S, {}},
      {"widget_set_error_mode", S, {"enabled"}, true},
      {"widget_present_error", S, {"error"}, true},
      {"register_widget_audio_level_channel", S, {"channel"}, true},
      {"unregister_widget_audio_level_channel", S, {"registrationId"}, true},
      {"get_notification_snapshot", S, {}, true},
      {"notification_ready", A, {"id", "generation"}, true},
      {"notification_painted", A, {"id", "generation"}, true},
      {"notification_hover_state", A, {"id", "generation", "hovering"}, true},
      {"notification_close", A, {"id", "generation"}, true},
      {"notification_hidden", A, {"id", "generation"}, true},
      {"notification_resize", A, {"id", "generation", "height"}, true},
      {"notification_activate", A, {"id", "generation"}, true},
  };
  return table;
}

const CommandSpec* find_desktop_command(std::string_view name) {
  // A linear scan with an exact, case-sensitive match; null means the name is unknown.
  for (const CommandSpec& spec : desktop_command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Quotes the text so that the reply is a JSON string, since the json field goes to the responder
// as it is.
CommandReply CommandReply::refusal(std::string_view text) { return {false, json_quote(text)}; }

CommandReply CommandReply::error(const AppError& e) {
  auto text = json::to_compact(app_error_to_json_value(e));
  // If the error cannot be serialised, the serialiser's own message is quoted instead, and the
  // front end still gets valid JSON.
  return {false, text ? std::move(*text) : json_quote(text.error().message)};
}

CommandDispatcher::CommandDispatcher(StateRegistry& registry, Shell* shell,
                                     std::function<bool(std::function<void()>)> spawn)
    : registry_(registry), shell_(shell), spawn_(std::move(spawn)) {}

void CommandDispatcher::set_handler(std::string_view name, CommandHandler handler) {
  // An unknown name is a programming mistake and panics at registration, because dispatch would
  // never reach such a handler. Registering a known name twice replaces the earlier handler.
  if (!find_desktop_command(name)) panic("no front-end command named " + std::string(name));
  std::lock_guard lock(mutex_);
  handlers_.insert_or_assign(std::string(name), std::move(handler));
}

bool CommandDispatcher::has_handler(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return handlers_.contains(name);
}

// False means only that the name is unknown, and the call is then left untouched and unanswered
// for the caller. True means the call was taken over, even if it ends in a rejection. After an
// asynchronous command, the caller's object has been moved from.
bool CommandDispatcher::dispatch(Invocation& call) {
  const CommandSpec* spec = find_desktop_command(call.command);
  if (!spec) return false;
  if (spec->route == CommandRoute::synchronous) {
    run(*spec, call);
    return true;
  }
  // Shared ownership is needed because std::function requires a copyable callable and because this
  // function still needs the responder if spawning fails.
  auto moved = std::make_shared<Invocation>(std::move(call));
  // The task captures this, so the dispatcher must outlive it. A false from spawn_ has to mean
  // that the task will not run; otherwise the call could be answered twice. An empty spawn_ counts
  // as a failure to start.
  const bool spawned = spawn_ && spawn_([this, spec, moved] { run(*spec, *moved); });
  if (!spawned) moved->responder.reject_text("command " + std::string(spec->name) + " could not be started");
  return true;
}

void CommandDispatcher::run(const CommandSpec& spec, Invocation& call) {
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(spec.name);
    // Copies the handler and calls it after the lock is released. A slow handler then does not
    // block other commands, and a handler may call set_handler or has_handler without deadlocking
    // on this mutex.
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    call.responder.reject_text(state_not_managed_text("handler", spec.name));
    return;
  }
  // Parsing comes before the handler is called, so malformed arguments are rejected without any of
  // its effects taking place.
  auto args = CommandArgs::from(call);
  if (!args) {
    call.responder.reject_text(args.error());
    return;
  }
  CommandCall command{spec.name, call.window, *args, registry_, shell_};
  CommandReply reply;
  try {
    reply = handler(command);
  } catch (...) {
    reply = CommandReply::refusal("command " + std::string(spec.name) +
                                  " panicked: " + panic_payload_text(std::current_exception()));
  }
  if (reply.ok) {
    call.responder.resolve(std::move(reply.json));
  } else {
    call.responder.reject(std::move(reply.json));
  }
}

}  // namespace voxmerin::app_core
