#pragma once

// The application shell: the GTK main loop and its run-on-main-thread post,
// managed state, a pool for blocking work, web-view windows by label serving
// the embedded front end from voxmerin://localhost/, and the bridge through
// which pages invoke commands, listen to events and receive channel messages.
//
// Threads: every GTK and WebKit call runs on the thread that created the
// Shell (the main thread). Window requests may be made from any thread: they
// are posted to the main thread without waiting; queries wait for its answer.
// Commands are handed to the invoke handler on the shell's IPC thread
// ("voxmerin-ipc"), one at a time in arrival order; a handler that needs long
// work moves it to spawn_blocking() and answers from there.
//
// The bridge contract with the pages (the front end's bridge module holds the
// page side):
//   Page -> native: window.webkit.messageHandlers.voxmerin.postMessage(m), a
//   script message handler with reply, registered per window so the calling
//   window's label is known. m is one of
//     {"kind":"invoke",   "cmd": name, "args": {...} | null}
//     {"kind":"listen",   "event": name, "target": null | label}
//     {"kind":"unlisten", "event": name, "id": listener id}
//     {"kind":"shell",    "op": "window.minimize" | "window.toggle_maximize" |
//                         "window.close" | "window.start_dragging" |
//                         "dialog.message" | "dialog.open" | "dialog.save",
//                         "args": {...} | null}
//   The reply is the object {"ok":true,"value":…} (the command's result, the
//   new listener id, a dialog's answer, or null) or {"ok":false,"error":…}
//   (the command's error record, or a text for the shell's own refusals). A
//   channel inside args is the text "__CHANNEL__:<id>".
//   Native -> page: evaluated calls on the page global the bridge module
//   installs: __VOXMERIN_IPC__.event(listenerId, {"event","id","payload"}),
//   __VOXMERIN_IPC__.channelMessage(channelId, index, message) (index from 0)
//   and __VOXMERIN_IPC__.channelEnd(channelId, count).
//   A close request of a window is also sent to its page as the event
//   "voxmerin://close-requested" (payload null); what happens to the window is
//   decided natively by the window event handler.
//   Files dragged onto a window from another program are sent to its page as
//   the event "voxmerin://drag-drop" with the payload
//     {"type":"enter","paths":[…],"position":{"x","y"}} when the drag comes in,
//     {"type":"over","position":{…}} while it moves,
//     {"type":"drop","paths":[…],"position":{…}} when it is dropped, or
//     {"type":"leave"} when it goes away without a drop;
//   paths are the local files of the drag's URI list, positions physical
//   pixels in the window. Drags that begin inside the program stay the page's.
//   The shell's user script runs in the top frame of pages of
//   voxmerin://localhost only: it defines window.__VOXMERIN_SHELL__ = {label}
//   and wraps postMessage so that every message travels as {token, message}
//   with the window's bridge token. A message without that token (a page of
//   any other origin, even one whose scripts still run while the view loads
//   one of ours) is refused and never reaches a command.
//   Navigation: a view only ever shows our own pages (about: documents
//   included, is_allowed_navigation); every other navigation and every
//   new-window request is refused.

#include <voxmerin/common/result.hpp>
#include <voxmerin/shell/app_context.hpp>
#include <voxmerin/shell/ipc.hpp>
#include <voxmerin/shell/state_registry.hpp>
#include <voxmerin/shell/task_pool.hpp>
#include <voxmerin/shell/window.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace voxmerin {

// Test seam of black-box tests: when this variable names a file, the shell
// appends one compact JSON line for each of
//   {"window":label,"listen":event}                  a page began to listen
//   {"window":label,"event":name,"payload":value}    an event reached a page's listener
//   {"window":label,"channel":id,"message":value}    a channel message was sent
//   {"window":label,"channel":id,"end":true}         a channel ended
inline constexpr const char* kEventTranscriptVariable = "VOXMERIN_EVENT_TRANSCRIPT";

}  // namespace voxmerin

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace voxmerin {

class Dialogs;

// The event a page receives when its window is asked to close.
inline constexpr const char* kCloseRequestedEvent = "voxmerin://close-requested";
// The event a page receives for files dragged onto its window.
inline constexpr const char* kDragDropEvent = "voxmerin://drag-drop";

enum class WindowEventKind { close_requested, destroyed, focused, unfocused, moved, resized };

// Called on the main thread. For close_requested, returning true keeps the
// window (the handler may hide it instead); otherwise the window is destroyed.
using WindowEventHandler = std::function<bool(const std::string& label, WindowEventKind kind)>;

// The end of a process whose X display went away (Shell::set_display_lost_handler).
inline constexpr int kDisplayLostExitCode = 1;

// Told the name of the X display whose connection was lost (":0").
using DisplayLostHandler = std::function<void(const std::string& display)>;

struct ShellOptions {
  size_t blocking_threads = 4;
  // Folder for the web views' persistent data; empty: WebKit's default.
  std::string data_directory;
};

class Shell {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread.
  static Result<std::unique_ptr<Shell>, std::string> create(AppContext context, ShellOptions options = {});
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const AppContext& context() const;

  // --- main loop --------------------------------------------------------
  // Creates the context's declared windows, calls on_ready from the loop's
  // first turn and runs until exit(); returns the exit code.
  int run(std::function<void(Shell&)> on_ready = {});
  void exit(int code = 0);
  bool on_main_thread() const;
  // Queues a task for the main thread; never runs it inline, never waits.
  void post(std::function<void()> task);
  // Runs `task` on the main thread and waits for it (inline when already
  // there); false when the main loop did not take it within the deadline.
  bool run_on_main(const std::function<void()>& task, std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // --- the display ----------------------------------------------------------
  // Losing the X display ends the process: every X client goes with its
  // server. Xlib reports the loss on whichever thread used a connection when
  // it broke, and that thread cannot go on. In place of the toolkit's own
  // reaction (an exit there and then, with nothing said), the shell writes
  // "lost the connection to the X display <name>: <reason>" to standard
  // error, calls `handler` once with the display's name (on a thread of its
  // own, waited for at most 10 s; other threads that meet the loss meanwhile
  // wait) and then ends the process with kDisplayLostExitCode, without exit
  // handlers (the toolkit's would use the dead display). The handler must not
  // touch a window or the display (such a call would wait until the process
  // ends); it may stop the program's work and wait for it. Connections
  // whose own I/O error handler was installed after the shell was created
  // (the hotkey listener's) stay with that handler.
  void set_display_lost_handler(DisplayLostHandler handler);

  // --- managed state and blocking work ------------------------------------
  StateRegistry& state();
  bool spawn_blocking(std::function<void()> task);

  // --- commands, events, channels -----------------------------------------
  void set_invoke_handler(InvokeHandler handler);
  // The path every command takes (pages and the control socket): capability
  // check for `invocation.window`, then the invoke handler on the IPC thread.
  void invoke(Invocation invocation);
  // Emits to every window (emit) or to one label (emit_to); payload is JSON.
  // False for an invalid event name.
  bool emit(const std::string& event, const std::string& payload_json);
  bool emit_to(const std::string& label, const std::string& event, const std::string& payload_json);
  // The channel a page of `label` passed as "__CHANNEL__:<id>"; invalid when
  // the reference is not a channel reference.
  Channel channel(const std::string& label, std::string_view reference);

  // --- windows ------------------------------------------------------------
  // Creates a window; fails when the label is taken. Waits for the main thread.
  Result<void, std::string> create_window(const WindowConfig& config);
  bool has_window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  void set_window_event_handler(WindowEventHandler handler);

  // Requests: checked for the label, posted, not waited for.
  Result<void, std::string> show(const std::string& label);
  Result<void, std::string> hide(const std::string& label);
  Result<void, std::string> focus(const std::string& label);
  Result<void, std::string> close(const std::string& label);
  Result<void, std::string> set_size(const std::string& label, int width, int height);
  Result<void, std::string> set_position(const std::string& label, int x, int y);
  Result<void, std::string> set_decorations(const std::string& label, bool on);
  Result<void, std::string> set_always_on_top(const std::string& label, bool on);
  Result<void, std::string> set_skip_taskbar(const std::string& label, bool on);
  Result<void, std::string> set_focusable(const std::string& label, bool on);
  Result<void, std::string> set_ignore_cursor_events(const std::string& label, bool ignore);
  Result<void, std::string> minimize(const std::string& label);
  Result<void, std::string> unminimize(const std::string& label);
  Result<void, std::string> toggle_maximize(const std::string& label);
  Result<void, std::string> start_dragging(const std::string& label);
  Result<void, std::string> eval(const std::string& label, const std::string& script);

  // Queries: wait for the main thread.
  Result<bool, std::string> is_visible(const std::string& label);
  Result<WindowGeometry, std::string> geometry(const std::string& label);
  Result<WindowState, std::string> window_state(const std::string& label);
  // The monitor that holds most of the window.
  Result<MonitorInfo, std::string> current_monitor(const std::string& label);
  // The primary monitor (the first one when the X server names none).
  Result<MonitorInfo, std::string> primary_monitor();
  // The X11 window id; an error while the window is not realised.
  Result<unsigned long, std::string> native_handle(const std::string& label);

  // Main thread only: the native objects (tests, screenshots).
  GtkWidget* native_window(const std::string& label) const;
  WebKitWebView* web_view(const std::string& label) const;

  // --- dialogs ------------------------------------------------------------
  Dialogs& dialogs();
  // Replaces the dialogs (tests install a scripted double).
  void set_dialogs(std::unique_ptr<Dialogs> dialogs);

  struct Impl;

 private:
  explicit Shell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace voxmerin
