// The main window in a real WebKitGTK window under the harness: the host
// program (the shell with the embedded front end) reads a data file written
// here, the page shows its overview, and a screenshot of the window is read
// back from the X server and checked for what it shows.
#include <voxmerin/common/child_process.hpp>
#include <voxmerin/testing/desktop_process.hpp>
#include <voxmerin/testing/harness.hpp>
#include <voxmerin/testing/temp_folder.hpp>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "overview_check.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXMERIN_NEED_ENV("DISPLAY");
    config_ = folder_ / "config";
    data_ = folder_ / "data";
    socket_ = folder_ / "control.sock";
    fs::create_directories(config_ / "ru.voxmerin.desktop");
    fs::create_directories(data_);
  }

  void TearDown() override {
    if (host_) {
      (void)call("quit");
      if (!host_->wait_until(MonotonicTime::clock::now() + 10s).value_or(std::nullopt)) {
        (void)host_->kill_until(MonotonicTime::clock::now() + 10s);
      }
    }
  }

  void start_host() {
    SpawnOptions options;
    options.program = MAIN_WINDOW_HOST;
    options.stdout_mode = StdioMode::pipe;
    options.env_overrides = {{"XDG_CONFIG_HOME", config_.string()},
                             {"XDG_DATA_HOME", data_.string()},
                             {"VOXMERIN_CONTROL_SOCKET", socket_.string()}};
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error();
    host_.emplace(std::move(child.value()));
    // "ready" once the main loop runs.
    std::string out;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (out.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{host_->stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(host_->stdout_pipe().get(), chunk, sizeof chunk);
      if (n <= 0) break;
      out.append(chunk, static_cast<size_t>(n));
    }
    ASSERT_NE(out.find("ready\n"), std::string::npos) << "the host did not start: " << out;
  }

  std::optional<json::Value> call(std::string_view cmd, std::string_view args = "null") {
    return DesktopProcess::control_request(
        socket_, R"({"window":"main","cmd":")" + std::string(cmd) + R"(","args":)" + std::string(args) + "}");
  }

  TempFolder folder_{"voxmerin-main-window"};
  fs::path config_, data_, socket_;
  std::optional<ChildProcess> host_;
};

TEST_F(MainWindowTest, ShowsTheOverviewOfItsDataFile) {
  write_overview_data_file(config_, data_);
  start_host();
  expect_overview_of_data_file([&](std::string_view cmd, std::string_view args) { return call(cmd, args); },
                               fs::path(VOXMERIN_BINARY_DIR) / "tests" / "main-window-overview.png");
}

}  // namespace
}  // namespace voxmerin::testing
