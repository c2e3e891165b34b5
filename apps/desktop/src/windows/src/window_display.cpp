/*
 * Turns single shell calls into the sequences needed to show, hide, repaint and resize a window.
 * Showing stops at the first error, while hiding and click-through changes carry on through their
 * main steps and join the messages. A repaint finishes later on a timer, so a generation counter
 * per label, shared between copies of the display, tells that delayed step whether a newer repaint
 * or hide has overtaken it. Failures in delayed work have no caller to return to and are reported
 * through the core services.
 */
#include "voxmerin/windows/window_display.hpp"

#include <cmath>
#include <limits>

#include "windows_internal.hpp"

namespace voxmerin::windows {

// The first call for a label gives 1. At the maximum the number stays put instead of wrapping
// round to 0.
std::uint64_t WindowDisplayGenerations::advance(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = generations_.find(label);
  if (it == generations_.end()) {
    generations_.emplace(std::string(label), 1);
    return 1;
  }
  if (it->second != std::numeric_limits<std::uint64_t>::max()) ++it->second;
  return it->second;
}

// A label that has not been advanced or set has no current generation, so the answer is false for
// any number.
bool WindowDisplayGenerations::is_current(std::string_view label, std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  auto it = generations_.find(label);
  return it != generations_.end() && it->second == generation;
}

void WindowDisplayGenerations::set(std::string_view label, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  generations_.insert_or_assign(std::string(label), generation);
}

// Keeps the order of events: "a" and "b" give "a; b", a single error passes unchanged, and two
// empty values stay empty.
std::optional<std::string> join_window_errors(std::optional<std::string> first, std::optional<std::string> second) {
  if (!first) return second;
  if (!second) return first;
  return *first + "; " + *second;
}

// Both bits are switched together and the rest of the style is kept, so applying it twice gives
// the same result as once.
std::uint32_t click_through_style(std::uint32_t old_style, bool enabled) {
  constexpr std::uint32_t mask = kStyleNoActivate | kStyleTransparent;
  return (old_style & ~mask) | (enabled ? mask : 0u);
}

// The limits are checked before the cast because converting an out-of-range double to an integer
// is undefined in C++. Halves round away from zero: 2.5 gives 3 and -2.5 gives -3, while 1e12 is
// held at 2147483647.
std::int32_t round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(rounded);
}

namespace {

std::optional<std::string> error_of(const Result<void, std::string>& r) {
  if (r) return std::nullopt;
  return r.error();
}

Result<void, std::string> as_result(std::optional<std::string> error) {
  if (error) return Err(std::move(*error));
  return Ok{};
}

}  // namespace

WindowDisplay::WindowDisplay(std::shared_ptr<WindowShell> shell, std::shared_ptr<core::CoreServices> core,
                             std::shared_ptr<WindowsHost> host, std::shared_ptr<WindowTimers> timers,
                             std::shared_ptr<WindowDisplayGenerations> generations)
    : shell_(std::move(shell)),
      core_(std::move(core)),
      host_(std::move(host)),
      timers_(std::move(timers)),
      generations_(std::move(generations)) {}

// Cursor handling, focus and native style are each attempted even if an earlier one fails, so one
// error does not leave the others unapplied. Within the native part each step needs the one before
// it, so that part stops at its first error.
Result<void, std::string> WindowDisplay::set_window_click_through(std::string_view label, bool enabled) const {
  std::optional<std::string> errors = error_of(shell_->set_ignore_cursor_events(label, enabled));
  errors = join_window_errors(errors, error_of(shell_->set_focusable(label, !enabled)));
  auto native = [&]() -> Result<void, std::string> {
    VOXMERIN_WINDOWS_TRY_ASSIGN(handle, shell_->native_handle(label));
    VOXMERIN_WINDOWS_TRY_ASSIGN(style, shell_->read_style(handle));
    VOXMERIN_TRY(shell_->write_style(handle, click_through_style(style, enabled)));
    return shell_->refresh_frame(handle);
  };
  errors = join_window_errors(errors, error_of(native()));
  return as_result(std::move(errors));
}

Result<void, std::string> WindowDisplay::show_window_without_activation(std::string_view label) const {
  VOXMERIN_WINDOWS_TRY_ASSIGN(handle, shell_->native_handle(label));
  shell_->show_without_activation(handle);
  return Ok{};
}

Result<void, std::string> WindowDisplay::raise_window_topmost(std::string_view label) const {
  VOXMERIN_WINDOWS_TRY_ASSIGN(handle, shell_->native_handle(label));
  return shell_->raise_topmost(handle);
}

Result<void, std::string> WindowDisplay::redraw_window_now(std::string_view label) const {
  VOXMERIN_WINDOWS_TRY_ASSIGN(handle, shell_->native_handle(label));
  return shell_->redraw(handle);
}

// Asks for a height one unit too large, redraws, and sets the real size about 10 ms later, so
// there is a size change even if the window already had the right dimensions. For 200 by 60 it
// goes to 61 and back to 60. Success here covers only the first half; the restore reports its own
// errors.
Result<void, std::string> WindowDisplay::repaint_window(std::string_view label, double width, double height) const {
  const std::uint64_t generation = generations_->advance(label);
  VOXMERIN_TRY(set_window_logical_size(label, width, height + 1));
  VOXMERIN_TRY(redraw_window_now(label));
  // The restore owns everything it touches: it may run after this object is gone.
  auto restore = [shell = shell_, core = core_, host = host_, generations = generations_, timers = timers_,
                  name = std::string(label), generation, width, height] {
    WindowDisplay display(shell, core, host, timers, generations);
    if (!host->app_state_managed() || core->shutting_down() || !shell->exists(name)) return;
    // Skips the restore if the window has been repainted or hidden since. Example: this repaint
    // got generation 4 and a hide moved it to 5, so the old size is not applied over the newer
    // state.
    if (!generations->is_current(name, generation)) return;
    auto restored = display.set_window_logical_size(name, width, height);
    if (restored) restored = display.redraw_window_now(name);
    if (!restored) (void)core->report_failure("window_repaint_failed", restored.error());
  };
  // Only the waiting happens on the timer thread; the restore itself is posted to the shell. The
  // display is copied into the task, so the original may be destroyed meanwhile.
  auto spawned = timers_->spawn("voxmerin-window-repaint", [display = *this, restore = std::move(restore)]() mutable {
    display.timers().sleep_for(std::chrono::milliseconds(10));
    display.post_window_task("window_repaint_failed", std::move(restore));
  });
  if (!spawned && host_->app_state_managed()) {
    (void)core_->report_failure("window_repaint_schedule_failed", spawned.error());
  }
  return Ok{};
}

// Click-through comes first so that the window already lets the pointer pass when it appears. It
// is raised after being shown, and the repaint also sets the requested size.
Result<void, std::string> WindowDisplay::show_window_passive(std::string_view label, double width,
                                                             double height) const {
  VOXMERIN_TRY(set_window_click_through(label, true));
  VOXMERIN_TRY(show_window_without_activation(label));
  VOXMERIN_TRY(raise_window_topmost(label));
  return repaint_window(label, width, height);
}

// Changes cursor handling only. Focusability and the native style bits stay as they were, so a
// caller coming from the passive form has to call set_window_click_through with false first.
Result<void, std::string> WindowDisplay::show_window_interactive(std::string_view label, double width,
                                                                 double height) const {
  VOXMERIN_TRY(shell_->set_ignore_cursor_events(label, false));
  VOXMERIN_TRY(show_window_without_activation(label));
  VOXMERIN_TRY(raise_window_topmost(label));
  return repaint_window(label, width, height);
}

// Covers only a failure to queue the task, reported under the given event name; the task must
// report its own errors.
void WindowDisplay::post_window_task(std::string_view event, std::function<void()> task) const {
  auto posted = shell_->post(std::move(task));
  if (!posted && host_->app_state_managed()) (void)core_->report_failure(event, "dispatch: " + posted.error());
}

// Advancing the generation first cancels a repaint restore that is still waiting. The native hide
// runs even if the shell's own hide failed, and is skipped only when there is no handle.
Result<void, std::string> WindowDisplay::hide_window(std::string_view label) const {
  (void)generations_->advance(label);
  std::optional<std::string> errors = error_of(shell_->set_ignore_cursor_events(label, true));
  errors = join_window_errors(errors, error_of(shell_->hide(label)));
  auto handle = shell_->native_handle(label);
  if (handle) {
    shell_->hide_native(*handle);
  } else {
    errors = join_window_errors(errors, handle.error());
  }
  return as_result(std::move(errors));
}

Result<void, std::string> WindowDisplay::set_window_logical_size(std::string_view label, double width,
                                                                 double height) const {
  return shell_->set_logical_size(label, width, height);
}

}  // namespace voxmerin::windows
