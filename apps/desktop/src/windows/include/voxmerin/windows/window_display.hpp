#pragma once

// The display operations every small window of the program shares (widget,
// notifications): click-through or interactive, shown without being
// activated, kept on top, repainted at once, hidden; the per-label display
// generation that lets a newer request cancel an older delayed one; and the
// main-thread post with its failure report. The windows' parts log and
// report through the core services they share here.
//
//   WindowDisplay display{shell, core, host, timers};
//   display.show_window_passive("widget", 332, 108);   // click-through, on top, repainted
//   display.hide_window("widget");                     // also cancels a pending repaint restore
//
// Every operation may be called from any thread; none retries, none has a
// time-out of its own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"
#include "voxmerin/core/core_services.hpp"
#include "voxmerin/windows/window_shell.hpp"
#include "voxmerin/windows/windows_host.hpp"

namespace voxmerin::windows {

// One generation per window label, advanced by every repaint and hide. A
// delayed restore acts only while its generation is still the label's.
class WindowDisplayGenerations {
 public:
  // Old + 1 (staying at the maximum), or 1 for a new label.
  std::uint64_t advance(std::string_view label);
  bool is_current(std::string_view label, std::uint64_t generation) const;
  // Test seam: the label's generation as it stands.
  void set(std::string_view label, std::uint64_t generation);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> generations_;
};

// The two optional errors as one: either alone, or "first; second".
std::optional<std::string> join_window_errors(std::optional<std::string> first, std::optional<std::string> second);

// The new style when a window is made click-through (both "never activate"
// and "transparent to the mouse" set) or interactive (both cleared).
std::uint32_t click_through_style(std::uint32_t old_style, bool enabled);

class WindowDisplay {
 public:
  WindowDisplay(std::shared_ptr<WindowShell> shell, std::shared_ptr<core::CoreServices> core,
                std::shared_ptr<WindowsHost> host, std::shared_ptr<WindowTimers> timers,
                std::shared_ptr<WindowDisplayGenerations> generations = std::make_shared<WindowDisplayGenerations>());

  WindowShell& shell() const { return *shell_; }
  core::CoreServices& core() const { return *core_; }
  WindowsHost& host() const { return *host_; }
  WindowTimers& timers() const { return *timers_; }
  const std::shared_ptr<WindowShell>& shared_shell() const { return shell_; }
  const std::shared_ptr<core::CoreServices>& shared_core() const { return core_; }
  const std::shared_ptr<WindowTimers>& shared_timers() const { return timers_; }
  WindowDisplayGenerations& generations() const { return *generations_; }

  // Ignore the mouse and never activate (enabled), or take the mouse and be
  // activatable. The three steps all run; their errors are joined.
  Result<void, std::string> set_window_click_through(std::string_view label, bool enabled) const;
  Result<void, std::string> show_window_without_activation(std::string_view label) const;
  Result<void, std::string> raise_window_topmost(std::string_view label) const;
  Result<void, std::string> redraw_window_now(std::string_view label) const;
  // One logical pixel higher, painted, and the size restored 10 ms later on
  // the main thread by the thread "voxmerin-window-repaint" (unless a newer
  // repaint or hide of the window took over).
  Result<void, std::string> repaint_window(std::string_view label, double width, double height) const;
  // Click-through, shown without activation, on top, repainted.
  Result<void, std::string> show_window_passive(std::string_view label, double width, double height) const;
  // Takes the mouse, shown without activation, on top, repainted; neither
  // the focusable setting nor the style changes.
  Result<void, std::string> show_window_interactive(std::string_view label, double width, double height) const;
  // Runs `task` on the main thread; a refused post is reported under `event`
  // as "dispatch: " and the error.
  void post_window_task(std::string_view event, std::function<void()> task) const;

  // Hides the window and makes it ignore the mouse; every step runs, the
  // errors are joined. Advances the label's display generation.
  Result<void, std::string> hide_window(std::string_view label) const;
  Result<void, std::string> set_window_logical_size(std::string_view label, double width, double height) const;

 private:
  std::shared_ptr<WindowShell> shell_;
  std::shared_ptr<core::CoreServices> core_;
  std::shared_ptr<WindowsHost> host_;
  std::shared_ptr<WindowTimers> timers_;
  std::shared_ptr<WindowDisplayGenerations> generations_;
};

// Half away from zero, limited to the signed 32-bit range; not a number is 0.
std::int32_t round_to_i32(double value);

}  // namespace voxmerin::windows
