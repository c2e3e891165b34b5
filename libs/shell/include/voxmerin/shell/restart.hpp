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

// The arguments a restart passes on: `args` without "--admin-handoff-token"
// and its value (a hand-off token is good for one start only).
std::vector<std::string> restart_arguments(const std::vector<std::string>& args);

// Returns only on failure. `args` excludes the program path; they are passed
// through restart_arguments. Descriptors other than the standard three are
// closed in the new image.
Result<void, std::string> restart_program(platform::SingleInstance* lock, const std::vector<std::string>& args);

}  // namespace voxmerin
