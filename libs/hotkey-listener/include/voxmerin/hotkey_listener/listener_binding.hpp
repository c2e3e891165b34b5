#pragma once

// The hotkey record, the listener's error record and the binding checks the
// listener runs before it starts (declared by the hotkey text module).

#include "voxmerin/hotkey_listener/error.hpp"
#include "voxmerin/hotkey_listener/hotkey_text.hpp"
