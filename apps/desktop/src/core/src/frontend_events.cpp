#include "voxmerin/core/frontend_events.hpp"

namespace voxmerin::core {

bool is_main_only_event(std::string_view event) {
  return event == events::file_batch_completed || event == events::legacy_folder_ready ||
         event == events::error_details_requested;
}

}  // namespace voxmerin::core
