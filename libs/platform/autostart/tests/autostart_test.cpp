/*
 * Drives the Linux autostart entry through real files in a temporary folder. The file-based tests
 * each take a config folder of their own, build an autostart object from the same sample entry,
 * and check the desktop file it writes, reads or removes. The quoting test works on strings alone,
 * and the XDG test steers the choice of folder through environment variables.
 */
#include <voxmerin/platform/autostart.hpp>

#include <voxmerin/testing/temp_folder.hpp>
#include "voxmerin/testing/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace voxmerin::platform {
namespace {

// A folder of the test's own below the test binary's temp folder, removed at exit.
std::filesystem::path fresh_folder(const std::string& name) {
  static testing::TempFolder root("voxmerin-autostart");
  // Only the path is composed here. A test that needs the folder beforehand creates it, and
  // elsewhere enable() has to work without that step.
  return root / name;
}

AutostartEntry entry(const std::string& program = "/opt/voxmerin/Voxmerin") {
  return {"ru.voxmerin.desktop", "Voxmerin", program, {"--hidden"}};
}

TEST(LinuxAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  const auto config = fresh_folder("cycle");
  auto autostart = make_linux_autostart(entry(), config);
  EXPECT_EQ(autostart->is_enabled().value(), false);
  ASSERT_TRUE(autostart->enable());
  // The file name is the entry's id plus .desktop; this id already ends that way, hence the
  // doubled ending.
  const auto file = config / "autostart" / "ru.voxmerin.desktop.desktop";
  const std::string text = testing::read_file(file);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=/opt/voxmerin/Voxmerin --hidden\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Voxmerin\n"), std::string::npos);
  EXPECT_TRUE(autostart->is_enabled().value());
  ASSERT_TRUE(autostart->enable());  // again: same file
  EXPECT_EQ(testing::read_file(file), text);
  ASSERT_TRUE(autostart->disable());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(autostart->disable());  // nothing left to remove is fine
  EXPECT_EQ(autostart->is_enabled().value(), false);
}

TEST(LinuxAutostart, AHiddenOrSwitchedOffEntryCountsAsDisabled) {
  const auto config = fresh_folder("hidden");
  std::filesystem::create_directories(config / "autostart");
  auto autostart = make_linux_autostart(entry(), config);
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    // The temporary stream truncates the file and closes it at the end of the statement, so
    // is_enabled() reads a complete file holding just this round's switch-off line.
    std::ofstream(config / "autostart" / "ru.voxmerin.desktop.desktop") << "[Desktop Entry]\nType=Application\nExec=x\n"
                                                                        << line << "\n";
    EXPECT_FALSE(autostart->is_enabled().value()) << line;
  }
}

TEST(LinuxAutostart, TheConfigFolderFollowsXdgConfigHome) {
  const auto config = fresh_folder("xdg");
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(user_config_home(), config);
  // No folder is passed, so the object has to find it through the environment.
  ASSERT_TRUE(make_linux_autostart(entry())->enable());
  EXPECT_TRUE(std::filesystem::exists(config / "autostart" / "ru.voxmerin.desktop.desktop"));
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(user_config_home(), std::filesystem::path("/home/someone/.config"));
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(LinuxAutostart, ExecArgumentsAreQuotedAndThenEscapedAsKeyFileText) {
  // Two layers apply in turn. Quoting first turns a\b into a\\b, then the key file escaping
  // doubles each backslash, giving a\\\\b; in the same way $ becomes \$ and then \\$. A line break
  // is written as \n by the second layer alone, so its backslash stays single.
  const struct {
    std::string arg, written;
  } cases[] = {
      {"/usr/bin/voxmerin", "/usr/bin/voxmerin"},
      {"/home/a b/Voxmerin", R"("/home/a b/Voxmerin")"},
      {"/x/$HOME\"q`", R"("/x/\\$HOME\\"q\\`")"},
      {"/x/a\\b", R"("/x/a\\\\b")"},
      {"/x/100%", R"("/x/100%%")"},
      {"/x/two\nlines\tand\r", R"("/x/two\nlines\tand\r")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.arg), c.written) << c.arg;
}

TEST(LinuxAutostart, AnUnwritableFolderIsAnError) {
  const auto config = fresh_folder("blocked");
  std::filesystem::create_directories(config);
  // A plain file takes the name the folder needs, so enable() fails even for a user whom file
  // permissions would not stop.
  std::ofstream(config / "autostart") << "a file where the folder should be";
  auto result = make_linux_autostart(entry(), config)->enable();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("autostart"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace voxmerin::platform
