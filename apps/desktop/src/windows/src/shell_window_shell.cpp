/*
 * Drives GTK windows that hold WebKit pages through the application's Shell, and runs the named
 * timer threads that go with them. A call on the window side first registers its use of the shell,
 * then either forwards to Shell or runs a GTK step on the main thread. Physical sizes and
 * positions are converted to and from GDK's application pixels by the scale of a monitor. Calls
 * that take a native handle work once native_handle has recorded which label it belongs to. After
 * detach() such calls are refused instead of reaching the shell.
 */
#include "voxmerin/windows/shell_window_shell.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/shell/shell.hpp"

namespace voxmerin::windows {

namespace {

// GDK works in application pixels; the interface speaks physical ones.
std::int32_t to_physical(int value, int scale) { return static_cast<std::int32_t>(value) * std::max(scale, 1); }
// Rounds to the nearest application pixel, halves away from zero: 801 physical pixels at scale 2
// give 400.5 and so 401. A scale of 0 counts as 1, which also keeps the division defined.
int to_logical(double value, int scale) { return static_cast<int>(std::lround(value / std::max(scale, 1))); }

// Scales the whole work area by the monitor's own factor: x 1920 and width 1280 at scale 2 become
// 3840 and 2560.
Monitor to_monitor(const MonitorInfo& info) {
  Monitor m;
  const int s = std::max(info.scale_factor, 1);
  m.work_area.x = to_physical(info.work_area.x, s);
  m.work_area.y = to_physical(info.work_area.y, s);
  // The clamp to 0 comes before the cast, because a negative width turned unsigned would become a
  // huge one.
  m.work_area.width = static_cast<std::uint32_t>(std::max(info.work_area.width, 0) * s);
  m.work_area.height = static_cast<std::uint32_t>(std::max(info.work_area.height, 0) * s);
  m.scale_factor = s;
  return m;
}

Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle r;
  gdk_monitor_get_workarea(monitor, &r);
  MonitorInfo info;
  info.work_area = {r.x, r.y, r.width, r.height};
  info.scale_factor = gdk_monitor_get_scale_factor(monitor);
  return to_monitor(info);
}

// The error text for each refused call, both after the shell is detached and after the timers have
// stopped.
constexpr std::string_view kShellClosed = "the main loop has ended";

// ---- showing a window unseen ----------------------------------------------------------------------
// While a window is shown unseen it carries this mark and an empty shape.
constexpr const char* kUnseenKey = "voxmerin-unseen";

// Ends the unseen showing of `window`, if it has one: its whole shape back.
// True when it had one.
bool end_unseen(GtkWidget* window) {
  // The mark decides, so a window shown in the ordinary way keeps whatever shape it has. A null
  // region below removes the empty shape, making the whole window appear again.
  if (!g_object_get_data(G_OBJECT(window), kUnseenKey)) return false;
  g_object_set_data(G_OBJECT(window), kUnseenKey, nullptr);
  gtk_widget_shape_combine_region(window, nullptr);
  return true;
}

// One unseen showing: ended by its page's answer or by its time limit,
// whichever comes first (main thread only).
struct UnseenShowing {
  // Takes its own references to the window and its view, as a script answer or timer may arrive
  // after others have let go of them. The destructor gives both back once the last shared_ptr to
  // the showing is gone.
  UnseenShowing(GtkWidget* shown, WebKitWebView* page, std::string ready_condition, std::function<void(bool)> then)
      : window(GTK_WIDGET(g_object_ref(shown))),
        view(WEBKIT_WEB_VIEW(g_object_ref(page))),
        ready(std::move(ready_condition)),
        done(std::move(then)) {}
  ~UnseenShowing() {
    g_object_unref(view);
    g_object_unref(window);
  }
  UnseenShowing(const UnseenShowing&) = delete;
  UnseenShowing& operator=(const UnseenShowing&) = delete;

  GtkWidget* window;
  WebKitWebView* view;
  // A JavaScript expression that becomes true when the page is ready to be drawn.
  std::string ready;
  std::function<void(bool)> done;
  // The ids of the pending time limit and load handler, with 0 meaning none. Whoever ends one of
  // them sets it to 0, so finish() doesn't remove it a second time.
  guint timer = 0;
  gulong loaded_handler = 0;
  // Set by the first finish(). A later script answer or retry sees it and does nothing.
  bool over = false;

  // Ends the showing once: cancels what is still pending, hides the window if it is still unseen,
  // then reports. Callers hold their own shared_ptr, because removing the timer and the handler
  // destroys the copies those two own.
  void finish(bool painted) {
    if (std::exchange(over, true)) return;
    if (timer) g_source_remove(std::exchange(timer, 0));
    if (loaded_handler) g_signal_handler_disconnect(view, std::exchange(loaded_handler, 0));
    // Still unseen: nothing showed it meanwhile, so it goes back into hiding.
    const bool gone = gtk_widget_in_destruction(window);
    // If show_without_activation() has cleared the mark in the meantime, end_unseen() returns
    // false and the window stays on screen.
    if (!gone && end_unseen(window)) gtk_widget_hide(window);
    // The callback is taken out of the field before it runs, so it is called at most once. A
    // window being destroyed is reported as not painted, even if the page had answered.
    if (done) std::exchange(done, nullptr)(painted && !gone);
  }
};

void ask_page(const std::shared_ptr<UnseenShowing>& showing);

// Asks the page once it has loaded (a script given to a page still loading
// dies with the document it ran in).
void ask_page_when_loaded(const std::shared_ptr<UnseenShowing>& showing) {
  // A nonzero handler means a wait for the load is already under way, and a second one would ask
  // the page twice. The check of `over` also stops the retry loop once the time limit has passed.
  if (showing->over || showing->loaded_handler) return;
  if (!webkit_web_view_is_loading(showing->view)) return ask_page(showing);
  showing->loaded_handler = g_signal_connect_data(
      showing->view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        // Copied, not referenced: disconnecting on the next line may free the closure and the
        // shared_ptr stored in it, while the showing is still needed to ask the page.
        auto showing = *static_cast<std::shared_ptr<UnseenShowing>*>(data);
        g_signal_handler_disconnect(view, std::exchange(showing->loaded_handler, 0));
        ask_page(showing);
      }),
      new std::shared_ptr<UnseenShowing>(showing),
      +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<UnseenShowing>*>(data); }, GConnectFlags(0));
}

// The page waits for the showing's condition and then for two drawn frames.
void ask_page(const std::shared_ptr<UnseenShowing>& showing) {
  // WebKit runs this text as the body of an async function, which is why it may use await and
  // return. The condition is pasted in as an expression and tested every 20 ms. The nested
  // requestAnimationFrame resolves on the second frame, by when the first has had its turn to be
  // drawn.
  const std::string body = "while (!(" + showing->ready +
                           ")) await new Promise((r) => setTimeout(r, 20));"
                           " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                           " return true;";
  webkit_web_view_call_async_javascript_function(
      showing->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the shared_ptr allocated for this call, so it is freed on return unless
        // release() below hands it on to the retry timer.
        std::unique_ptr<std::shared_ptr<UnseenShowing>> held(static_cast<std::shared_ptr<UnseenShowing>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // The error's content isn't needed: a null value already says that the script gave no
        // answer.
        if (error) g_error_free(error);
        if (value) {
          // Just the arrival of a value counts, as the script can return nothing but true.
          g_object_unref(value);
          return (*held)->finish(true);
        }
        // The document went (a navigation) or the script failed: ask again a little later.
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 100,
            [](gpointer again) {
              // Goes through the load check again, since after a navigation the new document may
              // still be loading. A condition that throws is therefore retried about every 100 ms
              // until the time limit ends the showing.
              ask_page_when_loaded(*static_cast<std::shared_ptr<UnseenShowing>*>(again));
              return G_SOURCE_REMOVE;
            },
            held.release(), [](gpointer again) { delete static_cast<std::shared_ptr<UnseenShowing>*>(again); });
      },
      new std::shared_ptr<UnseenShowing>(showing));
}

// The WindowShell on top of Shell. Each public call opens a ShellUse first, and a false one makes
// it return an error, false or nothing. Work on GTK objects is sent to the main thread with
// run_on_main() when the caller needs the outcome, or with post() when it doesn't.
class ShellWindowShell final : public WindowShell {
  // One call's use of the shell (calls may nest); false once the shell is
  // detached.
  class ShellUse {
   public:
    explicit ShellUse(const ShellWindowShell& owner) : owner_(owner) {
      std::lock_guard lock(owner_.use_mutex_);
      // Reading closed_ and counting the user happen under one lock, the same that detach() holds
      // to test the count and close. The shell therefore can't be closed between the two steps. A
      // nested use always finds it open, as the outer one keeps the count above 0.
      open_ = !owner_.closed_;
      if (open_) ++owner_.users_;
    }
    ~ShellUse() {
      // A refused use was never counted, so it must not lower the count.
      if (!open_) return;
      std::lock_guard lock(owner_.use_mutex_);
      --owner_.users_;
    }
    ShellUse(const ShellUse&) = delete;
    ShellUse& operator=(const ShellUse&) = delete;
    explicit operator bool() const { return open_; }

   private:
    const ShellWindowShell& owner_;
    bool open_ = false;
  };

 public:
  explicit ShellWindowShell(Shell& shell) : shell_(shell) {}

  bool on_main_thread() const override {
    ShellUse use(*this);
    if (!use) return false;
    return shell_.on_main_thread();
  }
  Result<void, std::string> post(std::function<void()> task) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    shell_.post(std::move(task));
    return Ok{};
  }

  bool exists(std::string_view label) override {
    ShellUse use(*this);
    if (!use) return false;
    return shell_.has_window(std::string(label));
  }

  // Creates the window hidden and unfocused, then realizes it on the main thread. Success means
  // that it has its native window but isn't on screen yet.
  Result<void, std::string> build(const WindowBuild& build) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    // A failure configured for this label stands in for a web process that dies at start. It
    // returns before anything is created, so there is no window to clean up.
    if (failure_of(build.label) == "webview_build") {
      g_log("voxmerin-webview", G_LOG_LEVEL_CRITICAL, "web process for `%s` exited at start (test failure)",
            build.label.c_str());
      return Err(std::string("failed to create webview: the web process exited at start"));
    }
    WindowConfig config;
    config.label = build.label;
    config.title = build.title;
    // The route comes without its leading slash: "settings" becomes "/settings".
    config.url = "/" + build.route;
    config.width = static_cast<int>(std::lround(build.width));
    config.height = static_cast<int>(std::lround(build.height));
    config.x = static_cast<int>(std::lround(build.position.x));
    config.y = static_cast<int>(std::lround(build.position.y));
    config.resizable = false;
    config.decorations = false;
    config.transparent = build.transparent;
    config.always_on_top = true;
    config.skip_taskbar = true;
    config.visible = false;
    config.focus = false;
    config.focusable = build.focusable;
    // Either side can turn acceleration off: the setting for the whole shell or the one for this
    // window.
    config.hardware_acceleration = hardware_acceleration_ && build.hardware_acceleration;
    if (auto created = shell_.create_window(config); !created) return created;
    // The native steps need the window's X11 window before it is first shown.
    bool realized = false;
    // The lambda writes to locals by reference, so this relies on run_on_main() waiting for it. If
    // the window is missing or the step doesn't run, `realized` stays false and the build fails.
    shell_.run_on_main([&] {
      GtkWidget* window = shell_.native_window(build.label);
      if (!window) return;
      gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
      gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
      if (!build.transparent) {
        // GDK takes colour parts from 0 to 1, so a byte of 51 becomes 0.2. A transparent window
        // skips this, as a painted background would cover what should show through.
        GdkRGBA colour{build.background[0] / 255.0, build.background[1] / 255.0, build.background[2] / 255.0,
                       build.background[3] / 255.0};
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_widget_override_background_color(window, GTK_STATE_FLAG_NORMAL, &colour);
        G_GNUC_END_IGNORE_DEPRECATIONS
      }
      // Realizing creates the underlying window without mapping it, so nothing appears on screen.
      gtk_widget_realize(window);
      realized = gtk_widget_get_realized(window);
    });
    if (!realized) return Err(std::string("failed to create window"));
    return Ok{};
  }
  Result<void, std::string> destroy(std::string_view label) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    return shell_.close(std::string(label));
  }
  // Connects to GTK's "destroy" signal, so the callback runs on the main thread whichever way the
  // window goes. The window is looked up twice because it may disappear between the check here and
  // the step on the main thread.
  Result<void, std::string> watch_destroyed(std::string_view label, std::function<void()> on_destroyed) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    const std::string name(label);
    if (!shell_.has_window(name)) return Err("window `" + name + "` not found");
    auto callback = std::make_shared<std::function<void()>>(std::move(on_destroyed));
    bool connected = false;
    shell_.run_on_main([&] {
      GtkWidget* window = shell_.native_window(name);
      if (!window) return;
      // The signal closure owns this heap copy and deletes it in its destroy notifier when the
      // handler goes away.
      auto* held = new std::shared_ptr<std::function<void()>>(callback);
      g_signal_connect_data(
          window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto& fn = *static_cast<std::shared_ptr<std::function<void()>>*>(data);
            if (*fn) {
              // Moved out and cleared before the call: "destroy" can be emitted more than once for
              // a widget, and the callback must run just once.
              auto run = std::move(*fn);
              *fn = nullptr;
              run();
            }
          }),
          held, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::function<void()>>*>(data); },
          GConnectFlags(0));
      connected = true;
    });
    if (!connected) return Err("window `" + name + "` not found");
    return Ok{};
  }

  Result<void, std::string> set_ignore_cursor_events(std::string_view label, bool ignore) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    return shell_.set_ignore_cursor_events(std::string(label), ignore);
  }
  Result<void, std::string> set_focusable(std::string_view label, bool focusable) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    return shell_.set_focusable(std::string(label), focusable);
  }
  Result<void, std::string> set_logical_size(std::string_view label, double width, double height) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    return shell_.set_size(std::string(label), static_cast<int>(std::lround(width)),
                           static_cast<int>(std::lround(height)));
  }
  Result<void, std::string> set_physical_size(std::string_view label, PhysicalSize size) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    // The shell takes application pixels, so the size is divided by the scale of the monitor the
    // window is on now.
    const int s = scale_of(label);
    return shell_.set_size(std::string(label), to_logical(size.width, s), to_logical(size.height, s));
  }
  Result<void, std::string> set_logical_position(std::string_view label, LogicalPoint point) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    return shell_.set_position(std::string(label), static_cast<int>(std::lround(point.x)),
                               static_cast<int>(std::lround(point.y)));
  }
  Result<void, std::string> set_physical_position(std::string_view label, PhysicalPoint point) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    const int s = scale_of(label);
    return shell_.set_position(std::string(label), to_logical(point.x, s), to_logical(point.y, s));
  }
  Result<void, std::string> show(std::string_view label) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    return shell_.show(std::string(label));
  }
  // A window shown unseen is hidden already as far as its callers know: it
  // stays shown until its page has drawn.
  Result<void, std::string> hide(std::string_view label) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    const std::string name(label);
    if (!shell_.has_window(name)) return Err("window `" + name + "` not found");
    // Queued without waiting, so Ok means that the hiding was asked for, not that it has happened.
    // The name is captured by value and looked up again in the task, as the window may be gone by
    // then.
    shell_.post([&shell = shell_, name] {
      GtkWidget* window = shell.native_window(name);
      if (window && !g_object_get_data(G_OBJECT(window), kUnseenKey)) gtk_widget_hide(window);
    });
    return Ok{};
  }
  Result<void, std::string> unminimize(std::string_view label) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    return shell_.unminimize(std::string(label));
  }
  Result<void, std::string> focus(std::string_view label) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    return shell_.focus(std::string(label));
  }
  Result<void, std::string> evaluate_script(std::string_view label, std::string script) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    return shell_.eval(std::string(label), script);
  }
  // Lets a page draw before its window is really shown: the window is mapped with an empty shape,
  // the page is asked to report its frames, and the window is hidden again. Ok means only that
  // this was queued. The outcome comes through `done` on the main thread.
  Result<void, std::string> paint_unseen(std::string_view label, std::string page_ready,
                                         std::chrono::milliseconds limit, std::function<void(bool)> done) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    const std::string name(label);
    if (!shell_.has_window(name)) return Err("window `" + name + "` not found");
    shell_.post([&shell = shell_, name, page_ready = std::move(page_ready), limit, done = std::move(done)]() mutable {
      GtkWidget* window = shell.native_window(name);
      WebKitWebView* view = shell.web_view(name);
      // A window already visible is left alone, since the empty shape would make it vanish for the
      // user. `done` still gets its answer, false, so its caller isn't left waiting.
      if (!window || !view || gtk_widget_get_visible(window)) {
        if (done) done(false);
        return;
      }
      auto showing = std::make_shared<UnseenShowing>(window, view, std::move(page_ready), std::move(done));
      // The empty shape and the mark are both set before the window is shown. Shown first, it
      // could flash on screen, and a hide arriving during the showing wouldn't recognise it as
      // unseen.
      cairo_region_t* nothing = cairo_region_create();
      gtk_widget_shape_combine_region(window, nothing);
      cairo_region_destroy(nothing);
      g_object_set_data(G_OBJECT(window), kUnseenKey, GINT_TO_POINTER(1));
      gtk_widget_show(window);
      // The limit starts before the page is asked, so loading and retries count towards it. The
      // timer's own shared_ptr also keeps the showing alive while no script call or load handler
      // holds it.
      showing->timer = g_timeout_add_full(
          G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
          [](gpointer data) {
            auto held = *static_cast<std::shared_ptr<UnseenShowing>*>(data);
            // Returning G_SOURCE_REMOVE ends this source, so the id is cleared first to keep
            // finish() from removing it as well.
            held->timer = 0;
            held->finish(false);
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<UnseenShowing>(showing),
          [](gpointer data) { delete static_cast<std::shared_ptr<UnseenShowing>*>(data); });
      ask_page_when_loaded(showing);
    });
    return Ok{};
  }
  Result<void, std::string> emit(std::string_view event, std::string payload_json) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    if (!shell_.emit(std::string(event), payload_json)) return Err(std::string("failed to send to the web views"));
    return Ok{};
  }

  Result<bool, std::string> is_visible(std::string_view label) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    return shell_.is_visible(std::string(label));
  }
  Result<WindowStateFlags, std::string> window_state(std::string_view label) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    auto state = VOXMERIN_TRY(shell_.window_state(std::string(label)));
    return WindowStateFlags{state.minimized, state.maximized, state.fullscreen};
  }
  Result<std::optional<Monitor>, std::string> current_monitor(std::string_view label) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    auto info = shell_.current_monitor(std::string(label));
    // No known monitor is a valid answer, an empty optional, and not an error.
    if (!info) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(*info));
  }
  Result<std::optional<Monitor>, std::string> primary_monitor() override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    auto info = shell_.primary_monitor();
    if (!info) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(*info));
  }
  // Searches the monitors by their full geometry but returns the work area of the match. A point
  // outside all of them gives Ok with an empty optional.
  Result<std::optional<Monitor>, std::string> monitor_at(PhysicalPoint point) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    std::optional<Monitor> found;
    if (!shell_.run_on_main([&] {
          GdkDisplay* display = gdk_display_get_default();
          if (!display) return;
          // The point is physical; monitors are laid out in application pixels.
          for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle r;
            gdk_monitor_get_geometry(monitor, &r);
            const int s = std::max(gdk_monitor_get_scale_factor(monitor), 1);
            // The left and top edges belong to the monitor, the right and bottom ones don't, so
            // neighbours don't both claim a shared edge. At scale 1, x 1920 with width 1280 covers
            // 1920 to 3199. Where monitors overlap, the first in GDK's order wins.
            if (point.x >= r.x * s && point.x < (r.x + r.width) * s && point.y >= r.y * s &&
                point.y < (r.y + r.height) * s) {
              found = monitor_of(monitor);
              return;
            }
          }
        })) {
      return Err(std::string("the main thread did not answer"));
    }
    return found;
  }
  Result<PhysicalPoint, std::string> cursor_position() override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    std::optional<PhysicalPoint> point;
    if (!shell_.run_on_main([&] {
          GdkDisplay* display = gdk_display_get_default();
          GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
          GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
          if (!pointer) return;
          int x = 0, y = 0;
          gdk_device_get_position(pointer, nullptr, &x, &y);
          GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
          // The pointer comes in application pixels and is scaled by the monitor under it: 100, 50
          // at scale 2 gives 200, 100. With no monitor there, the scale is 1.
          const int s = monitor ? std::max(gdk_monitor_get_scale_factor(monitor), 1) : 1;
          point = PhysicalPoint{x * s, y * s};
        })) {
      return Err(std::string("the main thread did not answer"));
    }
    if (!point) return Err(std::string("the pointer is unavailable"));
    return *point;
  }
  Result<PhysicalPoint, std::string> outer_position(std::string_view label) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    auto g = VOXMERIN_TRY(shell_.geometry(std::string(label)));
    const int s = scale_of(label);
    return PhysicalPoint{g.x * s, g.y * s};
  }
  Result<PhysicalSize, std::string> outer_size(std::string_view label) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    // build() turns decorations off, so there is no frame to add to the inner size. This is one of
    // the nested uses that ShellUse counts.
    return inner_size(label);
  }
  Result<PhysicalSize, std::string> inner_size(std::string_view label) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    auto g = VOXMERIN_TRY(shell_.geometry(std::string(label)));
    const int s = scale_of(label);
    return PhysicalSize{static_cast<std::uint32_t>(std::max(g.width, 0) * s),
                        static_cast<std::uint32_t>(std::max(g.height, 0) * s)};
  }
  Result<double, std::string> scale_factor(std::string_view label) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    auto info = shell_.current_monitor(std::string(label));
    // Falls back to 1 when the window has no known monitor, as scale_of() does, so callers can
    // multiply by it without a check.
    if (!info) return 1.0;
    return static_cast<double>(std::max(info->scale_factor, 1));
  }
  Result<NativeHandle, std::string> native_handle(std::string_view label) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    auto handle = VOXMERIN_TRY(shell_.native_handle(std::string(label)));
    // Remembers which label the handle belongs to. The methods taking a handle find their window
    // through this map, and a handle never recorded here is invalid to them.
    std::lock_guard lock(mutex_);
    handles_[handle] = std::string(label);
    return static_cast<NativeHandle>(handle);
  }

  // A recorded handle alone proves nothing, as entries stay in the map after their window is gone.
  // The label must still have a window, and its present handle must be the same one, so a rebuilt
  // window doesn't pass for the old one.
  bool native_window_alive(NativeHandle handle) override {
    ShellUse use(*this);
    if (!use) return false;
    auto label = label_of(handle);
    if (!label || !shell_.has_window(*label)) return false;
    auto current = shell_.native_handle(*label);
    return current && *current == handle;
  }
  Result<std::uint32_t, std::string> read_style(NativeHandle handle) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    // Must come before the lock: native_window_alive() takes mutex_ through label_of(), and
    // locking a std::mutex twice on one thread is not allowed.
    if (!native_window_alive(handle)) return Err(std::string("invalid window handle"));
    std::lock_guard lock(mutex_);
    auto it = styles_.find(handle);
    // Styles are remembered here, not read from the toolkit. A window whose style was never
    // written counts as a plain application window.
    return it == styles_.end() ? kStyleAppWindow : it->second;
  }
  // The style bits become the toolkit's hints: no activation → no focus on
  // map and no keyboard focus; transparent → an empty input shape; tool
  // window → outside the taskbar and the pager.
  Result<void, std::string> write_style(NativeHandle handle, std::uint32_t style) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    if (auto label = label_of(handle); label && failure_of(*label) == "native_styles") {
      return Err(std::string("the window style could not be set (test failure)"));
    }
    return on_window(
        handle,
        [style](GtkWindow* window) {
          const bool no_activate = style & kStyleNoActivate;
          gtk_window_set_focus_on_map(window, !no_activate);
          gtk_window_set_accept_focus(window, !no_activate);
          // The application window bit wins: with both bits set, the window stays in the taskbar
          // and the pager.
          const bool tool = (style & kStyleToolWindow) && !(style & kStyleAppWindow);
          gtk_window_set_skip_taskbar_hint(window, tool);
          gtk_window_set_skip_pager_hint(window, tool);
          if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
            // With an empty input region, clicks pass through to what lies beneath while the
            // window stays visible. A null region, in the other branch, makes the whole window
            // take input again.
            if (style & kStyleTransparent) {
              cairo_region_t* empty = cairo_region_create();
              gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
              cairo_region_destroy(empty);
            } else {
              gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
            }
          }
        },
        [&] {
          // Runs only after the step has succeeded, so read_style() doesn't report a style that
          // was never applied.
          std::lock_guard lock(mutex_);
          styles_[handle] = style;
        });
  }
  Result<void, std::string> refresh_frame(NativeHandle handle) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    return on_window(handle, [](GtkWindow* window) {
      if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_raise(gdk);
    });
  }
  Result<void, std::string> raise_topmost(NativeHandle handle) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    return on_window(handle, [](GtkWindow* window) {
      gtk_window_set_keep_above(window, TRUE);
      if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_raise(gdk);
    });
  }
  // Ends an unseen showing first, which restores the window's shape and clears the mark. The
  // showing still reports to its caller later but no longer hides the window.
  void show_without_activation(NativeHandle handle) override {
    ShellUse use(*this);
    if (!use) return;
    (void)on_window(handle, [](GtkWindow* window) {
      (void)end_unseen(GTK_WIDGET(window));
      gtk_window_set_focus_on_map(window, FALSE);
      gtk_widget_show(GTK_WIDGET(window));
    });
  }
  void hide_native(NativeHandle handle) override {
    ShellUse use(*this);
    if (!use) return;
    (void)on_window(handle, [](GtkWindow* window) {
      // A window being shown unseen is left to its own showing, which hides it when it finishes.
      // Hiding it here would stop the page from drawing its frames.
      if (!g_object_get_data(G_OBJECT(window), kUnseenKey)) gtk_widget_hide(GTK_WIDGET(window));
    });
  }
  Result<void, std::string> redraw(NativeHandle handle) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    return on_window(handle, [](GtkWindow* window) {
      // Queuing alone would wait for the next frame. Processing the updates below draws the marked
      // area before the call returns.
      gtk_widget_queue_draw(GTK_WIDGET(window));
      if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_process_updates(gdk, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
      }
    });
  }
  // Through the shell's own size and position requests, so that every size
  // change of a window takes the same path (the repaint's restore included).
  Result<void, std::string> set_bounds(NativeHandle handle, std::int32_t x, std::int32_t y, std::int32_t width,
                                       std::int32_t height) override {
    ShellUse use(*this);
    if (!use) return Err(std::string(kShellClosed));
    auto label = label_of(handle);
    if (!label || !native_window_alive(handle)) return Err(std::string("invalid window handle"));
    const int s = scale_of(*label);
    // The position goes first, and if it fails the size is left as it was.
    VOXMERIN_TRY(shell_.set_position(*label, to_logical(x, s), to_logical(y, s)));
    // Rounding can reach 0, as with a width of 1 at scale 3, so each side is kept to at least one
    // application pixel.
    return shell_.set_size(*label, std::max(to_logical(width, s), 1), std::max(to_logical(height, s), 1));
  }

  void set_hardware_acceleration(bool on) { hardware_acceleration_ = on; }
  void set_failures(WindowFailures failures) { failures_ = std::move(failures); }
  // Closes the shell to new calls and returns once none is in progress. It runs the default main
  // context itself, so it belongs on the main thread, whose queued tasks those calls may be
  // waiting for.
  void detach() override {
    // Calls in progress may wait for the main thread (run_on_main): keep
    // running its queued tasks until they are through.
    while (true) {
      {
        std::lock_guard lock(use_mutex_);
        if (users_ == 0) {
          closed_ = true;
          return;
        }
      }
      // Doesn't block when nothing is queued, so the count is tested again soon, and the short
      // sleep keeps the loop from spinning. use_mutex_ is free here, because the tasks run by this
      // line and the calls that are ending both need it.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  int scale_of(std::string_view label) {
    auto info = shell_.current_monitor(std::string(label));
    return info ? std::max(info->scale_factor, 1) : 1;
  }
  // An empty view means that no failure is set. Otherwise the view points into failures_, so it is
  // valid only while that map stays unchanged.
  std::string_view failure_of(std::string_view label) const {
    auto it = failures_.find(label);
    return it == failures_.end() ? std::string_view() : std::string_view(it->second);
  }
  std::optional<std::string> label_of(NativeHandle handle) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return std::nullopt;
    return it->second;
  }
  // Runs `step` on the main thread with the window behind `handle`, then `after` on the calling
  // thread if the step ran. An unknown or outdated handle gives an error and neither of them runs.
  Result<void, std::string> on_window(NativeHandle handle, const std::function<void(GtkWindow*)>& step,
                                      const std::function<void()>& after = {}) {
    auto label = label_of(handle);
    if (!label) return Err(std::string("invalid window handle"));
    bool done = false;
    if (!shell_.run_on_main([&] {
          GtkWidget* window = shell_.native_window(*label);
          GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
          // The type check comes first because the XID call is meant for X11 windows only.
          // Comparing the XID turns away a handle whose label now belongs to a newer window.
          if (!gdk || !GDK_IS_X11_WINDOW(gdk) || gdk_x11_window_get_xid(gdk) != handle) return;
          step(GTK_WINDOW(window));
          done = true;
        })) {
      return Err(std::string("the main thread did not answer"));
    }
    if (!done) return Err(std::string("invalid window handle"));
    if (after) after();
    return Ok{};
  }

  Shell& shell_;
  bool hardware_acceleration_ = true;
  WindowFailures failures_;  // set before first use, read only afterwards
  // The calls using the shell now; detach() waits for none to set `closed_`.
  mutable std::mutex use_mutex_;
  // Mutable, like its mutex, because ShellUse holds a const reference so that const calls such as
  // on_main_thread() can be counted too.
  mutable int users_ = 0;
  bool closed_ = false;
  // Guards the two maps below. It is not held while waiting for the main thread.
  std::mutex mutex_;
  std::map<NativeHandle, std::string> handles_;
  std::map<NativeHandle, std::uint32_t> styles_;
};

// The timer threads sleep or wait, post and end; finished ones are joined at
// the next start. When the windows go away the sleepers are woken and get a
// short wait.
class ThreadTimers final : public WindowTimers {
 public:
  ~ThreadTimers() override { stop(); }
  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    woken_.notify_all();
    // One deadline is worked out up front and passed to each thread, so the 200 ms are shared and
    // don't add up with the number of threads.
    const MonotonicTime deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    std::lock_guard lock(threads_mutex_);
    for (auto& thread : threads_) (void)thread.join_or_detach(deadline);
    threads_.clear();
  }
  MonotonicTime now() override { return std::chrono::steady_clock::now(); }
  Result<void, std::string> spawn(std::string name, std::function<void()> body) override {
    // Held from the check to the push_back. If stop() sets its flag just after the check, it must
    // still wait for this lock and then finds the new thread in the list. stop() releases mutex_
    // before taking this one, so the two can't deadlock.
    std::lock_guard lock(threads_mutex_);
    {
      std::lock_guard stopping(mutex_);
      if (stopping_) return Err(std::string(kShellClosed));
    }
    auto thread = VOXMERIN_TRY(NamedThread::spawn(std::move(name), std::move(body)));
    // Only finished threads are joined, so starting a timer doesn't wait for one that is still
    // running.
    std::erase_if(threads_, [](NamedThread& t) {
      if (!t.is_finished()) return false;
      (void)t.join();
      return true;
    });
    threads_.push_back(std::move(thread));
    return Ok{};
  }
  void sleep_until(MonotonicTime deadline) override {
    std::unique_lock lock(mutex_);
    // Returns at the deadline or as soon as stop() is called, without saying which. The predicate
    // covers a stop() that came before the wait, as well as spurious wake-ups.
    woken_.wait_until(lock, deadline, [&] { return stopping_; });
  }
  // Depends on the signal and the deadline alone: stop() doesn't wake this wait.
  bool wait(OneShotSignal& signal, MonotonicTime deadline) override { return signal.wait_until(deadline); }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  // Guarded by mutex_ and never reset, so once stopped, the timers start no more threads.
  bool stopping_ = false;
  // Guards the thread list and is separate from mutex_, so sleepers can wake and finish while
  // stop() holds this one to join them.
  std::mutex threads_mutex_;
  std::vector<NamedThread> threads_;
};

}  // namespace

// Reads a list of label=stage pairs. "a=webview_build,b=native_styles" is cut at index 15 and
// gives two entries. Empty text gives an empty map, and when a label is repeated the last stage
// wins.
Result<WindowFailures, std::string> parse_window_failures(std::string_view text) {
  WindowFailures failures;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // A trailing comma leaves nothing and ends the loop quietly, while a leading or doubled comma
    // yields an empty item, which is refused below.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto equals = item.find('=');
    const std::string_view stage = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
    // Refuses an empty label, a missing equals sign and any unknown stage. Only the first equals
    // sign splits, so "a=b=native_styles" fails with the stage "b=native_styles".
    if (equals == 0 || (stage != "webview_build" && stage != "native_styles")) {
      return Err("invalid window failure `" + std::string(item) + "`");
    }
    failures.insert_or_assign(std::string(item.substr(0, equals)), std::string(stage));
  }
  return failures;
}

std::shared_ptr<WindowShell> make_shell_window_shell(Shell& shell, bool hardware_acceleration,
                                                     WindowFailures failures) {
  auto made = std::make_shared<ShellWindowShell>(shell);
  // Both settings are made before the pointer is handed out, since they are later read without a
  // lock. The shell is held by reference and must outlive its use by the returned object.
  made->set_hardware_acceleration(hardware_acceleration);
  made->set_failures(std::move(failures));
  return made;
}

std::shared_ptr<WindowTimers> make_thread_timers() { return std::make_shared<ThreadTimers>(); }

}  // namespace voxmerin::windows
