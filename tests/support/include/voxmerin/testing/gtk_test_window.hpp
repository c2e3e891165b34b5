#pragma once

// The GTK side of a test window driven through LineChild (line_child.hpp):
// commands arrive one line at a time on standard input inside the GTK main
// loop, answers go out as lines on standard output. Include it only in
// programs built with GTK 3 on X11.
//
//   watch_stdin_lines([](const std::string& line) { ...; reply_line("ok"); });
//   gtk_main();   // ends at the end of the input

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace voxmerin::testing {

inline void reply_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Gives the X input focus to the (mapped) toplevel `window`; without a
// window manager nobody else does.
inline void take_x_focus(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  XSetInputFocus(display, GDK_WINDOW_XID(gdk), RevertToParent, CurrentTime);
  XSync(display, False);
}

using LineHandler = void (*)(const std::string& line);

// Calls `handle` with each line of standard input, without its line break;
// the end of the input (or a read error) quits the GTK main loop.
inline void watch_stdin_lines(LineHandler handle) {
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(
      input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      [](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
        gchar* line = nullptr;
        gsize length = 0;
        const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
        if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
          gtk_main_quit();
          return FALSE;
        }
        if (line) {
          std::string text(line, length);
          g_free(line);
          while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
          reinterpret_cast<LineHandler>(data)(text);
        }
        return TRUE;
      },
      reinterpret_cast<gpointer>(handle));
}

}  // namespace voxmerin::testing
