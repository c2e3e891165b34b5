#pragma once

// Restarting the program: the single-instance lock is let go first, so that
// the new process does not take itself for a second start, then the program
// image is started again in this process with the given arguments and the
// current environment.

#include <voxmerin/common/result.hpp>
#include <voxmerin/platform/single_instance.hpp>

#include <string>
#include <vector>

namespace voxmerin {

// Returns only on failure. `args` excludes the program path.
Result<void, std::string> restart_program(platform::SingleInstance* lock, const std::vector<std::string>& args);

}  // namespace voxmerin
