#include <voxmerin/common/atomic_file.hpp>
#include <voxmerin/common/private_folder.hpp>
#include <voxmerin/platform/autostart.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace voxmerin::platform {

std::filesystem::path user_config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / ".config";
}

std::string quote_exec_argument(const std::string& arg) {
  const bool plain = !arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`%=") == std::string::npos;
  std::string out;
  if (plain) {
    out = arg;
  } else {
    out = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  // A literal percent sign is written twice in an Exec line.
  std::string escaped;
  for (char c : out) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

namespace {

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
    if (auto made = create_private_folders(folder_); !made) {
      return Err("cannot create " + folder_.string() + ": " + std::strerror(made.error()));
    }
    remove_stale_atomic_temp_files(file_);
    std::ostringstream text;
    text << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << entry_.name
         << "\nExec=" << quote_exec_argument(entry_.program.string());
    for (const auto& a : entry_.args) text << ' ' << quote_exec_argument(a);
    text << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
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
