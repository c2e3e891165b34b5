#pragma once

#include <string>

namespace voxmerin {

// The version this build was made from ("0.1.0").
std::string build_version();

}  // namespace voxmerin
