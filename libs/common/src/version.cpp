/*
 * Returns the kBuildVersion constant as a string of the caller's own.
 */
#include "voxmerin/common/version_info.hpp"

#include "voxmerin/common/version.hpp"

namespace voxmerin {

std::string build_version() { return kBuildVersion; }

}  // namespace voxmerin
