#pragma once

// The managed states the command works run against, real and fresh for each
// test: the data store (its files in a temporary folder) and the application
// state with its log beside them.

#include <gtest/gtest.h>

#include "voxmerin/app_core/app_state.hpp"
#include "voxmerin/desktop_data/store.hpp"
#include "voxmerin/records/user_data_protector.hpp"
#include "voxmerin/testing/json_lines.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::desktop_commands {

class CommandStatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DesktopDataLoadOptions options;
    options.io.protector = std::make_shared<FakeUserDataProtector>();
    auto loaded = desktop_data_store_load(temp.path(), std::move(options));
    ASSERT_TRUE(loaded) << loaded.error().message;
    store = loaded->store;
    app_core::AppStateDeps deps;
    deps.log = open_app_log(temp.path() / "logs", std::nullopt, {"session", "0.1.0"});
    deps.getenv = [](const char*) { return std::optional<std::string>(); };
    state = std::make_shared<app_core::AppState>(std::move(deps));
  }
  // The application log's records of `event`.
  std::vector<json::Value> log_of(std::string_view event) const {
    return voxmerin::testing::records_with_event(temp.path() / "logs" / "voxmerin.jsonl", event);
  }

  voxmerin::testing::TempFolder temp{"desktop-commands"};
  std::shared_ptr<DesktopDataStore> store;
  std::shared_ptr<app_core::AppState> state;
};

}  // namespace voxmerin::desktop_commands
