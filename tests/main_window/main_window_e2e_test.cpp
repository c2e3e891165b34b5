// The real `Voxmerin` under the harness, started visibly on a seeded data
// file: its main window shows the overview of that file, read through the
// control socket's page inspection and a screenshot from the X server.
#include <voxmerin/testing/desktop_process.hpp>

#include <gtest/gtest.h>

#include <filesystem>

#include "overview_check.hpp"

namespace voxmerin::testing {
namespace {

TEST(MainWindowProgram, ShowsTheOverviewOfItsDataFile) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  write_overview_data_file(sandbox.config(), sandbox.data());
  DesktopProcess app(sandbox, {});  // a visible start shows the main window
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  expect_overview_of_data_file(
      [&](std::string_view cmd, std::string_view args) { return app.command("main", cmd, args); },
      std::filesystem::path(VOXMERIN_BINARY_DIR) / "tests" / "main-window-program-overview.png");
}

}  // namespace
}  // namespace voxmerin::testing
