/*
 * Builds the tables of pages and commands that the rest of the program looks things up in, and the
 * default values in JSON. Small templates turn a C++ type into a pointer to its run-time shape, so
 * a row names its argument and answer types and the shapes follow from them. Both tables are built
 * at their first use and then stay unchanged, which lets callers keep pointers into them. The
 * defaults are made anew at each call. A command is found by its name, the first column of its
 * row.
 */
#include "voxmerin/frontend_contract/command_table.hpp"

#include "voxmerin/app_update/status.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/desktop_data/history.hpp"
#include "voxmerin/records/records.hpp"

namespace voxmerin::frontend_contract {

namespace {

// Short names for the route and page columns, to keep the rows below readable. They live in the
// unnamed namespace, so such brief names can't clash with those of another source file.
constexpr auto S = CommandRoute::synchronous;
constexpr auto A = CommandRoute::asynchronous;
constexpr auto M = Surface::main;
constexpr auto W = Surface::widget;
constexpr auto N = Surface::notification;
using u64 = std::uint64_t;

template <class T>
CommandArg arg(std::string_view key) {
  // The shape is a static object inside shape_of, one for each type, so its address stays good for
  // as long as the table does. The key is only a view: pass a string literal, not a temporary
  // string, or the row would point at freed text.
  return {key, &shape_of<T>()};
}

template <class T = void>
const Shape* answer() {
  // Without a type argument T is void, whose shape is `nothing`: the page gets null on success.
  // The pointer is therefore set even for a command that has nothing to say, and a reader of the
  // table need not test it for null.
  return &shape_of<T>();
}

// The arguments of the notification window's commands: which notice it shows.
std::vector<CommandArg> notice(std::vector<CommandArg> more = {}) {
  // The id and the generation come first in each of these commands, and whatever the command adds
  // follows them. For notification_resize the list becomes id, generation, height; with no extras
  // it is the first two alone. Changing these two changes the arguments of every row that calls
  // this function.
  std::vector<CommandArg> args{arg<std::string>("id"), arg<u64>("generation")};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

template <class T>
DefaultValue default_value(std::string_view page_name, const T& value) {
  // Shape and JSON both come from the same T, so the type the pages are told and the value they
  // get can't drift apart. The text is stored as a string of its own and does not depend on
  // `value` afterwards.
  return {page_name, &shape_of<T>(), *json::to_compact(value)};
}

}  // namespace

const std::vector<SurfaceSpec>& surface_table() {
  // A static inside the function is built at the first call, and the language makes that safe when
  // several threads arrive together. The main page has no fallback labels; the widget and the
  // notification have two each, listed in order. Code that must recognise a page by its window has
  // to look at these labels as well as at the first one.
  static const std::vector<SurfaceSpec> table = {
      {M, "main", "main", {}},
      {W, "widget", "widget", {"widget-retry", "widget-opaque"}},
      {N, "notification", "notification", {"notification-recovery", "notification-opaque"}},
  };
  return table;
}

// Rows are filled by position, so their columns must keep the order of CommandSpec's fields: name,
// route, page, the page's name, arguments, answer, window. A row that stops after the answer
// leaves `window` false, as all rows of the main page do. The page's name is unique only within
// one page: "getSnapshot" stands for get_widget_snapshot on the widget and for
// get_notification_snapshot on the notification. The order of the arguments is part of the
// contract too: desktop_save_commands takes the snapshot first and expectedImportGeneration
// second.
const std::vector<CommandSpec>& command_table() {
  // Building the rows also builds the shapes they mention, since each arg and answer call asks
  // shape_of for one. A type used in several rows, such as FilesSnapshot, is described once and
  // shared, so those rows hold the same pointer.
  static const std::vector<CommandSpec> table = {
      {"desktop_initialize", S, M, "initialize", {}, answer<bool>()},
      {"desktop_get_home", S, M, "getHome", {}, answer<HomeSnapshot>()},
      {"desktop_retry_last_insertion", A, M, "retryLastInsertion", {arg<std::string>("id")}, answer<HomeSnapshot>()},
      {"desktop_get_overview", S, M, "getOverview", {}, answer<OverviewStatistics>()},
      {"desktop_reset_statistics", S, M, "resetStatistics", {}, answer<OverviewStatistics>()},
      {"desktop_get_history", S, M, "getHistory", {}, answer<HistoryResult>()},
      {"desktop_set_history_enabled", S, M, "setHistoryEnabled", {arg<bool>("enabled")}, answer<HistoryResult>()},
      {"desktop_delete_history_item", S, M, "deleteHistoryItem", {arg<std::string>("id")}, answer<HistoryResult>()},
      {"desktop_clear_history", S, M, "clearHistory", {}, answer<HistoryResult>()},
      {"desktop_get_commands", S, M, "getCommands", {}, answer<CommandsResult>()},
      {"desktop_save_commands",
       S,
       M,
       "saveCommands",
       {arg<CommandsSnapshot>("snapshot"), arg<u64>("expectedImportGeneration")},
       answer<CommandsResult>()},
      {"desktop_reset_commands",
       S,
       M,
       "resetCommands",
       {arg<u64>("expectedImportGeneration")},
       answer<CommandsResult>()},
      {"desktop_pick_command_target",
       A,
       M,
       "pickCommandTarget",
       {arg<CommandPickerKind>("kind")},
       answer<std::optional<std::string>>()},
      {"desktop_test_command", S, M, "testCommand", {arg<VoiceCommand>("command")}, answer()},
      {"desktop_test_ai", S, M, "testAi", {arg<AiCommandSettings>("settings")}, answer<AiProviderTestResult>()},
      {"desktop_set_command_trigger_editor_focused",
       S,
       M,
       "setCommandTriggerEditorFocused",
       {arg<bool>("focused")},
       answer()},
      {"desktop_get_replacements", S, M, "getReplacements", {}, answer<ReplacementsResult>()},
      {"desktop_validate_replacements",
       S,
       M,
       "validateReplacements",
       {arg<ReplacementsSnapshot>("snapshot")},
       answer<std::vector<ReplacementValidationIssue>>()},
      {"desktop_save_replacements",
       S,
       M,
       "saveReplacements",
       {arg<ReplacementsSnapshot>("snapshot"), arg<u64>("expectedImportGeneration")},
       answer<ReplacementsResult>()},
      {"desktop_reset_replacements",
       S,
       M,
       "resetReplacements",
       {arg<u64>("expectedImportGeneration")},
       answer<ReplacementsResult>()},
      {"desktop_get_files", S, M, "getFiles", {}, answer<FilesSnapshot>()},
      {"desktop_add_files", S, M, "addFiles", {arg<std::vector<std::string>>("paths")}, answer<FilesSnapshot>()},
      {"desktop_retry_file", S, M, "retryFile", {arg<std::string>("id")}, answer<FilesSnapshot>()},
      {"desktop_cancel_file", S, M, "cancelFile", {arg<std::string>("id")}, answer<FilesSnapshot>()},
      {"desktop_clear_files", S, M, "clearFiles", {}, answer<FilesSnapshot>()},
      {"desktop_update_file_text",
       S,
       M,
       "updateFileText",
       {arg<std::string>("id"), arg<std::string>("text")},
       answer<FilesSnapshot>()},
      {"desktop_export_file",
       A,
       M,
       "exportFile",
       {arg<std::string>("id"), arg<TranscriptExportFormat>("format")},
       answer()},
      {"desktop_get_settings", S, M, "getSettings", {}, answer<SettingsSnapshot>()},
      {"desktop_get_microphones", S, M, "getMicrophones", {}, answer<std::vector<MicrophoneEntry>>()},
      {"desktop_save_settings",
       S,
       M,
       "saveSettings",
       {arg<DesktopSettings>("settings"), arg<u64>("expectedImportGeneration")},
       answer<SettingsSnapshot>()},
      {"desktop_reset_settings",
       S,
       M,
       "resetSettings",
       {arg<u64>("expectedImportGeneration")},
       answer<SettingsSnapshot>()},
      {"desktop_capture_hotkey", A, M, "captureHotkey", {}, answer<HotkeyCaptureResult>()},
      {"desktop_cancel_hotkey_capture", S, M, "cancelHotkeyCapture", {}, answer()},
      {"desktop_test_microphone",
       A,
       M,
       "testMicrophone",
       {arg<ChannelOf<float>>("onLevel")},
       answer<MicrophoneTestResult>()},
      {"desktop_export_settings", A, M, "exportSettings", {}, answer<SettingsExportResult>()},
      {"desktop_import_settings", A, M, "importSettings", {}, answer<SettingsImportResult>()},
      {"desktop_open_system_target", S, M, "openSystemTarget", {arg<std::string>("target")}, answer()},
      {"desktop_get_update", S, M, "getUpdate", {}, answer<app_update::AppUpdateSnapshot>()},
      {"desktop_get_preview_updates_enabled", S, M, "getPreviewUpdatesEnabled", {}, answer<bool>()},
      {"desktop_toggle_preview_updates", A, M, "togglePreviewUpdates", {}, answer<bool>()},
      {"desktop_set_update_dialog_open", S, M, "setUpdateDialogOpen", {arg<bool>("open")}, answer()},
      {"desktop_check_for_update", A, M, "checkForUpdate", {}, answer<app_update::AppUpdateSnapshot>()},
      {"desktop_download_update", A, M, "downloadUpdate", {}, answer<app_update::AppUpdateSnapshot>()},
      {"desktop_install_update", A, M, "installUpdate", {}, answer<app_update::AppUpdateSnapshot>()},
      {"desktop_get_legacy_folder_prompt", S, M, "getLegacyFolderPrompt", {}, answer<std::optional<std::string>>()},
      {"desktop_respond_legacy_folder_prompt", S, M, "respondLegacyFolderPrompt", {arg<bool>("confirmed")}, answer()},
      {"get_quick_add_replacement_request",
       S,
       M,
       "getQuickAddReplacementRequest",
       {},
       answer<std::optional<QuickAddReplacementRequest>>()},
      {"acknowledge_quick_add_replacement_request",
       S,
       M,
       "acknowledgeQuickAddReplacementRequest",
       {arg<std::string>("id")},
       answer()},
      {"desktop_get_monitoring_id", S, M, "getMonitoringId", {}, answer<std::optional<std::string>>()},
      {"request_error_details",
       S,
       M,
       "requestErrorDetails",
       {arg<AppError>("error"), arg<std::optional<ErrorDetails>>("details")},
       answer()},
      {"get_pending_error_details", S, M, "getPendingErrorDetails", {}, answer<std::vector<ErrorDetailsEntry>>()},
      {"acknowledge_error_details", S, M, "acknowledgeErrorDetails", {arg<std::vector<u64>>("ids")}, answer()},
      {"retain_error_details", S, M, "retainErrorDetails", {}, answer()},
      {"get_widget_snapshot", S, W, "getSnapshot", {}, answer<WidgetSnapshot>()},
      {"widget_set_error_mode", S, W, "setErrorMode", {arg<bool>("enabled")}, answer(), true},
      {"widget_present_error", S, W, "presentError", {arg<AppError>("error")}, answer(), true},
      {"register_widget_audio_level_channel",
       S,
       W,
       "registerAudioLevelChannel",
       {arg<ChannelOf<WidgetAudioLevelSample>>("channel")},
       answer<AudioLevelChannelRegistration>(),
       true},
      {"unregister_widget_audio_level_channel",
       S,
       W,
       "unregisterAudioLevelChannel",
       {arg<u64>("registrationId")},
       answer(),
       true},
      {"get_notification_snapshot", S, N, "getSnapshot", {}, answer<NotificationSnapshot>(), true},
      {"notification_ready", A, N, "ready", notice(), answer(), true},
      {"notification_painted", A, N, "painted", notice(), answer(), true},
      {"notification_hover_state", A, N, "setHovering", notice({arg<bool>("hovering")}), answer(), true},
      {"notification_close", A, N, "close", notice(), answer(), true},
      {"notification_hidden", A, N, "hidden", notice(), answer(), true},
      {"notification_resize", A, N, "resize", notice({arg<double>("height")}), answer(), true},
      {"notification_activate", A, N, "activate", notice(), answer(), true},
  };
  // Handed out by reference: a copy would give the rows new addresses, and the pointers from
  // find_command refer to the rows of this one table.
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  // A plain search from the top, comparing whole names with case counted. If two rows had the same
  // name, the later one could never be reached, so a new command needs a name not used on any
  // page.
  for (const CommandSpec& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  // An unknown name is an ordinary answer and not an error here; the caller must test for null
  // before using the result.
  return nullptr;
}

// Each entry pairs the name of a function on the pages' side with the value it answers. The native
// defaults are the source, so a changed default reaches this list without an edit here; a new kind
// of default needs a line of its own. The list is returned by value and belongs to the caller,
// while the shapes in it remain shared statics.
std::vector<DefaultValue> default_values() {
  return {
      default_value("defaultDesktopSettings", default_desktop_settings()),
      default_value("defaultCommandsSnapshot", default_commands_snapshot()),
      default_value("defaultReplacementRules", default_replacement_rules()),
  };
}

}  // namespace voxmerin::frontend_contract
