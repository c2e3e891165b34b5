// The global hotkeys of the App: the hotkey runtime over the application's
// host adapter.

#include "app_impl.hpp"

namespace voxmerin::app_core {

void App::start_hotkey_runtime() {}

std::optional<std::string> App::take_hotkey_listener() { return std::nullopt; }

void App::cancel_hotkey_capture() {}

}  // namespace voxmerin::app_core
