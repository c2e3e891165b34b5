#pragma once

// What the windows of the program need of the desktop shell and the window
// system, behind one narrow interface: the main thread, web-view windows by
// label (build, destroy, the shell's requests and queries), monitors and the
// pointer, and the native steps on a window's handle.
//
// Sizes and points are either logical (the toolkit's application pixels) or
// physical (logical × the monitor's scale factor); each call says which.
//
// Threads: every call may come from any thread. Requests are carried out at
// once on the main thread and posted to it from other threads (the call then
// returns without waiting); they fail only when the window does not exist or
// the main loop has ended. Queries and native steps wait for the main thread.
//
// The real implementation sits over voxmerin::Shell and GTK
// (make_shell_window_shell); tests use testing::FakeWindowShell.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"

namespace voxmerin::windows {

struct LogicalPoint {
  double x = 0, y = 0;
  bool operator==(const LogicalPoint&) const = default;
};
struct PhysicalPoint {
  std::int32_t x = 0, y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
// The part of a monitor not covered by panels and docks, in physical pixels.
struct WorkArea {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const WorkArea&) const = default;
};
struct Monitor {
  WorkArea work_area;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};
struct WindowStateFlags {
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
};

using NativeHandle = std::uint64_t;

// The window style bits the widget and notification windows are made with
// (their names follow the window system they were first written for):
// never activated, transparent to the mouse, a tool window (no taskbar or
// switcher entry), an application window (listed in the taskbar).
inline constexpr std::uint32_t kStyleNoActivate = 0x08000000;
inline constexpr std::uint32_t kStyleTransparent = 0x00000020;
inline constexpr std::uint32_t kStyleToolWindow = 0x00000080;
inline constexpr std::uint32_t kStyleAppWindow = 0x00040000;

// A small web-view window of the program (widget or notification): built
// hidden, undecorated, not resizable, always on top, never focused when
// shown, outside the taskbar, without a shadow.
struct WindowBuild {
  std::string label;
  std::string route;  // application-relative, e.g. "widget"
  std::string title = "Voxmerin";
  double width = 0, height = 0;  // logical inner size
  LogicalPoint position;         // logical top-left corner
  bool focusable = false;
  bool transparent = true;
  std::array<std::uint8_t, 4> background{0, 0, 0, 0};  // R, G, B, A of window and web view
  // False: the view composites without the GPU even where the program may use
  // it. Such a view paints its first frame at once when its window is first
  // shown; a GPU-composited one spends its first showing (a second or more on
  // a busy computer or software GL) setting up, black meanwhile.
  bool hardware_acceleration = true;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // ---- the main thread
  virtual bool on_main_thread() const = 0;
  // Queues `task` for the main thread; an error once the main loop is gone.
  virtual Result<void, std::string> post(std::function<void()> task) = 0;
  // On the main thread once the main loop has ended: waits for the calls in
  // progress; every later call fails as after the loop's end. Timer threads
  // that wake later then never reach a shell that is gone.
  virtual void detach() {}

  // ---- windows by label
  virtual bool exists(std::string_view label) = 0;
  // Builds the window (main thread); the shell's build error otherwise.
  virtual Result<void, std::string> build(const WindowBuild& build) = 0;
  // Asks the shell to destroy the window (a request).
  virtual Result<void, std::string> destroy(std::string_view label) = 0;
  // Calls `on_destroyed` once, on the main thread, when the window is gone.
  virtual Result<void, std::string> watch_destroyed(std::string_view label, std::function<void()> on_destroyed) = 0;

  // ---- requests
  virtual Result<void, std::string> set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
  virtual Result<void, std::string> set_focusable(std::string_view label, bool focusable) = 0;
  virtual Result<void, std::string> set_logical_size(std::string_view label, double width, double height) = 0;
  virtual Result<void, std::string> set_physical_size(std::string_view label, PhysicalSize size) = 0;
  virtual Result<void, std::string> set_logical_position(std::string_view label, LogicalPoint point) = 0;
  virtual Result<void, std::string> set_physical_position(std::string_view label, PhysicalPoint point) = 0;
  virtual Result<void, std::string> show(std::string_view label) = 0;
  virtual Result<void, std::string> hide(std::string_view label) = 0;
  virtual Result<void, std::string> unminimize(std::string_view label) = 0;
  virtual Result<void, std::string> focus(std::string_view label) = 0;
  virtual Result<void, std::string> evaluate_script(std::string_view label, std::string script) = 0;
  // Shows the hidden window with nothing of it on screen (an empty shape)
  // until its page holds `page_ready` (a script expression) and has drawn
  // two frames since, then hides it again: a web view draws its first frame
  // only once its window is shown, and the setting-up of that first frame
  // takes long. A showing in the meantime ends it and keeps the window. The
  // window must exist. `done` runs once on the main thread, with false when
  // the page was not drawn within `limit` (or the window went meanwhile).
  virtual Result<void, std::string> paint_unseen(std::string_view label, std::string page_ready,
                                                 std::chrono::milliseconds limit, std::function<void(bool)> done) = 0;
  // Emits an event to every window; an error for a name the shell refuses.
  virtual Result<void, std::string> emit(std::string_view event, std::string payload_json) = 0;

  // ---- queries
  virtual Result<bool, std::string> is_visible(std::string_view label) = 0;
  virtual Result<WindowStateFlags, std::string> window_state(std::string_view label) = 0;
  // The monitor that holds the window, the primary one, the one at a point;
  // none when there is none.
  virtual Result<std::optional<Monitor>, std::string> current_monitor(std::string_view label) = 0;
  virtual Result<std::optional<Monitor>, std::string> primary_monitor() = 0;
  virtual Result<std::optional<Monitor>, std::string> monitor_at(PhysicalPoint point) = 0;
  virtual Result<PhysicalPoint, std::string> cursor_position() = 0;
  virtual Result<PhysicalPoint, std::string> outer_position(std::string_view label) = 0;
  virtual Result<PhysicalSize, std::string> outer_size(std::string_view label) = 0;
  virtual Result<PhysicalSize, std::string> inner_size(std::string_view label) = 0;
  virtual Result<double, std::string> scale_factor(std::string_view label) = 0;
  // The window's native handle; the handle error when it has none.
  virtual Result<NativeHandle, std::string> native_handle(std::string_view label) = 0;

  // ---- native steps on a handle
  // True while the window system still knows the handle as a window.
  virtual bool native_window_alive(NativeHandle handle) = 0;
  virtual Result<std::uint32_t, std::string> read_style(NativeHandle handle) = 0;
  virtual Result<void, std::string> write_style(NativeHandle handle, std::uint32_t style) = 0;
  // Applies a style change and puts the window at the top of its band,
  // neither moving, resizing nor activating it.
  virtual Result<void, std::string> refresh_frame(NativeHandle handle) = 0;
  // Puts the window in the always-on-top band without activating it.
  virtual Result<void, std::string> raise_topmost(NativeHandle handle) = 0;
  virtual void show_without_activation(NativeHandle handle) = 0;
  virtual void hide_native(NativeHandle handle) = 0;
  // Invalidates the window and paints it at once.
  virtual Result<void, std::string> redraw(NativeHandle handle) = 0;
  // Moves and sizes the window in physical pixels, without activating it.
  virtual Result<void, std::string> set_bounds(NativeHandle handle, std::int32_t x, std::int32_t y, std::int32_t width,
                                               std::int32_t height) = 0;
};

}  // namespace voxmerin::windows
