#pragma once

// The window side over the desktop shell and GTK: WindowShell for the shell's
// web-view windows (the native steps become GTK hints: no focus on map,
// keep-above, skip-taskbar, an empty input shape for click-through) and the
// timer threads on the steady clock.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "voxmerin/windows/window_shell.hpp"
#include "voxmerin/windows/windows_host.hpp"

namespace voxmerin {
class Shell;
}

namespace voxmerin::windows {

// Test seam: windows made to fail by label, each at one stage of its
// creation. "webview_build": the web view refuses to start (a runtime error
// record is logged under "voxmerin-webview" and no window is made);
// "native_styles": the window is made but its style cannot be set.
using WindowFailures = std::map<std::string, std::string, std::less<>>;
// "widget=native_styles,widget-retry=webview_build"; an error names the
// first entry that is not `<label>=<stage>` with a known stage.
Result<WindowFailures, std::string> parse_window_failures(std::string_view text);

// The shell must outlive the result or its detach() (called after the main
// loop has ended, before the shell goes).
std::shared_ptr<WindowShell> make_shell_window_shell(Shell& shell, bool hardware_acceleration,
                                                     WindowFailures failures = {});

}  // namespace voxmerin::windows
