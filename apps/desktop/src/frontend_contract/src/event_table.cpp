/*
 * Ties each event the program sends to its pages to three things: the surface that receives it,
 * the key the page knows it by and the shape of its payload. The table is built on the first call
 * and then shared by const reference, so later calls cost nothing and pointers to its rows stay
 * valid.
 */
#include "voxmerin/frontend_contract/event_table.hpp"

#include "voxmerin/app_update/status.hpp"
#include "voxmerin/records/frontend_results.hpp"

namespace voxmerin::frontend_contract {

namespace {

// Left without a type, T is void, so an event that carries no data still points at a shape and
// readers need no null check.
template <class T = void>
const Shape* payload() {
  return &shape_of<T>();
}

}  // namespace

const std::vector<EventSpec>& event_table() {
  constexpr auto M = Surface::main;
  constexpr auto W = Surface::widget;
  constexpr auto N = Surface::notification;
  // The key "snapshotChanged" stands under both W and N, so a lookup by key must also compare the
  // surface.
  static const std::vector<EventSpec> table = {
      {events::legacy_folder_ready, M, "legacyFolderReady", payload()},
      {events::error_details_requested, M, "errorDetailsRequested", payload()},
      {events::home_changed, M, "homeChanged", payload()},
      {events::history_changed, M, "historyChanged", payload<HistoryResult>()},
      {events::files_changed, M, "filesChanged", payload<FilesSnapshot>()},
      {events::file_batch_completed, M, "fileBatchCompleted", payload<FileBatchResult>()},
      {events::recognition_completed, M, "recognitionCompleted", payload<RecognizedText>()},
      {events::update_changed, M, "updateChanged", payload<app_update::AppUpdateSnapshot>()},
      {events::update_dialog_requested, M, "updateDialogRequested", payload<UpdateDialogRequest>()},
      {events::section_requested, M, "sectionRequested", payload<SectionRequest>()},
      {events::quick_add_replacement_requested, M, "quickAddReplacementRequested", payload()},
      {events::widget_state, W, "snapshotChanged", payload<WidgetSnapshot>()},
      {events::widget_audio_level, W, "audioLevel", payload<WidgetAudioLevelSample>()},
      {events::notification_state, N, "snapshotChanged", payload<NotificationSnapshot>()},
  };
  return table;
}

}  // namespace voxmerin::frontend_contract
