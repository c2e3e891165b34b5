/*
 * Builds start-up diagnostics whose outside inputs are all replaced, so tests don't depend on the
 * machine's folders, clock or environment. The arguments of make choose which folders exist, and
 * fault_ decides which file operations fail. The callbacks refer to the fixture, so it must
 * outlive any work done through the object.
 */
#pragma once

#include <string>

#include "test_folder.hpp"
#include "voxmerin/diagnostics/startup_diagnostics.hpp"

namespace voxmerin::testing_support {

// Start-up diagnostics on folders of the test: the local data folder under
// data/, the temporary folder under temp/, a fake clock and captured stderr.
class StartupTest : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    clock_.set_system(SystemTime(std::chrono::milliseconds(1'704'103'200'000)));
  }
  SharedStartupDiagnostics make(bool known_folder = true, bool temp = true, std::string local_app_data = "") {
    StartupDiagnosticsOptions o;
    o.clock = &clock_;
    // Looks at fault_ on each call, so a test may set it before or after make. The result is an
    // errno value, and zero lets the operation go on.
    o.faults.inject = [this](LogFileOp op, const std::filesystem::path& path) { return fault_ ? fault_(op, path) : 0; };
    o.getenv = [local_app_data](const char* name) -> std::optional<std::string> {
      // An empty argument means the variable is unset, not set to an empty text.
      if (std::string_view(name) == "LOCALAPPDATA" && !local_app_data.empty()) return local_app_data;
      return std::nullopt;
    };
    const auto data = folder_ / "data";
    const auto tmp = folder_ / "temp";
    o.known_local_data = [known_folder, data]() -> std::optional<std::filesystem::path> {
      if (!known_folder) return std::nullopt;
      return data;
    };
    o.temp_folder = [temp, tmp]() -> std::optional<std::filesystem::path> {
      if (!temp) return std::nullopt;
      return tmp;
    };
    o.current_exe = [] { return std::optional<std::filesystem::path>("/opt/voxmerin/Voxmerin"); };
    o.write_stderr = [this](std::string_view text) { stderr_ += text; };
    return create_startup_diagnostics("ru.voxmerin.desktop", std::move(o));
  }
  std::filesystem::path primary_file() const { return folder_ / "data/ru.voxmerin.desktop/logs/startup.log"; }
  std::filesystem::path fallback_file() const { return folder_ / "temp/ru.voxmerin.desktop/logs/startup.log"; }

  FakeClock clock_;
  std::string stderr_;
  std::function<int(LogFileOp, const std::filesystem::path&)> fault_;
};

}  // namespace voxmerin::testing_support
