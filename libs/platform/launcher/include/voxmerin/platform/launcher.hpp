#pragma once

// Starting things outside the program for the user, without waiting for
// them: web addresses and folders in the desktop's default browser and file
// manager, and the desktop's sound settings on their input page.
//
//   auto launcher = platform::make_linux_launcher();
//   if (auto started = launcher->open("https://voxmerin.ru"); !started) log(started.error());
//
// Only a failure to start the program counts: what the started program does
// afterwards (a browser without a network, a file manager shown a missing
// folder) is not observed.

#include <voxmerin/common/result.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voxmerin::platform {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // A web address or a folder, handed unchanged to the desktop's opener.
  virtual Result<void, std::string> open(std::string_view address_or_path) = 0;
  // The desktop's sound settings on the page of the input devices.
  virtual Result<void, std::string> open_sound_input_settings() = 0;
};

// `xdg-open <target>`; the sound settings are the first installed of
// `pavucontrol --tab=4`, `gnome-control-center sound`,
// `systemsettings kcm_pulseaudio`.
std::unique_ptr<Launcher> make_linux_launcher();

// `program` (a path, or a name looked up in PATH) as an executable file.
std::optional<std::filesystem::path> find_program(std::string_view program);

// Starts `program` with exactly `argument` as its one argument, in a new
// session, standard streams on /dev/null, no descriptor of ours inherited,
// signals at their defaults. It is not waited for and leaves no zombie (it
// is started by a short-lived intermediate process). Fails with "failed to
// start <program>: <reason>" when it cannot be run.
Result<void, std::string> spawn_program_with_argument(std::string_view program, std::string_view argument);

}  // namespace voxmerin::platform
