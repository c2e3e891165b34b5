#pragma once

// The windows of the program behind the core's DesktopWindows seam: the main
// window, the widget (creation at start-up, runtime, live level), the
// notification service and the tray with its six items.
//
//   auto windows = make_desktop_windows(shell, core, host, options);   // main thread, at setup_tray
//   windows->notifications().show_notification(request);
//
// The command handlers of the widget and notification pages reach the parts
// through the accessors.

#include <memory>
#include <string>

#include "voxmerin/core/runtime_seams.hpp"
#include "voxmerin/windows/main_window.hpp"
#include "voxmerin/windows/notification_service.hpp"
#include "voxmerin/windows/shell_window_shell.hpp"
#include "voxmerin/windows/widget_audio.hpp"
#include "voxmerin/windows/widget_runtime.hpp"
#include "voxmerin/windows/widget_window.hpp"

namespace voxmerin {
class Shell;
}

namespace voxmerin::windows {

struct DesktopWindowsOptions {
  bool hardware_acceleration = true;
  std::string tray_icon;    // a PNG path or an icon theme name
  WindowFailures failures;  // test seam (shell_window_shell.hpp)
};

// The tray's tooltip title: "Voxmerin", "Voxmerin запущен" for 6 s after
// the start, with " (с правами администратора)" when elevated.
std::string tray_title_text(bool started, bool elevated);

// The request a core notice item becomes.
NotificationRequest notification_request_of(const core::Notice& item);

class DesktopWindowsRuntime : public core::DesktopWindows {
 public:
  virtual MainWindow& main_window() = 0;
  virtual WidgetRuntime& widget() = 0;
  virtual WidgetAudioFeed& widget_audio() = 0;
  virtual NotificationService& notifications() = 0;
  virtual std::shared_ptr<NotificationService> shared_notifications() = 0;
};

std::shared_ptr<DesktopWindowsRuntime> make_desktop_windows(Shell& shell, std::shared_ptr<core::CoreServices> core,
                                                            std::shared_ptr<WindowsHost> host,
                                                            DesktopWindowsOptions options);

}  // namespace voxmerin::windows
