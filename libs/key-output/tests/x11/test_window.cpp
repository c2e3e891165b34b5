// A small GTK window for the key output's X11 tests. It holds a text view
// with the keyboard focus and answers one command per line on stdin:
//   text                    -> "text <hex of the view's UTF-8 text>"
//   set <hex>               -> view text replaced and selected; "ok"
//   own <hex text> <hex png> -> this process owns the clipboard with UTF8_STRING,
//                              text/plain;charset=utf-8 and image/png; "ok"
//   own-text <hex text>     -> the same with the two text targets only; "ok"
//   own-empty <hex text>    -> UTF8_STRING and application/x-voxmerin-empty,
//                              a target of zero bytes; "ok"
//   read <target>           -> "data <hex>" of the clipboard's target, or "none"
//   focus                   -> keyboard focus taken again; "ok"
//   stall <chars> <ms>      -> once the view holds <chars> characters (0: at
//                              once), its main loop blocks for <ms> (a busy
//                              receiver); "ok"
//   wait <chars> <ms>       -> answers "text <hex>" as soon as the view holds
//                              <chars> characters, or after <ms> at the latest
//   changed                 -> "changed <Unix ms>" of the view's last change
//                              (0: none yet)
// It prints "ready" once it is mapped and focused.

#include <cstdio>
#include <string>
#include <vector>

#include "hex.hpp"
#include "voxmerin/testing/gtk_test_window.hpp"

namespace {

using voxmerin::testing::from_hex;
using voxmerin::testing::reply_line;
using voxmerin::testing::to_hex;

GtkWidget* g_window = nullptr;
GtkWidget* g_view = nullptr;
std::string g_own_text;
std::string g_own_png;
gint g_stall_at = -1;
guint g_stall_ms = 0;
gint g_wait_for = -1;
guint g_wait_timer = 0;
gint64 g_changed_ms = 0;

void take_focus() {
  voxmerin::testing::take_x_focus(g_window);
  gtk_widget_grab_focus(g_view);
}

void get_clipboard(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  static const std::string kNothing;
  const std::string& bytes = info == 1 ? g_own_png : info == 2 ? kNothing : g_own_text;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(bytes.data()),
                         static_cast<gint>(bytes.size()));
}

void clear_clipboard(GtkClipboard*, gpointer) {}

void reply_text() {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_view));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  reply_line("text " + to_hex(text));
  g_free(text);
}

void end_wait() {
  g_wait_for = -1;
  if (g_wait_timer) g_source_remove(g_wait_timer);
  g_wait_timer = 0;
  reply_text();
}

void on_changed(GtkTextBuffer* buffer, gpointer) {
  g_changed_ms = g_get_real_time() / 1000;
  const gint chars = gtk_text_buffer_get_char_count(buffer);
  if (g_stall_at >= 0 && chars >= g_stall_at) {
    g_stall_at = -1;
    g_usleep(static_cast<gulong>(g_stall_ms) * 1000);
  }
  if (g_wait_for >= 0 && chars >= g_wait_for) end_wait();
}

void handle(const std::string& line) {
  std::string command = line.substr(0, line.find(' '));
  std::string rest = line.size() > command.size() ? line.substr(command.size() + 1) : "";
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_view));
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (command == "text") {
    reply_text();
  } else if (command == "changed") {
    reply_line("changed " + std::to_string(g_changed_ms));
  } else if (command == "stall") {
    std::sscanf(rest.c_str(), "%d %u", &g_stall_at, &g_stall_ms);
    reply_line("ok");
    if (g_stall_at == 0) {
      g_stall_at = -1;
      g_idle_add(
          [](gpointer) -> gboolean {
            g_usleep(static_cast<gulong>(g_stall_ms) * 1000);
            return FALSE;
          },
          nullptr);
    }
  } else if (command == "wait") {
    guint limit = 0;
    std::sscanf(rest.c_str(), "%d %u", &g_wait_for, &limit);
    if (gtk_text_buffer_get_char_count(buffer) >= g_wait_for) {
      end_wait();
    } else {
      g_wait_timer = g_timeout_add(
          limit,
          [](gpointer) -> gboolean {
            g_wait_timer = 0;
            end_wait();
            return FALSE;
          },
          nullptr);
    }
  } else if (command == "set") {
    std::string text = from_hex(rest);
    gtk_text_buffer_set_text(buffer, text.c_str(), static_cast<gint>(text.size()));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gtk_text_buffer_select_range(buffer, &start, &end);
    reply_line("ok");
  } else if (command == "own") {
    auto space = rest.find(' ');
    g_own_text = from_hex(rest.substr(0, space));
    g_own_png = from_hex(rest.substr(space + 1));
    GtkTargetEntry targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0},
                                {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
                                {const_cast<gchar*>("image/png"), 0, 1}};
    gtk_clipboard_set_with_data(clipboard, targets, 3, get_clipboard, clear_clipboard, nullptr);
    reply_line("ok");
  } else if (command == "own-text" || command == "own-empty") {
    g_own_text = from_hex(rest);
    GtkTargetEntry text_targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0},
                                     {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0}};
    GtkTargetEntry empty_targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0},
                                      {const_cast<gchar*>("application/x-voxmerin-empty"), 0, 2}};
    gtk_clipboard_set_with_data(clipboard, command == "own-text" ? text_targets : empty_targets, 2, get_clipboard,
                                clear_clipboard, nullptr);
    reply_line("ok");
  } else if (command == "read") {
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(rest.c_str(), FALSE));
    if (!data || gtk_selection_data_get_length(data) < 0) {
      reply_line("none");
    } else {
      const guchar* bytes = gtk_selection_data_get_data(data);
      reply_line("data " + to_hex(std::string(reinterpret_cast<const char*>(bytes),
                                              static_cast<std::size_t>(gtk_selection_data_get_length(data)))));
    }
    if (data) gtk_selection_data_free(data);
  } else if (command == "focus") {
    take_focus();
    reply_line("ok");
  } else if (command == "quit") {
    gtk_main_quit();
  }
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  take_focus();
  g_timeout_add(
      100,
      [](gpointer) -> gboolean {
        take_focus();
        reply_line("ready");
        return FALSE;
      },
      nullptr);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(g_window), 400, 300);
  g_view = gtk_text_view_new();
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_view)), "changed", G_CALLBACK(on_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(g_window), g_view);
  g_signal_connect(g_window, "map-event", G_CALLBACK(on_mapped), nullptr);
  gtk_widget_show_all(g_window);
  voxmerin::testing::watch_stdin_lines(handle);
  gtk_main();
  return 0;
}
