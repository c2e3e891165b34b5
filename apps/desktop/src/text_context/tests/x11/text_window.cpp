// A GTK window for the caret-context tests, with accessibility on: a text
// view, a one-line entry, a password entry and a button. It takes the X
// focus, prints "ready" once its window is active, and answers one command
// per line on stdin:
//   view <caret> <selection end> <text>     text view holds <text>, the selection
//                                           runs from the caret to its end (empty:
//                                           just the caret), focused; "ok"
//   entry <caret> <text>                    the same for the one-line entry
//   password <text>                         password entry holds <text>, focused; "ok"
//   button                                  the button focused; "ok"
//   foreign-pid                             the window's _NET_WM_PID says 1; "ok"
//   active                                  "active yes" while the window is active
//                                           (no grab of the keyboard took the
//                                           focus from it), else "active no"
//   text                                    "text " and what the text view holds
//                                           (a line break in it shows as "\n")
//   hang                                    "ok", then never answers anything again
//   quit
// Offsets count characters. A text may be empty (nothing after the numbers).

#include <X11/Xatom.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "voxmerin/testing/gtk_test_window.hpp"

namespace {

GtkWidget* g_window = nullptr;
GtkWidget* g_view = nullptr;
GtkWidget* g_entry = nullptr;
GtkWidget* g_password = nullptr;
GtkWidget* g_button = nullptr;

using voxmerin::testing::reply_line;
using voxmerin::testing::take_x_focus;

// Runs the main loop until `widget` has the focus in the active window.
void focus(GtkWidget* widget) {
  take_x_focus(g_window);
  gtk_widget_grab_focus(widget);
  for (int i = 0; i < 500 && !(gtk_window_is_active(GTK_WINDOW(g_window)) && gtk_widget_has_focus(widget)); ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    if (i % 50 == 49) take_x_focus(g_window);
    g_usleep(10000);
  }
}

// The rest of the stream after the words already read, without the one
// separating space.
std::string rest_of(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return rest;
}

void handle(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "view") {
    int caret = 0;
    int selection_end = 0;
    in >> caret >> selection_end;
    const std::string text = rest_of(in);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_view));
    gtk_text_buffer_set_text(buffer, text.c_str(), -1);
    GtkTextIter start, end;
    gtk_text_buffer_get_iter_at_offset(buffer, &start, caret);
    gtk_text_buffer_get_iter_at_offset(buffer, &end, selection_end);
    focus(g_view);
    gtk_text_buffer_select_range(buffer, &end, &start);
    reply_line("ok");
  } else if (command == "entry") {
    int caret = 0;
    in >> caret;
    const std::string text = rest_of(in);
    gtk_entry_set_text(GTK_ENTRY(g_entry), text.c_str());
    focus(g_entry);
    gtk_editable_set_position(GTK_EDITABLE(g_entry), caret);
    reply_line("ok");
  } else if (command == "password") {
    const std::string text = rest_of(in);
    gtk_entry_set_text(GTK_ENTRY(g_password), text.c_str());
    focus(g_password);
    gtk_editable_set_position(GTK_EDITABLE(g_password), 2);
    reply_line("ok");
  } else if (command == "button") {
    focus(g_button);
    reply_line("ok");
  } else if (command == "foreign-pid") {
    // As a sandboxed application does: the window names a process id that
    // is not the one the accessibility bus knows.
    GdkWindow* gdk = gtk_widget_get_window(g_window);
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    const unsigned long pid = 1;
    XChangeProperty(display, GDK_WINDOW_XID(gdk), XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XSync(display, False);
    reply_line("ok");
  } else if (command == "active") {
    reply_line(gtk_window_is_active(GTK_WINDOW(g_window)) ? "active yes" : "active no");
  } else if (command == "text") {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_view));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string shown;
    for (const char* c = text; *c; ++c) shown += *c == '\n' ? std::string("\\n") : std::string(1, *c);
    g_free(text);
    reply_line("text " + shown);
  } else if (command == "hang") {
    reply_line("ok");
    for (;;) pause();
  } else if (command == "quit") {
    gtk_main_quit();
  }
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  g_idle_add(
      [](gpointer) -> gboolean {
        focus(g_view);
        reply_line(gtk_window_is_active(GTK_WINDOW(g_window)) ? "ready" : "not active");
        return FALSE;
      },
      nullptr);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), "text context test");
  gtk_window_set_default_size(GTK_WINDOW(g_window), 400, 300);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  g_view = gtk_text_view_new();
  g_entry = gtk_entry_new();
  g_password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(g_password), FALSE);
  g_button = gtk_button_new_with_label("button");
  gtk_box_pack_start(GTK_BOX(box), g_view, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), g_entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), g_password, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), g_button, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(g_window), box);
  g_signal_connect(g_window, "map-event", G_CALLBACK(on_mapped), nullptr);
  gtk_widget_show_all(g_window);
  voxmerin::testing::watch_stdin_lines(handle);
  gtk_main();
  return 0;
}
