#pragma once

// Starting the program with the user's session: on Linux an XDG autostart
// entry `<config>/autostart/<app_id>.desktop` whose Exec line starts the
// program with its autostart arguments (the program passes "--hidden").

#include <voxmerin/common/result.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace voxmerin::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool, std::string> is_enabled() = 0;
  virtual Result<void, std::string> enable() = 0;
  virtual Result<void, std::string> disable() = 0;
};

struct AutostartEntry {
  std::string app_id;             // file name without ".desktop"
  std::string name;               // Name=
  std::filesystem::path program;  // the executable
  std::vector<std::string> args;  // e.g. {"--hidden"}
};

// `config_home` empty: $XDG_CONFIG_HOME, else ~/.config.
//
// The entry's Exec line reads back to the program and its arguments in GIO's
// launcher and in systemd's autostart generator alike. A program whose path
// holds '%', a quote, a tab or a line break is started through /usr/bin/env:
// as the line's first word both launchers look it up with "%%" uncollapsed,
// and systemd refuses one with a quote or a control character. enable()
// refuses, with a text naming the program and the reason, a program or
// argument that no Exec line carries to every launcher: one holding '$', '`',
// '\', another control character, or bytes that are not UTF-8, and a path
// that needs env but holds '='.
std::unique_ptr<Autostart> make_linux_autostart(AutostartEntry entry, std::filesystem::path config_home = {});

// The folder the user's configuration lives in: $XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config.
std::filesystem::path user_config_home();

// One Exec argument as it is written in the entry's file: quoted by the Exec
// rules (double quotes around an argument with a reserved character, with
// '"', '`', '$' and '\' escaped inside; '%' written "%%"), then escaped as a
// key file string ('\' as "\\", a newline as "\n", a tab as "\t", a
// carriage return as "\r").
std::string quote_exec_argument(const std::string& arg);

class FakeAutostart : public Autostart {
 public:
  Result<bool, std::string> is_enabled() override { return enabled; }
  Result<void, std::string> enable() override {
    if (!failure.empty()) return Err(failure);
    enabled = true;
    return Ok{};
  }
  Result<void, std::string> disable() override {
    if (!failure.empty()) return Err(failure);
    enabled = false;
    return Ok{};
  }
  bool enabled = false;
  std::string failure;  // when set, enable and disable fail with it
};

}  // namespace voxmerin::platform
