#pragma once

// Which windows receive the events the native side sends to the web views
// (their names and payloads are the contract's event table,
// voxmerin/frontend_contract/event_table.hpp).
//
// Events go to every window, except the three that only the window "main"
// receives (is_main_only_event). A payload is compact JSON, "null" when empty.

#include <string_view>

namespace voxmerin::core {

// True for the events only the window "main" receives.
bool is_main_only_event(std::string_view event);

}  // namespace voxmerin::core
