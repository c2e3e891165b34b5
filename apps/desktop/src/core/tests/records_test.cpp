/*
 * Pins down which events is_main_only_event accepts, with one case for each of the three.
 */
#include <gtest/gtest.h>

#include "voxmerin/core/frontend_events.hpp"
#include "voxmerin/frontend_contract/event_table.hpp"

namespace voxmerin::core {
namespace {

TEST(FrontendEvents, ThreeGoToTheMainWindowOnly) {
  EXPECT_TRUE(is_main_only_event(frontend_contract::events::error_details_requested));
  EXPECT_TRUE(is_main_only_event(frontend_contract::events::legacy_folder_ready));
  EXPECT_TRUE(is_main_only_event(frontend_contract::events::file_batch_completed));
  // The counterexample: without it, a function that accepts every name would pass.
  EXPECT_FALSE(is_main_only_event(frontend_contract::events::home_changed));
}

}  // namespace
}  // namespace voxmerin::core
