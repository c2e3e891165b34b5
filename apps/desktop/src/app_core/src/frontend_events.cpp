/*
 * Builds the JSON text of the home snapshot and of an AI provider test for the front end, and
 * tells which events are meant for the main window alone.
 */
#include "voxmerin/app_core/frontend_events.hpp"

namespace voxmerin::app_core {

bool is_main_only_event(std::string_view event) {
  return event == events::file_batch_completed || event == events::legacy_folder_ready ||
         event == events::error_details_requested;
}

std::string serialize_home_snapshot(const HomeSnapshot& snapshot) { return *json::to_compact(snapshot); }

// Without a failure the object is just {"status":"ok"}; the other fields exist only beside
// "failed", so a reader must look at status first.
std::string serialize_ai_provider_test_result(const std::optional<AiProviderTestFailure>& failure) {
  json::Writer w;
  w.begin_object();
  if (!failure) {
    w.field("status", std::string("ok"));
  } else {
    w.field("status", std::string("failed"));
    w.field("title", failure->title);
    w.field("recovery", failure->recovery);
    w.field("httpStatus", failure->httpStatus);
    w.field("raw", failure->raw);
    w.field("code", failure->code);
  }
  w.end_object();
  return *std::move(w).finish();
}

}  // namespace voxmerin::app_core
