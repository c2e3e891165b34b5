#pragma once
// The last checks of a downloaded installer and its start.
//
//   auto verified = open_verified_installer(path, file_name, signature, public_key);
//   if (verified) auto launched = launch_installer(std::move(*verified), {"--hidden"});
//
// The installer is opened once: its header (a runnable Linux program: ELF or
// a "#!" script) and its signature are checked on that open file, and that
// same open file is what runs (fexecve), so a file swapped at the path after
// the checks is never started. The installer starts detached in a session of
// its own with "--passive", "--restart", "--update", "--args" and then the
// program's own start-up arguments, one argument each.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/result.hpp"
#include "voxmerin/common/unique_fd.hpp"

namespace voxmerin::app_update {

struct VerifiedInstaller {
  std::filesystem::path path;
  UniqueFd file;  // read-only, positioned anywhere
};

// The fixed arguments before the start-up arguments.
std::vector<std::string> installer_arguments(const std::vector<std::string>& startup_arguments);

Result<VerifiedInstaller, std::string> open_verified_installer(const std::filesystem::path& path,
                                                               std::string_view expected_file_name,
                                                               std::string_view signature, std::string_view public_key);

// Starts the verified file; the file is closed in every case. An error text
// when the program could not be started (the exec failed).
Result<void, std::string> launch_installer(VerifiedInstaller installer,
                                           const std::vector<std::string>& startup_arguments);

}  // namespace voxmerin::app_update
