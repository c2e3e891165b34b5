// Logs that cannot be written where they belong, on the real program: the
// log folder replaced by a file, links planted at the log paths. The program
// runs on, follows no link, and says once on standard error that logging is
// off and why.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/eventually.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

TEST(UnwritableLogs, TheProgramSaysOnceThatLoggingIsOffAndWhy) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  struct Case {
    std::string name;
    std::function<void(const DesktopSandbox&, const std::filesystem::path& temp_logs,
                       const std::filesystem::path& victim)>
        plant;
    std::string because;    // the reason it gives for startup.log, the first it names
    bool temp_log_written;  // the logs went to the temporary folder
  } cases[] = {
      {"the log folder replaced by a file",
       [](const DesktopSandbox& sandbox, const std::filesystem::path&, const std::filesystem::path&) {
         std::filesystem::create_directories(sandbox.logs().parent_path());
         std::ofstream(sandbox.logs()) << "not a folder";
       },
       "Not a directory (os error 20)", true},
      {"links at both log paths",
       [](const DesktopSandbox& sandbox, const std::filesystem::path&, const std::filesystem::path& victim) {
         std::filesystem::create_directories(sandbox.logs());
         std::filesystem::create_symlink(victim, sandbox.startup_log());
         std::filesystem::create_symlink(victim, sandbox.app_log());
       },
       loop, true},
      {"links at both log paths and at their fallbacks",
       [](const DesktopSandbox& sandbox, const std::filesystem::path& temp_logs, const std::filesystem::path& victim) {
         for (const auto& logs : {sandbox.logs(), temp_logs}) {
           std::filesystem::create_directories(logs);
           // The program takes only a private temporary folder for its own.
           ::chmod(temp_logs.parent_path().parent_path().c_str(), 0700);
           std::filesystem::create_symlink(victim, logs / "startup.log");
           std::filesystem::create_symlink(victim, logs / "voxmerin.jsonl");
         }
       },
       loop, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopSandbox sandbox;
    const auto temp_logs = sandbox.tmp() / ("voxmerin-" + std::to_string(::geteuid())) / "ru.voxmerin.desktop" / "logs";
    const auto victim = sandbox.root() / "victim";
    std::ofstream(victim) << "precious";
    c.plant(sandbox, temp_logs, victim);
    DesktopProcess app(sandbox, {"--hidden"});
    // Without a log to read, the program is up once it answers.
    ASSERT_TRUE(eventually(
        [&] {
          auto reply = app.command("main", "get_widget_snapshot", "{}");
          return reply && reply->find("ok")->as_bool();
        },
        60s))
        << app.standard_error();
    app.terminate();
    auto exited = app.wait_exit(15s);
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->code, 0) << app.standard_error();

    const auto said = lines_starting(app.standard_error(), "voxmerin: logging ");
    ASSERT_EQ(said.size(), 1u) << app.standard_error();
    EXPECT_EQ(read_text_file(victim), "precious");
    const std::string first_reason = sandbox.startup_log().string() + ": " + c.because;
    if (c.temp_log_written) {
      EXPECT_TRUE(said[0].starts_with("voxmerin: logging to " + sandbox.logs().string() + " is off: " + first_reason))
          << said[0];
      EXPECT_TRUE(said[0].ends_with("startup.log and voxmerin.jsonl are written to " + temp_logs.string() + " instead"))
          << said[0];
      EXPECT_NE(read_text_file(temp_logs / "voxmerin.jsonl").find("\"event\":\"logging_off\""), std::string::npos);
      EXPECT_NE(read_text_file(temp_logs / "startup.log").find(" logging_off "), std::string::npos);
    } else {
      EXPECT_TRUE(said[0].starts_with("voxmerin: logging is off: " + first_reason)) << said[0];
      EXPECT_NE(said[0].find((temp_logs / "voxmerin.jsonl").string() + ": " + c.because), std::string::npos) << said[0];
    }
  }
}

}  // namespace
}  // namespace voxmerin::testing
