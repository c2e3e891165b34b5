#pragma once

// The hook backend on X11. Its hook thread owns a connection of its own and
// - observes every key and button through XInput2 raw events on the root
//   window (they arrive even while another client holds a grab),
// - swallows the configured combinations with passive grabs on the root
//   window (a capture grabs the whole keyboard while it waits),
// - translates X key codes into Windows-style virtual-key codes (the first
//   layout group with a Latin key symbol, keypad keys by NumLock state) and
//   hands them to HookMatcher,
// - ignores key events of our own key output (XTest device + the injected
//   input record of libs/platform/input),
// - sends a heartbeat every second from a timer descriptor, and
// - turns a lost X connection into a Failed event instead of a process exit.

#include <memory>
#include <string>

#include "voxmerin/hotkey_listener/hotkey_backend.hpp"

namespace voxmerin {

// `display_name` empty: $DISPLAY.
std::unique_ptr<HotkeyBackend> make_x11_hook_backend(std::string display_name = {});

}  // namespace voxmerin
