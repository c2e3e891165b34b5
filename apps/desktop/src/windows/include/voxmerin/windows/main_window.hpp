#pragma once

// The main window (label "main", created hidden at start-up): shown on
// request (unminimised, placed, shown, focused), and pulled back inside its
// monitor's work area 80 ms after the last move, resize or focus that
// followed a change of its scale factor (thread
// "voxmerin-main-window-placement"), and whenever it is shown.
//
//   auto main = std::make_shared<MainWindow>(display);
//   main->schedule_main_window_placement(label, PlacementEvent::scale_factor_changed);   // window events
//   if (auto shown = main->show_main_window(); !shown) report(shown.error());

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "voxmerin/core/seam_errors.hpp"
#include "voxmerin/windows/window_display.hpp"

namespace voxmerin::windows {

inline constexpr const char* kMainWindowLabel = "main";

enum class MainWindowState { normal, minimized, maximized, fullscreen };
enum class PlacementEvent { scale_factor_changed, resized, moved, focused, other };

// Where the window goes so that its whole frame lies in the work area: the
// new outer position and inner size (physical pixels), or "window frame
// exceeds monitor work area".
struct MainWindowFit {
  PhysicalPoint position;
  PhysicalSize inner;
};
Result<MainWindowFit, std::string> fit_in_work_area(const WorkArea& area, PhysicalPoint position, PhysicalSize outer,
                                                    PhysicalSize inner);

class MainWindow : public std::enable_shared_from_this<MainWindow> {
 public:
  explicit MainWindow(WindowDisplay display) : display_(std::move(display)) {}

  // Every window event of every window, first (main thread).
  void schedule_main_window_placement(std::string_view label, PlacementEvent event);
  // The placement thread's check for generation `generation`.
  void run_main_window_placement(std::uint64_t generation);
  Result<void, std::string> fit_main_window_to_work_area();
  Result<MainWindowState, std::string> read_main_window_state();
  Result<void, core::WindowError> show_main_window();

  // The close request's queries: visible, hide.
  Result<bool, core::WindowError> main_window_visible();
  Result<void, core::WindowError> hide_main_window();

  // Tests: the placement state.
  bool placement_pending() const;
  std::uint64_t placement_generation() const;

 private:
  // Under the lock: pending and still `generation` → pending cleared, true.
  bool settle_if_current(std::uint64_t generation);
  void report(std::string_view text);

  WindowDisplay display_;
  mutable std::mutex mutex_;
  bool pending_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace voxmerin::windows
