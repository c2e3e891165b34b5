// The accessibility tree through libatspi (AT-SPI 2 over D-Bus).
//
// AT-SPI has no "focused object" query: the focus is found as the FOCUSED
// object inside the ACTIVE window of the focused application. To talk to as
// few applications as possible (any of them may be hung), the X server is
// asked first which window has the focus and which process owns it, and that
// process's applications are searched first; the others only when it has no
// focused object there (or the X server did not say).
//
// A grab of the keyboard (the program's own hotkey, while one of its keys is
// down) takes the focus from the window for as long as it lasts: the window
// is not ACTIVE then and its text not FOCUSED, although the keys typed after
// the grab go there (and once it ends, the window takes a moment to show its
// focus again). So the desktop follows the toolkits' focus events and, when
// the focused window's application shows no focused object, reads the
// object that gained the focus last in that process.
//
// Chromium (and the programs built on it) shows only its windows on the bus
// until an assistive technology asks for an object's relations: the first
// such call exposes the whole tree, web content included. Every Chromium
// application met is asked once: in a read, by its events, or when it joins
// the bus while the desktop waits for the next read (the registry is asked
// once a second then).

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <glib-unix.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "voxmerin/platform/accessibility.hpp"
#include "x11_focus.hpp"

namespace voxmerin::platform {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A reference of its own to `object`.
GObjectPtr<AtspiAccessible> referenced(AtspiAccessible* object) {
  return GObjectPtr<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(object)));
}

// The bus name of the application `object` belongs to; "" when unknown.
std::string bus_name_of(AtspiAccessible* object) {
  const AtspiApplication* app = object->parent.app;
  return app && app->bus_name ? app->bus_name : "";
}

// Objects further down than this, or more of them, are not searched by the
// walk that stands in for a missing collection interface.
constexpr int kWalkDepthLimit = 64;
constexpr int kWalkNodeLimit = 500;
// More focused objects than this in one window are not looked at.
constexpr gint kFocusedMatchLimit = 16;
// How long a read waits for the tree of a Chromium application it has just
// woken (it shows up about 0.13 s after the call), asking every 10 ms.
constexpr auto kWakeWait = std::chrono::milliseconds(200);
constexpr auto kWakePoll = std::chrono::milliseconds(10);
// How often a waiting desktop looks for applications that joined the bus.
constexpr auto kNewApplicationLook = std::chrono::milliseconds(1000);
// The toolkit name Chromium and the programs built on it give.
constexpr const char* kChromiumToolkit = "Chromium";

// The text of a failed call, and the GError freed.
std::string failure(const char* call, GError*& error) {
  std::string text = std::string(call) + ": " + (error && error->message ? error->message : "no answer");
  g_clear_error(&error);
  return text;
}

bool has_state(AtspiAccessible* object, AtspiStateType state) {
  GObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(object));
  return states && atspi_state_set_contains(states.get(), state);
}

GObjectPtr<AtspiAccessible> child_at(AtspiAccessible* parent, gint index) {
  GError* error = nullptr;
  GObjectPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(parent, index, &error));
  g_clear_error(&error);
  return child;
}

gint child_count(AtspiAccessible* parent) {
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(parent, &error);
  g_clear_error(&error);
  return std::max(count, 0);
}

class AtspiFocused final : public FocusedAccessible {
 public:
  explicit AtspiFocused(GObjectPtr<AtspiAccessible> object)
      : object_(std::move(object)), text_(atspi_accessible_get_text_iface(object_.get())) {}

  Result<bool, std::string> is_password() override {
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(object_.get(), &error);
    if (error) return Err(failure("role", error));
    return role == ATSPI_ROLE_PASSWORD_TEXT;
  }

  bool has_text() override { return text_ != nullptr; }

  Result<std::int64_t, std::string> character_count() override {
    GError* error = nullptr;
    const gint count = atspi_text_get_character_count(text_.get(), &error);
    if (error) return Err(failure("character count", error));
    return std::int64_t{count};
  }

  Result<std::vector<AccessibleTextRange>, std::string> selections() override {
    GError* error = nullptr;
    const gint count = atspi_text_get_n_selections(text_.get(), &error);
    if (error) return Err(failure("selection count", error));
    std::vector<AccessibleTextRange> ranges;
    for (gint i = 0; i < count; ++i) {
      AtspiRange* range = atspi_text_get_selection(text_.get(), i, &error);
      if (error) {
        g_free(range);
        return Err(failure("selection", error));
      }
      if (!range) return Err(std::string("selection: no answer"));
      ranges.push_back({range->start_offset, range->end_offset});
      g_free(range);
    }
    return ranges;
  }

  Result<std::int64_t, std::string> caret_offset() override {
    GError* error = nullptr;
    const gint offset = atspi_text_get_caret_offset(text_.get(), &error);
    if (error) return Err(failure("caret offset", error));
    return std::int64_t{offset};
  }

  Result<std::string, std::string> text(std::int64_t start, std::int64_t end) override {
    GError* error = nullptr;
    gchar* text = atspi_text_get_text(text_.get(), static_cast<gint>(start), static_cast<gint>(end), &error);
    if (error) {
      g_free(text);
      return Err(failure("text", error));
    }
    std::string result = text ? text : "";
    g_free(text);
    return result;
  }

 private:
  GObjectPtr<AtspiAccessible> object_;
  GObjectPtr<AtspiText> text_;
};

// The innermost focused object below `window` through the collection
// interface (one call to the application); nothing when the application
// does not offer it or the call fails.
std::optional<GObjectPtr<AtspiAccessible>> focused_by_collection(AtspiAccessible* window) {
  GObjectPtr<AtspiCollection> collection(atspi_accessible_get_collection_iface(window));
  if (!collection) return std::nullopt;
  GArray* wanted = g_array_new(FALSE, FALSE, sizeof(gint));
  const gint focused = ATSPI_STATE_FOCUSED;
  g_array_append_val(wanted, focused);
  GObjectPtr<AtspiStateSet> states(atspi_state_set_new(wanted));
  g_array_free(wanted, TRUE);
  GObjectPtr<AtspiMatchRule> rule(
      atspi_match_rule_new(states.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                           ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
  GError* error = nullptr;
  GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                 kFocusedMatchLimit, TRUE, &error);
  if (error || !matches) {
    g_clear_error(&error);
    if (matches) g_array_free(matches, TRUE);
    return std::nullopt;
  }
  // Canonical order lists a parent before its children: the last match is
  // the innermost focused object (a cell rather than its table).
  GObjectPtr<AtspiAccessible> found;
  for (guint i = 0; i < matches->len; ++i) found.reset(g_array_index(matches, AtspiAccessible*, i));
  g_array_free(matches, TRUE);
  return found;
}

// The same by walking the tree, for applications without the collection
// interface: shown objects only, within the depth and node limits.
GObjectPtr<AtspiAccessible> focused_by_walk(AtspiAccessible* object, int depth, int& visited) {
  const gint count = child_count(object);
  for (gint i = 0; i < count && visited < kWalkNodeLimit; ++i) {
    GObjectPtr<AtspiAccessible> child = child_at(object, i);
    if (!child) continue;
    ++visited;
    GObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(child.get()));
    if (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING)) continue;
    const bool is_focused = atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED);
    if (depth + 1 < kWalkDepthLimit) {
      if (auto inner = focused_by_walk(child.get(), depth + 1, visited)) return inner;
    }
    if (is_focused) return child;
  }
  return nullptr;
}

// What one application shows: its innermost focused object in an active
// window, and whether any of its windows is active (none is while a
// keyboard grab has taken the focus from it).
struct ApplicationFocus {
  GObjectPtr<AtspiAccessible> object;
  bool active_window = false;
};

ApplicationFocus focused_in_application(AtspiAccessible* application, const AtspiOptions& options) {
  ApplicationFocus result;
  const gint windows = child_count(application);
  for (gint i = 0; i < windows; ++i) {
    GObjectPtr<AtspiAccessible> window = child_at(application, i);
    if (!window || !has_state(window.get(), ATSPI_STATE_ACTIVE)) continue;
    result.active_window = true;
    if (options.use_collection) {
      if (auto found = focused_by_collection(window.get())) {
        if (*found) {
          result.object = std::move(*found);
          return result;
        }
        continue;
      }
    }
    int visited = 0;
    if (auto found = focused_by_walk(window.get(), 0, visited)) {
      result.object = std::move(found);
      return result;
    }
  }
  return result;
}

std::optional<guint> process_id(AtspiAccessible* application) {
  GError* error = nullptr;
  const guint pid = atspi_accessible_get_process_id(application, &error);
  if (error) {
    g_clear_error(&error);
    return std::nullopt;
  }
  return pid;
}

Result<std::unique_ptr<FocusedAccessible>, std::string> focused_object(GObjectPtr<AtspiAccessible> object) {
  return std::unique_ptr<FocusedAccessible>(std::make_unique<AtspiFocused>(std::move(object)));
}

class AtspiDesktop final : public AccessibleDesktop {
 public:
  // `bus`: the accessibility bus connection that atspi_init() opened.
  AtspiDesktop(AtspiOptions options, DBusConnection* bus) : options_(options), bus_(dbus_connection_ref(bus)) {
    listener_ = atspi_event_listener_new(&AtspiDesktop::on_event, this, nullptr);
    for (const char* type : {"object:state-changed:focused", "window:activate"}) {
      GError* error = nullptr;
      atspi_event_listener_register(listener_, type, &error);
      g_clear_error(&error);  // without the events, a grab hides the focus as before
    }
    // The focus as it is now, so that a desktop made while a grab lasts (a
    // helper started anew after a time-out) knows it from the next read.
    (void)focused();
  }
  ~AtspiDesktop() override {
    for (const char* type : {"object:state-changed:focused", "window:activate"}) {
      GError* error = nullptr;
      atspi_event_listener_deregister(listener_, type, &error);
      g_clear_error(&error);
    }
    g_object_unref(listener_);
    last_focus_.reset();
    last_.reset();
    atspi_exit();
    dbus_connection_unref(bus_);
  }

  Result<std::unique_ptr<FocusedAccessible>, std::string> focused() override {
    handle_pending_events();
    const std::optional<std::uint32_t> pid = focused_window_pid_.find();
    // The application found for this process last time, asked before the
    // registry and the bus are (a read usually follows the one before into
    // the same application; one that has gone answers at once).
    if (pid && last_ && last_->pid == *pid) {
      if (auto found = focus_in(last_->application.get(), pid).object) return focused_object(std::move(found));
    }
    last_.reset();
    GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return Err(std::string("no accessible desktop"));
    GError* error = nullptr;
    const gint applications = atspi_accessible_get_child_count(desktop.get(), &error);
    if (error) return Err(failure("application count", error));
    // The focused window's own process first; the others after it, for an
    // application whose window names another process id than the bus knows
    // (a sandboxed one counts its own process ids).
    std::vector<GObjectPtr<AtspiAccessible>> others;
    for (gint i = 0; i < applications; ++i) {
      GObjectPtr<AtspiAccessible> application = child_at(desktop.get(), i);
      if (!application) continue;
      if (pid && process_id(application.get()) == *pid) {
        if (auto found = focus_in(application.get(), pid).object) {
          last_.emplace(LastApplication{*pid, std::move(application)});
          return focused_object(std::move(found));
        }
      } else {
        others.push_back(std::move(application));
      }
    }
    bool active_window = false;
    for (auto& application : others) {
      ApplicationFocus focus = focus_in(application.get(), std::nullopt);
      if (focus.object) return focused_object(std::move(focus.object));
      active_window = active_window || focus.active_window;
    }
    // No process named and no window active anywhere: a grab hides the
    // focus of an application the X server could not name.
    if (!pid && !active_window && last_focus_) return focused_object(referenced(last_focus_.get()));
    return std::unique_ptr<FocusedAccessible>();
  }

  // libatspi hooks its connections into GLib's default main context: running
  // that context hands the bus's signals (which libatspi subscribes to, and
  // the focus events this desktop listens to) to libatspi, and notices a bus
  // that hung up.
  bool wait_readable(int fd) override {
    bool ready = false;
    const guint source = g_unix_fd_add(
        fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_CONTINUE;
        },
        &ready);
    const guint look = g_timeout_add(
        static_cast<guint>(kNewApplicationLook.count()),
        [](gpointer self) -> gboolean {
          static_cast<AtspiDesktop*>(self)->wake_new_applications();
          return G_SOURCE_CONTINUE;
        },
        this);
    while (!ready && connected()) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(look);
    g_source_remove(source);
    return connected();
  }

 private:
  bool connected() const { return dbus_connection_get_is_connected(bus_); }

  // The events that came since the last look.
  void handle_pending_events() {
    while (connected() && g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  static void on_event(AtspiEvent* event, void* self) {
    static_cast<AtspiDesktop*>(self)->handle(*event);
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  void handle(const AtspiEvent& event) {
    if (!event.source) return;
    if (event.detail1 == 1 && event.type && std::strcmp(event.type, "object:state-changed:focused") == 0) {
      last_focus_ = referenced(event.source);
    }
    // An application that shows a window is woken before the user types
    // into it, so that its tree is there (and its focus events come) by the
    // time of the first read. The sender is its application object.
    if (event.sender) (void)wake(event.sender);
  }

  // Asks a Chromium application (once) for its relations, which makes it
  // expose its whole tree. True when it was woken now.
  bool wake(AtspiAccessible* application) {
    const std::string name = bus_name_of(application);
    if (name.empty() || !looked_at_.insert(name).second) return false;
    GError* error = nullptr;
    gchar* toolkit = atspi_accessible_get_toolkit_name(application, &error);
    const bool answered = !error && toolkit;
    const bool chromium = answered && std::strcmp(toolkit, kChromiumToolkit) == 0;
    g_clear_error(&error);
    g_free(toolkit);
    if (!answered) looked_at_.erase(name);  // asked again next time
    if (!chromium) return false;
    GArray* relations = atspi_accessible_get_relation_set(application, &error);
    g_clear_error(&error);
    if (relations) {
      for (guint i = 0; i < relations->len; ++i) g_object_unref(g_array_index(relations, AtspiRelation*, i));
      g_array_free(relations, TRUE);
    }
    return true;
  }

  // Wakes the applications that joined the bus since the last look (one
  // question to the registry when none did), so that a browser started
  // after the helper has its tree before the user dictates into it.
  void wake_new_applications() {
    GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return;
    const gint applications = child_count(desktop.get());
    if (applications == known_applications_) return;
    known_applications_ = applications;
    for (gint i = 0; i < applications; ++i) {
      if (GObjectPtr<AtspiAccessible> application = child_at(desktop.get(), i)) (void)wake(application.get());
    }
  }

  // The focus of `application`, the process the X server named for it
  // (`pid`) if any. While that process shows no focused object (a keyboard
  // grab took the focus from its window, or its window is just getting it
  // back), the object that gained the focus last, when it belongs to the
  // same process: the keys typed next go there. An application woken now is
  // given a moment to show its tree.
  ApplicationFocus focus_in(AtspiAccessible* application, std::optional<std::uint32_t> pid) {
    const bool woken = wake(application);
    ApplicationFocus focus = focused_in_application(application, options_);
    if (!focus.object && focus.active_window) {
      // The focus on its way from one object to the next shows on neither
      // for a moment.
      handle_pending_events();
      focus = focused_in_application(application, options_);
    }
    for (const auto until = std::chrono::steady_clock::now() + kWakeWait;
         woken && !focus.object && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(kWakePoll);
      handle_pending_events();
      focus = focused_in_application(application, options_);
    }
    if (focus.object) {
      last_focus_ = referenced(focus.object.get());
    } else if (pid && last_focus_ && bus_name_of(last_focus_.get()) == bus_name_of(application)) {
      focus.object = referenced(last_focus_.get());
    }
    return focus;
  }

  struct LastApplication {
    std::uint32_t pid = 0;
    GObjectPtr<AtspiAccessible> application;
  };

  AtspiOptions options_;
  X11FocusedWindowPid focused_window_pid_;
  std::optional<LastApplication> last_;
  // The object that gained the focus last (events or reads).
  GObjectPtr<AtspiAccessible> last_focus_;
  // The applications (by bus name) looked at for waking, and how many the
  // registry listed at the last look.
  std::set<std::string> looked_at_;
  gint known_applications_ = -1;
  AtspiEventListener* listener_ = nullptr;
  // Asked directly: atspi_get_a11y_bus() would open a new connection once
  // this one is lost, which libatspi itself would never use.
  DBusConnection* bus_;
};

}  // namespace

Result<std::unique_ptr<AccessibleDesktop>, std::string> connect_atspi_desktop(AtspiOptions options) {
  // atspi_init() answers 2 when it finds no accessibility bus; every later
  // libatspi call would then end the process, so none is made.
  const int status = atspi_init();
  if (status == 2) return Err(std::string("no accessibility bus"));
  DBusConnection* bus = atspi_get_a11y_bus();
  if (!bus) return Err(std::string("no accessibility bus"));
  return std::unique_ptr<AccessibleDesktop>(std::make_unique<AtspiDesktop>(options, bus));
}

}  // namespace voxmerin::platform
