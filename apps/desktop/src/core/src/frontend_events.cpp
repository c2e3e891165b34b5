/*
 * Tells whether an event is one of three meant for the main window only; any other name gives
 * false.
 */
#include "voxmerin/core/frontend_events.hpp"

#include "voxmerin/frontend_contract/event_table.hpp"

namespace voxmerin::core {

bool is_main_only_event(std::string_view event) {
  namespace events = frontend_contract::events;
  return event == events::file_batch_completed || event == events::legacy_folder_ready ||
         event == events::error_details_requested;
}

}  // namespace voxmerin::core
