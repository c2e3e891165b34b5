#include <voxmerin/common/atomic_file.hpp>
#include <voxmerin/common/debug_text.hpp>
#include <voxmerin/common/private_folder.hpp>
#include <voxmerin/common/utf.hpp>
#include <voxmerin/platform/autostart.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <unistd.h>

namespace voxmerin::platform {

std::filesystem::path user_config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / ".config";
}

std::string quote_exec_argument(const std::string& arg) {
  // The Exec rules: an argument with a reserved character goes in double
  // quotes, where '"', '`', '$' and '\' take a backslash; a literal percent
  // sign is written twice.
  const bool plain = !arg.empty() && arg.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`%=") == std::string::npos;
  std::string exec;
  if (!plain) exec += '"';
  for (char c : arg) {
    if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    exec += c;
    if (c == '%') exec += '%';
  }
  if (!plain) exec += '"';
  // The Exec value is a key file string below that: its own escapes.
  std::string out;
  for (char c : exec) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// What stops every launcher from reading `text` back as it is; nothing when
// none does. Desktop entry values are UTF-8 without control characters other
// than tab, newline and carriage return. systemd's autostart generator writes
// '$' and '`' into its unit as "\$" and "\`", which the unit reader keeps,
// and reads every '\' as the start of a C escape: no Exec form carries these
// three to the program.
std::optional<std::string> unreadable_part(std::string_view text) {
  if (!is_valid_utf8(text)) return "bytes that are not UTF-8";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') return "a backslash";
    if (c == '$' || c == '`') return std::string("\"") + c + '"';
    if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7f) return "a control character";
  }
  return std::nullopt;
}

// The program is started through env when its own path cannot be the first
// word of the line: launchers look a first word up without collapsing "%%",
// and systemd refuses a program path holding a quote, a tab or a line break.
// As an argument of env such a path reads back everywhere, except one holding
// '=' (env takes that for a variable).
constexpr std::string_view kEnvProgram = "/usr/bin/env";

Result<std::string, std::string> exec_line(const AutostartEntry& entry) {
  const std::string program = entry.program.string();
  const auto refuse = [&](const std::string& why) -> Result<std::string, std::string> {
    return Err("cannot start " + debug_string(program) + " at login: an autostart entry cannot name a program whose " +
               why + "; install " + entry.name + " in another folder");
  };
  if (auto part = unreadable_part(program)) return refuse("path holds " + *part);
  for (const auto& arg : entry.args) {
    if (auto part = unreadable_part(arg)) return refuse("argument " + debug_string(arg) + " holds " + *part);
  }
  std::string line;
  if (program.find_first_of("%\"'\t\n\r") != std::string::npos) {
    if (program.find('=') != std::string::npos)
      return refuse("path holds '=' together with '%', a quote or a line break");
    line = std::string(kEnvProgram) + ' ';
  }
  line += quote_exec_argument(program);
  for (const auto& arg : entry.args) line += ' ' + quote_exec_argument(arg);
  return line;
}

class LinuxAutostart : public Autostart {
 public:
  LinuxAutostart(AutostartEntry entry, std::filesystem::path config_home) : entry_(std::move(entry)) {
    folder_ = (config_home.empty() ? user_config_home() : config_home) / "autostart";
    file_ = folder_ / (entry_.app_id + ".desktop");
  }

  // Enabled when the entry exists and is neither hidden nor switched off.
  Result<bool, std::string> is_enabled() override {
    remove_stale_atomic_temp_files(file_);
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) {
      if (ec) return Err(ec.message());
      return false;
    }
    std::ifstream in(file_);
    if (!in) return Err("cannot read " + file_.string());
    std::string line;
    while (std::getline(in, line)) {
      if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
  }

  Result<void, std::string> enable() override {
    const std::string exec = VOXMERIN_TRY(exec_line(entry_));
    if (auto made = create_private_folders(folder_); !made) {
      return Err("cannot create " + folder_.string() + ": " + std::strerror(made.error()));
    }
    remove_stale_atomic_temp_files(file_);
    std::ostringstream text;
    text << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << entry_.name << "\nExec=" << exec
         << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    AtomicWriteOptions options;
    options.mode = 0600;
    if (auto written = write_file_atomically(file_, text.str(), options); !written) return Err(written.error().message);
    return Ok{};
  }

  Result<void, std::string> disable() override {
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
      return Err("cannot remove " + file_.string() + ": " + std::strerror(errno));
    }
    return Ok{};
  }

 private:
  AutostartEntry entry_;
  std::filesystem::path folder_, file_;
};

}  // namespace

std::unique_ptr<Autostart> make_linux_autostart(AutostartEntry entry, std::filesystem::path config_home) {
  return std::make_unique<LinuxAutostart>(std::move(entry), std::move(config_home));
}

}  // namespace voxmerin::platform
