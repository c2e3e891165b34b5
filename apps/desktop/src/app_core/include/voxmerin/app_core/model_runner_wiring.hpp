#pragma once

// The model runner worker of the running program: the worker of
// voxmerin::model_runner (apps/desktop/src/model_runner) over the App's core
// services, with its unexpected-exit reports sent through the App's error
// reporting. The default of AppFactories::model_runner.
//
//   auto runner = start_app_model_runner_worker(app);       // the child starts at once
//   auto client = (*runner)->requests();                     // for the recognition requests

#include <memory>
#include <string>

#include "voxmerin/app_core/runtime_seams.hpp"
#include "voxmerin/common/result.hpp"

namespace voxmerin::app_core {

class App;

Result<std::shared_ptr<ModelRunnerWorker>, std::string> start_app_model_runner_worker(App& app);

}  // namespace voxmerin::app_core
