#pragma once

// How the global hotkey listener recognises the keyboard input that this
// process injects itself (typed text, shortcuts, Ctrl+V/Ctrl+C), so that it
// never triggers a hotkey and never lands in a hotkey capture.
//
// X11 key events carry no free field for a marker, so the marker value is
// kept as a process-wide record instead: every injection runs inside an
// InjectedInputScope, and the listener asks, for a key event that came from
// the XTest slave device (kXTestKeyboardDeviceName, the `sourceid` of its
// XInput2 raw event), whether it arrived while one was running or shortly
// after:
//
//   // listener, on XI_RawKeyPress / XI_RawKeyRelease:
//   if (source_is_xtest_keyboard && is_injected_input(steady_clock::now()))
//     return;   // our own synthetic key
//
// The window stays open kInjectedInputGrace after the last injection ended,
// to cover the delivery of the last events to the listener's connection.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "voxmerin/common/clock.hpp"

namespace voxmerin::platform {

// The marker that every synthetic keyboard event of this process carries
// ("VXKY" as a big-endian 32-bit number).
inline constexpr std::uint32_t kInjectedInputMarker = 0x56584B59;

// The XInput2 slave device through which XTest events arrive.
inline constexpr std::string_view kXTestKeyboardDeviceName = "Virtual core XTEST keyboard";

inline constexpr std::chrono::milliseconds kInjectedInputGrace{500};

// Marks the lifetime of one injection (nesting and several threads are fine).
class InjectedInputScope {
 public:
  InjectedInputScope();
  ~InjectedInputScope();
  InjectedInputScope(const InjectedInputScope&) = delete;
  InjectedInputScope& operator=(const InjectedInputScope&) = delete;
};

// True while an injection runs, or when `received_at` is no later than the
// end of the last one plus the grace.
bool is_injected_input(MonotonicTime received_at);

// The marker a caller would find on an event received at `received_at`:
// kInjectedInputMarker for our own injected input, 0 otherwise.
std::uint32_t injected_input_marker(MonotonicTime received_at);

}  // namespace voxmerin::platform
