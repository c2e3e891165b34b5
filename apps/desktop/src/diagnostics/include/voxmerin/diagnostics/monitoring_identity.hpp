#pragma once

// The anonymous installation identity that error reports carry as their user
// id: a random version-4 UUID kept in `sentry-installation-id` (exactly its
// 36-character lower-case text) in the local data folder.
//
// The file appears whole or not at all: the UUID is written to a temporary
// file in the same folder, flushed to disk, and then linked to the final name,
// which fails when another process created it first (that one is then read).

#include <filesystem>
#include <string>

#include "voxmerin/common/result.hpp"
#include "voxmerin/common/io_error.hpp"
#include "voxmerin/diagnostics/log_files.hpp"

namespace voxmerin {

inline constexpr std::string_view kMonitoringIdentityFile = "sentry-installation-id";

// Reads the identity in `folder`, or creates it (and the folder chain). A
// file that is not exactly a canonical version-4 UUID fails with the
// invalid-data error "invalid monitoring identity".
Result<std::string, IoError> load_or_create_monitoring_identity(const std::filesystem::path& folder,
                                                                const LogFileFaults& faults = {});

}  // namespace voxmerin
