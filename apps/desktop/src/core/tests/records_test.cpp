#include <gtest/gtest.h>

#include <limits>

#include "voxmerin/core/frontend_events.hpp"
#include "voxmerin/core/widget_records.hpp"
#include "voxmerin/records/frontend_results.hpp"

namespace voxmerin::core {
namespace {

TEST(WidgetRecords, SnapshotAndSampleKeepTheirKeyOrder) {
  WidgetSnapshot idle{3, WidgetStatus::Hidden, std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_widget_snapshot(idle),
            R"({"revision":3,"status":"hidden","audioLevelStreamId":null,"latestAudioLevel":null})");
  WidgetSnapshot listening{4, WidgetStatus::AiProcessing, 2,
                           WidgetAudioLevelSample{7, 2, std::numeric_limits<float>::quiet_NaN(), true, 99}};
  EXPECT_EQ(serialize_widget_snapshot(listening),
            R"({"revision":4,"status":"ai-processing","audioLevelStreamId":2,"latestAudioLevel":)"
            R"({"sequence":7,"streamId":2,"barLevel":null,"voiceActive":true,"emittedAtMs":99}})");
}

TEST(FrontendEvents, ThreeGoToTheMainWindowOnly) {
  EXPECT_TRUE(is_main_only_event(events::error_details_requested));
  EXPECT_TRUE(is_main_only_event(events::legacy_folder_ready));
  EXPECT_TRUE(is_main_only_event(events::file_batch_completed));
  EXPECT_FALSE(is_main_only_event(events::home_changed));
}

}  // namespace
}  // namespace voxmerin::core
