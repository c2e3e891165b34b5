#pragma once

// The installation's monitoring identity, managed by the run sequence for
// the command desktop_get_monitoring_id.

#include <optional>
#include <string>

namespace voxmerin::app_core {

// The installation's anonymous identity, none when reporting has none.
struct MonitoringIdentity {
  std::optional<std::string> id;
};

}  // namespace voxmerin::app_core
