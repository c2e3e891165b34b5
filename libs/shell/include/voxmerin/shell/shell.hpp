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
// Page-side contract (the user script injected into every page of our own
// origin defines window.__VOXMERIN_IPC__; pages of other origins get nothing
// and their messages are refused):
//   __VOXMERIN_IPC__.label                      the window's label
//   __VOXMERIN_IPC__.invoke(cmd, args?)         → Promise of the JSON result;
//        rejects with the command's error value (an error record object, or a
//        text for the shell's own refusals)
//   __VOXMERIN_IPC__.listen(event, handler)     → Promise of an unlisten function;
//        handler({event, id, payload})
//   __VOXMERIN_IPC__.Channel                    new Channel(onmessage): pass it
//        as a command argument (JSON form "__CHANNEL__:<id>"); messages arrive in
//        order, the callback is released after the native side ends it
//   __VOXMERIN_IPC__.shell(op, args?)           a shell operation ("window.minimize",
//        "dialog.open", ...) as the window's capability set allows
// Underneath, every call is window.webkit.messageHandlers.voxmerin.postMessage(m)
// with m = {kind: "invoke", cmd, args: JSON text} | {kind: "listen"|"unlisten",
// event} | {kind: "shell", op, args: object}; the reply is the JSON text of
// {"ok": true, "value": …} or {"ok": false, "error": …}. Native → page calls
// are __VOXMERIN_IPC__.__event(name, id, payload), __channel(id, index, message)
// and __channelEnd(id, count).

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

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace voxmerin {

class Dialogs;

enum class WindowEventKind { close_requested, destroyed, focused, unfocused, moved, resized };

// Called on the main thread. For close_requested, returning true keeps the
// window (the handler may hide it instead); otherwise the window is destroyed.
using WindowEventHandler = std::function<bool(const std::string& label, WindowEventKind kind)>;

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
  bool run_on_main(const std::function<void()>& task,
                   std::chrono::milliseconds deadline = std::chrono::seconds(30));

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
  Result<void, std::string> toggle_maximize(const std::string& label);
  Result<void, std::string> start_dragging(const std::string& label);
  Result<void, std::string> eval(const std::string& label, const std::string& script);

  // Queries: wait for the main thread.
  Result<bool, std::string> is_visible(const std::string& label);
  Result<WindowGeometry, std::string> geometry(const std::string& label);
  Result<MonitorInfo, std::string> primary_monitor();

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
