#pragma once

#include <voxmerin/shell/dialogs.hpp>
#include <voxmerin/shell/shell.hpp>

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace voxmerin {

// Window operations shared by the public requests and the page's own calls.
void toggle_maximized(GtkWindow* window);
void begin_move_drag(GtkWindow* window);

struct WindowRecord {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string bridge_token;  // given to our own pages only; every message must carry it
  bool fixed_size = false;   // not resizable: the view's size request is the window's size
  struct Listener {
    std::string event;
    std::string target;  // empty: any target
  };
  std::map<uint64_t, Listener> listeners;  // main thread only
  std::weak_ptr<Shell::Impl> shell;
};

struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
  AppContext context;
  ShellOptions options;
  std::thread::id main_thread;
  StateRegistry states;
  std::unique_ptr<TaskPool> ipc_pool;
  std::unique_ptr<TaskPool> blocking_pool;
  WebKitWebContext* web_context = nullptr;

  mutable std::mutex mutex;  // guards the fields below
  InvokeHandler invoke_handler;
  WindowEventHandler window_handler;
  std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> windows;
  std::unique_ptr<Dialogs> dialogs;
  // Test seam: VOXMERIN_EVENT_TRANSCRIPT names a file that receives one JSON
  // line per event delivered to a page, listener registered and channel
  // message sent (transcribe appends; any thread).
  std::string event_transcript;
  std::mutex transcript_mutex;
  void transcribe(const std::string& line);

  std::atomic<uint64_t> next_event_id{1};
  uint64_t next_listener_id = 1;  // main thread only
  int exit_code = 0;
  bool loop_running = false;
  // The process's umask from before the web views started, while the
  // stricter one is in force (main thread only).
  std::optional<mode_t> umask_before_web_views;
  // Puts that umask back (once).
  void end_private_umask();
  std::atomic<bool> closing{false};  // set when the Shell goes: posted tasks no longer run

  // Main thread only.
  WindowRecord* find_window(std::string_view label) const;
  void post(std::function<void()> task);
  Result<void, std::string> request(const std::string& label, std::function<void(WindowRecord&)> op);

  // The path of every command: capability check, then the invoke handler on
  // the IPC thread.
  static void dispatch(const std::shared_ptr<Impl>& impl, Invocation invocation);

  // bridge.cpp
  void register_scheme();
  void attach_bridge(WindowRecord& record);
  void deliver_event(const std::string& label_or_empty, const std::string& event, const std::string& payload);
  void deliver_channel(const std::string& label, const std::string& script);

  // file_drop.cpp: files dragged onto the window's view become its page's
  // "voxmerin://drag-drop" events.
  void attach_file_drop(WindowRecord& record);
};

}  // namespace voxmerin
