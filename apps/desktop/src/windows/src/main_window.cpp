/*
 * Keeps the main window inside the work area of its monitor, and shows, hides and queries it.
 * schedule_main_window_placement starts a delayed placement after a scale change, and
 * run_main_window_placement carries it out once window events have settled. show_main_window does
 * the same fit at once. Both paths share pending_ and generation_ under mutex_: pending_ says a
 * fit is still owed, generation_ tells the latest timer thread from outdated ones.
 */
#include "voxmerin/windows/main_window.hpp"

#include <algorithm>

#include "windows_internal.hpp"

namespace voxmerin::windows {

// Works out the outer rectangle and takes the frame off again for the inner size. Take a work area
// of 1920x1040 at 0,0 and a window at 1500,-20 with outer size 1000x1100 and inner size 984x1061.
// The frame is 16x39, the outer size becomes 1000x1040, the position 920,0 and the inner size
// 984x1001.
Result<MainWindowFit, std::string> fit_in_work_area(const WorkArea& area, PhysicalPoint position, PhysicalSize outer,
                                                    PhysicalSize inner) {
  // Widened to 64 bits so that the unsigned sizes cannot wrap when subtracted; an inner size
  // larger than the outer one counts as no frame.
  const std::int64_t fw = std::max<std::int64_t>(0, std::int64_t(outer.width) - inner.width);
  const std::int64_t fh = std::max<std::int64_t>(0, std::int64_t(outer.height) - inner.height);
  // Past this check nw - fw and nh - fh cannot be negative, which the casts to unsigned below rely
  // on.
  if (fw > area.width || fh > area.height) return Err(std::string("window frame exceeds monitor work area"));
  const std::int64_t nw = std::min<std::int64_t>(outer.width, area.width);
  const std::int64_t nh = std::min<std::int64_t>(outer.height, area.height);
  const std::int64_t x0 = area.x, y0 = area.y;
  // The left and top edges win: a window as wide as the area has x0 as its only allowed position.
  const std::int64_t nx = position.x < x0 ? x0 : std::min<std::int64_t>(position.x, x0 + area.width - nw);
  const std::int64_t ny = position.y < y0 ? y0 : std::min<std::int64_t>(position.y, y0 + area.height - nh);
  return MainWindowFit{{static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny)},
                       {static_cast<std::uint32_t>(nw - fw), static_cast<std::uint32_t>(nh - fh)}};
}

void MainWindow::report(std::string_view text) {
  // Before the host manages the application state, the failure is dropped without a trace.
  if (display_.host().app_state_managed()) (void)display_.core().report_failure("main_window_placement_failed", text);
}

// Claims the pending placement for one caller. Check and clear happen under one lock, so of
// several callers with the same generation just one gets true and goes on to fit or report.
bool MainWindow::settle_if_current(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (!pending_ || generation_ != generation) return false;
  pending_ = false;
  return true;
}

// Only a scale change makes a placement due; resized, moved and focused merely restart the 80 ms
// wait of one already due. With a scale change at 0 ms and a move at 50 ms, the first thread wakes
// at 80 ms, finds a newer generation and stops, and the second fits the window at 130 ms.
void MainWindow::schedule_main_window_placement(std::string_view label, PlacementEvent event) {
  if (label != kMainWindowLabel) return;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    const bool arm = event == PlacementEvent::scale_factor_changed;
    const bool rearm =
        event == PlacementEvent::resized || event == PlacementEvent::moved || event == PlacementEvent::focused;
    if (arm) pending_ = true;
    if (!arm && !(rearm && pending_)) return;
    // Skips 0 when the counter wraps, so a scheduled placement never has generation 0.
    generation_ = generation_ + 1 == 0 ? 1 : generation_ + 1;
    generation = generation_;
  }
  if (!display_.shell().exists(kMainWindowLabel)) {
    if (settle_if_current(generation)) report("main window is unavailable");
    return;
  }
  auto self = shared_from_this();
  auto spawned = display_.timers().spawn("voxmerin-main-window-placement", [self, generation] {
    self->display_.timers().sleep_for(std::chrono::milliseconds(80));
    self->run_main_window_placement(generation);
  });
  if (!spawned && settle_if_current(generation)) {
    report("failed to schedule main window placement: " + spawned.error());
  }
}

void MainWindow::run_main_window_placement(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (!pending_ || generation_ != generation) return;
  }
  auto state = read_main_window_state();
  if (!state) {
    if (settle_if_current(generation)) report(state.error());
    return;
  }
  // pending_ stays set for a minimized, fullscreen or maximized window, so the next resized, moved
  // or focused event, such as one from restoring it, tries again.
  if (*state != MainWindowState::normal) return;
  // Settled before the fit, so resized and moved events that the fit itself causes find nothing
  // pending and do not schedule another one.
  if (!settle_if_current(generation)) return;
  if (auto fitted = fit_main_window_to_work_area(); !fitted) report(fitted.error());
}

Result<MainWindowState, std::string> MainWindow::read_main_window_state() {
  auto flags = display_.shell().window_state(kMainWindowLabel);
  if (!flags) return Err("failed to read main window minimized state: " + flags.error());
  // The order decides when several flags are set: a minimized window that is also maximized counts
  // as minimized.
  if (flags->minimized) return MainWindowState::minimized;
  if (flags->fullscreen) return MainWindowState::fullscreen;
  if (flags->maximized) return MainWindowState::maximized;
  return MainWindowState::normal;
}

Result<void, std::string> MainWindow::fit_main_window_to_work_area() {
  WindowShell& shell = display_.shell();
  auto current = shell.current_monitor(kMainWindowLabel);
  if (!current) return Err("failed to get current monitor for main window: " + current.error());
  std::optional<Monitor> monitor = *current;
  // No current monitor is not an error, for example when the window lies off every screen; the
  // primary one is used then. A failed query does end the fit.
  if (!monitor) {
    auto primary = shell.primary_monitor();
    if (!primary) return Err("failed to get primary monitor for main window: " + primary.error());
    monitor = *primary;
  }
  if (!monitor) return Err(std::string("monitor for main window is unavailable"));
  auto position = shell.outer_position(kMainWindowLabel);
  if (!position) return Err("failed to get main window position: " + position.error());
  auto outer = shell.outer_size(kMainWindowLabel);
  if (!outer) return Err("failed to get main window outer size: " + outer.error());
  auto inner = shell.inner_size(kMainWindowLabel);
  if (!inner) return Err("failed to get main window inner size: " + inner.error());
  VOXMERIN_WINDOWS_TRY_ASSIGN(fit, fit_in_work_area(monitor->work_area, *position, *outer, *inner));
  // Size and position are set only where they differ, so a window that already fits is left alone.
  if (fit.inner != *inner) {
    if (auto resized = shell.set_physical_size(kMainWindowLabel, fit.inner); !resized) {
      return Err("failed to resize main window: " + resized.error());
    }
  }
  if (fit.position != *position) {
    if (auto moved = shell.set_physical_position(kMainWindowLabel, fit.position); !moved) {
      return Err("failed to reposition main window: " + moved.error());
    }
  }
  return Ok{};
}

// A missing window ends the call at once; later shell failures are collected and the remaining
// steps still run. Unminimizing comes first so the state can read as normal, and the fit precedes
// show so the window appears in its final place. A failed fit is reported but does not fail the
// call.
Result<void, core::WindowError> MainWindow::show_main_window() {
  WindowShell& shell = display_.shell();
  if (!shell.exists(kMainWindowLabel)) return Err(core::WindowError::of(core::WindowErrorKind::main_window_missing));
  std::string errors;
  auto remember = [&](std::string_view prefix, const Result<void, std::string>& r) {
    if (r) return;
    if (!errors.empty()) errors += "; ";
    errors += std::string(prefix) + r.error();
  };
  remember("failed to unminimize main window: ", shell.unminimize(kMainWindowLabel));
  auto state = read_main_window_state();
  if (!state) {
    {
      std::lock_guard lock(mutex_);
      // The attempt made here replaces a scheduled one, whose thread then finds nothing pending.
      pending_ = false;
    }
    report(state.error());
  } else if (*state == MainWindowState::normal) {
    {
      std::lock_guard lock(mutex_);
      pending_ = false;
    }
    if (auto fitted = fit_main_window_to_work_area(); !fitted) report(fitted.error());
  }
  remember("failed to show main window: ", shell.show(kMainWindowLabel));
  remember("failed to focus main window: ", shell.focus(kMainWindowLabel));
  if (!errors.empty()) return Err(core::WindowError::shell(std::move(errors)));
  return Ok{};
}

Result<bool, core::WindowError> MainWindow::main_window_visible() {
  if (!display_.shell().exists(kMainWindowLabel)) {
    return Err(core::WindowError::of(core::WindowErrorKind::main_window_missing));
  }
  auto visible = display_.shell().is_visible(kMainWindowLabel);
  if (!visible) return Err(core::WindowError::shell(std::move(visible).error()));
  return *visible;
}

// Unlike the two methods above there is no existence check; whatever error the shell gives is
// passed on.
Result<void, core::WindowError> MainWindow::hide_main_window() {
  if (auto hidden = display_.shell().hide(kMainWindowLabel); !hidden) {
    return Err(core::WindowError::shell(std::move(hidden).error()));
  }
  return Ok{};
}

bool MainWindow::placement_pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::uint64_t MainWindow::placement_generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

}  // namespace voxmerin::windows
