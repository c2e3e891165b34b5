#pragma once

// The desktop program's main function: the caret-context helper check, then
// the application's run sequence over the program's runtimes. "Error: <text>"
// on standard error and 1 for an error; a panic leaves with 101.
//
//   int main(int argc, char** argv) {
//     return voxmerin::app_core::desktop_main(argc, argv, [] { return voxmerin::desktop_app_context(assets); });
//   }

#include <functional>

namespace voxmerin {
struct AppContext;
}

namespace voxmerin::app_core {

// `build_context` makes the generated application context (windows,
// security policy, capabilities, embedded front end).
int desktop_main(int argc, char** argv, std::function<AppContext()> build_context);

}  // namespace voxmerin::app_core
