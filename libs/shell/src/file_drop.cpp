// Files dragged onto a window from another program reach its page as the
// event "voxmerin://drag-drop" (see shell.hpp). GTK delivers the drag to the
// web view; its handlers here run before WebKit's own and keep such a drag
// to themselves, so the page never sees it as a DOM drag and the view never
// tries to open a dropped file. Drags that start inside the program (a list
// reordered in the page) are left to WebKit.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "shell_impl.hpp"
#include "voxmerin/json/writer.hpp"

namespace voxmerin {

namespace {

constexpr const char* kStateKey = "voxmerin-file-drop";

// One drag over the view at a time, from its first motion to its drop or leave.
struct DropState {
  std::weak_ptr<Shell::Impl> shell;
  std::string label;
  GdkDragContext* context = nullptr;  // the drag taken over; not owned
  bool data_requested = false;
  std::optional<std::vector<std::string>> paths;  // once the list arrived
  int x = 0, y = 0;                               // the last position, physical pixels
  bool dropped = false;
  guint drop_time = 0;
  bool entered = false;  // "enter" was sent
};

DropState* state_of(GtkWidget* view) { return static_cast<DropState*>(g_object_get_data(G_OBJECT(view), kStateKey)); }

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// Only drags from other programs that carry a list of URIs.
bool offers_files(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

std::string position_json(const DropState& s) { return fmt::format("{{\"x\":{},\"y\":{}}}", s.x, s.y); }

std::string paths_json(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ",";
    json::append_json_string(out, paths[i]);
  }
  return out + "]";
}

void send(const DropState& s, const std::string& payload) {
  if (auto impl = s.shell.lock()) impl->deliver_event(s.label, kDragDropEvent, payload);
}

void forget(DropState& s) {
  const std::weak_ptr<Shell::Impl> shell = s.shell;
  const std::string label = s.label;
  s = DropState{};
  s.shell = shell;
  s.label = label;
}

void remember_position(GtkWidget* view, DropState& s, int x, int y) {
  const int scale = std::max(gtk_widget_get_scale_factor(view), 1);
  s.x = x * scale;
  s.y = y * scale;
}

void finish_drop(GtkWidget*, DropState& s) {
  send(s, "{\"type\":\"drop\",\"paths\":" + paths_json(s.paths.value_or(std::vector<std::string>{})) +
              ",\"position\":" + position_json(s) + "}");
  gtk_drag_finish(s.context, TRUE, FALSE, s.drop_time);
  forget(s);
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  DropState* s = state_of(view);
  if (!s) return FALSE;
  if (s->context != context) {
    if (!offers_files(context)) return FALSE;
    forget(*s);
    s->context = context;
  }
  remember_position(view, *s, x, y);
  if (!s->data_requested) {
    s->data_requested = true;
    gtk_drag_get_data(view, context, uri_list_atom(), time);
  } else if (s->entered) {
    send(*s, "{\"type\":\"over\",\"position\":" + position_json(*s) + "}");
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer) {
  DropState* s = state_of(view);
  if (!s || s->context != context) return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = uris; *uri; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  s->paths = std::move(paths);
  if (s->dropped) return finish_drop(view, *s);
  s->entered = true;
  send(*s, "{\"type\":\"enter\",\"paths\":" + paths_json(*s->paths) + ",\"position\":" + position_json(*s) + "}");
}

// GTK reports a leave right before a drop as well: the leave is sent from
// the next idle turn, unless a drop came first.
gboolean send_pending_leave(gpointer data) {
  GtkWidget* view = GTK_WIDGET(data);
  DropState* s = state_of(view);
  if (s && s->context && !s->dropped) {
    if (s->entered) send(*s, "{\"type\":\"leave\"}");
    forget(*s);
  }
  g_object_unref(view);
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer) {
  DropState* s = state_of(view);
  if (!s || s->context != context) return;
  g_signal_stop_emission_by_name(view, "drag-leave");
  g_idle_add(send_pending_leave, g_object_ref(view));
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  DropState* s = state_of(view);
  if (!s || s->context != context) return FALSE;
  remember_position(view, *s, x, y);
  s->dropped = true;
  s->drop_time = time;
  if (s->paths) {
    finish_drop(view, *s);
  } else if (!s->data_requested) {
    s->data_requested = true;
    gtk_drag_get_data(view, context, uri_list_atom(), time);
  }
  return TRUE;
}

}  // namespace

void Shell::Impl::attach_file_drop(WindowRecord& record) {
  auto* state = new DropState;
  state->shell = weak_from_this();
  state->label = record.label;
  GtkWidget* view = GTK_WIDGET(record.view);
  g_object_set_data_full(G_OBJECT(view), kStateKey, state, [](gpointer p) { delete static_cast<DropState*>(p); });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
}

}  // namespace voxmerin
