#pragma once

// A model runner failure that the user is told about (the application core
// turns it into a notice): "model_runner_start_failed",
// "model_runner_restart_failed", "model_runner_exited" or
// "model_runner_status_failed".

#include <optional>
#include <string>

#include "voxmerin/diagnostic_model/diagnostic.hpp"

namespace voxmerin::core {

struct ModelRunnerFailure {
  std::optional<std::string> event_id;
  std::optional<Diagnostic> diagnostic;
  std::string event;
};

}  // namespace voxmerin::core
