#pragma once

// The program's autostart entry as Windows keeps it, in the emulated
// registry: the current user's Run value `Voxmerin` whose command starts the
// program with its arguments ("\"/opt/voxmerin/Voxmerin\" --hidden"),
// mirrored to the XDG autostart entry that really starts it on Linux.
//
// Enabled when either the Run value or the mirror says so; enable writes
// both, disable removes both. The earlier installation's hand-over reads and
// verifies the Run value.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/platform/autostart.hpp"
#include "voxmerin/platform/registry.hpp"

namespace voxmerin::platform {

inline constexpr std::string_view kRunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kStartupApprovedRunKeyPath =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr std::string_view kAutostartValueName = "Voxmerin";

// The Run command: the program in double quotes, then the arguments, each
// after one space.
std::string run_key_command(const std::filesystem::path& program, const std::vector<std::string>& args);

std::unique_ptr<Autostart> make_run_key_autostart(std::shared_ptr<Registry> registry, std::unique_ptr<Autostart> mirror,
                                                  std::filesystem::path program, std::vector<std::string> args);

}  // namespace voxmerin::platform
