// The autostart entry as the launchers of a session read it: Debian's
// desktop-file-validate, GIO's launcher and systemd's autostart generator
// each must find the installed program and its arguments in the entry,
// whatever folder the program was installed in.

#include <voxmerin/common/child_process.hpp>
#include <voxmerin/common/unique_fd.hpp>
#include <voxmerin/platform/autostart.hpp>

#include <voxmerin/testing/temp_folder.hpp>
#include "voxmerin/testing/files.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace voxmerin::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kXdgAutostartGenerator = "/lib/systemd/user-generators/systemd-xdg-autostart-generator";
constexpr std::chrono::seconds kToolLimit{60};

struct ToolRun {
  int code = -1;       // -1: did not start or did not end in time
  std::string output;  // standard output, then standard error
};

ToolRun run_tool(const std::string& program, std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.stdin_mode = StdioMode::null;
  options.stdout_mode = options.stderr_mode = StdioMode::pipe;
  options.env_overrides = std::move(env);
  auto child = ChildProcess::spawn(options);
  if (!child) return {-1, child.error()};
  ToolRun run;
  for (UniqueFd* pipe : {&child->stdout_pipe(), &child->stderr_pipe()}) {
    if (auto text = read_to_end(pipe->get())) run.output += *text;
  }
  auto status = child->wait_until(std::chrono::steady_clock::now() + kToolLimit);
  if (status && *status && (*status)->code) run.code = *(*status)->code;
  return run;
}

// Waits for a child that GIO started and left to us to reap.
bool reaped_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Starts the entry the way GIO's launcher does and waits for the program to
// end; GIO's refusal as a text.
std::optional<std::string> launch_through_gio(const fs::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return "GIO does not load the entry";
  GPid pid = 0;
  GError* error = nullptr;
  const bool launched = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid started, gpointer into) { *static_cast<GPid*>(into) = started; }, &pid, &error);
  g_object_unref(info);
  if (!launched) {
    std::string text = error->message;
    g_error_free(error);
    return text;
  }
  if (!reaped_within(pid, kToolLimit)) return "the started program did not end";
  return std::nullopt;
}

// The words of an ExecStart= value as systemd reads them: quotes, the C
// escapes and "%%" for '%'; nothing for anything else (an escape or a
// specifier systemd would keep or expand).
std::optional<std::vector<std::string>> systemd_exec_words(std::string_view value) {
  while (!value.empty() && (value.front() == ':' || value.front() == '-')) value.remove_prefix(1);
  std::vector<std::string> words;
  std::size_t i = 0;
  for (;;) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i == value.size()) return words;
    std::string word;
    char quote = 0;
    for (; i < value.size() && (quote != 0 || (value[i] != ' ' && value[i] != '\t')); ++i) {
      const char c = value[i];
      if ((c == '"' || c == '\'') && (quote == 0 || quote == c)) {
        quote = quote == 0 ? c : 0;
      } else if (c == '\\') {
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
          case 'n': word += '\n'; break;
          case 't': word += '\t'; break;
          case 'r': word += '\r'; break;
          case 's': word += ' '; break;
          case '\\':
          case '"':
          case '\'': word += value[i]; break;
          default: return std::nullopt;
        }
      } else if (c == '%') {
        if (++i == value.size() || value[i] != '%') return std::nullopt;
        word += '%';
      } else {
        word += c;
      }
    }
    if (quote != 0) return std::nullopt;
    words.push_back(std::move(word));
  }
}

// Runs the entry through systemd's generator, checks the unit it makes with
// systemd-analyze and runs the unit's command line; what went wrong as a text.
std::optional<std::string> start_through_systemd(const fs::path& config, const fs::path& work) {
  const fs::path out = work / "generated";
  for (const char* dir : {"normal", "early", "late"}) fs::create_directories(out / dir);
  fs::create_directories(work / "runtime");
  fs::permissions(work / "runtime", fs::perms::owner_all);
  const ToolRun generated = run_tool(
      kXdgAutostartGenerator.string(), {(out / "normal").string(), (out / "early").string(), (out / "late").string()},
      {{"XDG_CONFIG_HOME", config.string()}, {"XDG_CONFIG_DIRS", (work / "no-system-entries").string()}});
  if (generated.code != 0) return "the generator failed: " + generated.output;
  std::optional<fs::path> unit;
  for (const auto& found : fs::recursive_directory_iterator(out)) {
    if (found.path().extension() == ".service" && !found.is_symlink()) unit = found.path();
  }
  if (!unit) return "the generator made no unit: " + generated.output;
  const ToolRun verified =
      run_tool("systemd-analyze", {"--user", "verify", unit->string()},
               {{"XDG_RUNTIME_DIR", (work / "runtime").string()}, {"SYSTEMD_LOG_LEVEL", "warning"}});
  if (verified.code != 0 || !verified.output.empty()) return "systemd refuses the unit: " + verified.output;
  std::optional<std::string> exec_start;
  for (const std::string& line : testing::lines_of(testing::read_file(*unit))) {
    if (line.starts_with("ExecStart=")) exec_start = line.substr(10);
  }
  if (!exec_start) return "the unit has no ExecStart";
  const auto words = systemd_exec_words(*exec_start);
  if (!words || words->empty()) return "unreadable ExecStart: " + *exec_start;
  const ToolRun ran = run_tool(words->front(), {words->begin() + 1, words->end()});
  if (ran.code != 0) return "the unit's command failed: " + ran.output;
  return std::nullopt;
}

bool generator_present() {
  static const bool present = [] {
    const bool there = fs::exists(kXdgAutostartGenerator);
    if (!there)
      std::cerr << "note: " << kXdgAutostartGenerator << " is not installed; systemd's reading is not checked\n";
    return there;
  }();
  return present;
}

struct InstallFolder {
  const char* label;
  std::string name;
  const char* refusal = nullptr;  // part of enable()'s error when the entry is refused
};

// Every launcher finds the program and its arguments in the entry for every
// install folder it can be told; the others are refused by name.
TEST(AutostartLaunchers, EveryLauncherStartsTheProgramFromTheEntry) {
  const InstallFolder folders[] = {
      {"plain", "Voxmerin"},
      {"spaces", "Program Files"},
      {"double quote", "say \"hi\""},
      {"percent", "100% Voxmerin"},
      {"newline", "two\nlines"},
      {"tab", "a\tb"},
      {"single quote", "it's mine"},
      {"non-ASCII", "Программы ü"},
      {"dollar", "a$HOME", "holds \"$\""},
      {"backquote", "a`id`", "holds \"`\""},
      {"backslash", "C:\\Voxmerin", "holds a backslash"},
      {"control character", "a\x01", "holds a control character"},
      {"not UTF-8", "a\xff", "holds bytes that are not UTF-8"},
      {"equals sign with percent", "a=b 100%", "holds '='"},
  };
  testing::TempFolder root("voxmerin-autostart-launchers");
  const fs::path record = root / "record";
  ASSERT_EQ(record.string().find_first_of("'\\"), std::string::npos) << record;
  ASSERT_EQ(run_tool("desktop-file-validate", {"--help"}).code, 0) << "scripts/bootstrap installs desktop-file-utils";
  int n = 0;
  for (const InstallFolder& folder : folders) {
    SCOPED_TRACE(folder.label);
    const fs::path case_root = root / std::to_string(++n);
    const fs::path program = case_root / folder.name / "Voxmerin";
    testing::write_file(program, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + record.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    const fs::path config = case_root / "config";
    const fs::path entry = config / "autostart" / "ru.voxmerin.desktop.desktop";
    auto autostart = make_linux_autostart({"ru.voxmerin.desktop", "Voxmerin", program, {"--hidden"}}, config);
    auto enabled = autostart->enable();

    if (folder.refusal != nullptr) {
      ASSERT_FALSE(enabled);
      EXPECT_NE(enabled.error().find(folder.refusal), std::string::npos) << enabled.error();
      EXPECT_NE(enabled.error().find("at login"), std::string::npos) << enabled.error();
      EXPECT_FALSE(fs::exists(entry));
      EXPECT_FALSE(autostart->is_enabled().value());
      continue;
    }
    ASSERT_TRUE(enabled) << enabled.error();
    const std::string text = testing::read_file(entry);
    const std::string started = program.string() + '\0' + "--hidden" + '\0';

    const ToolRun validated = run_tool("desktop-file-validate", {entry.string()});
    EXPECT_EQ(validated.code, 0) << validated.output << text;
    EXPECT_EQ(validated.output, "") << text;

    fs::remove(record);
    EXPECT_EQ(launch_through_gio(entry), std::nullopt) << text;
    EXPECT_EQ(testing::read_file(record), started) << text;

    if (!generator_present()) continue;
    fs::remove(record);
    EXPECT_EQ(start_through_systemd(config, case_root), std::nullopt) << text;
    EXPECT_EQ(testing::read_file(record), started) << text;
  }
}

}  // namespace
}  // namespace voxmerin::platform
