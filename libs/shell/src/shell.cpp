/*
 * Keeps a GTK program's web view windows and lets its other threads drive them. Window requests
 * are queued on the main loop through Impl::post, and the window is looked up again by its label
 * when the request runs; run_on_main also waits for the outcome. Commands from pages go through
 * dispatch to a pool thread, which calls the program's invoke handler. Impl's mutex guards the
 * window map, the handlers and the dialogs, and the handlers are copied out and called with it
 * released. Shell::create comes first, and its thread is the one that must call run.
 */
#include "shell_impl.hpp"

#include <gdk/gdkx.h>

#include <fmt/format.h>
#include <voxmerin/common/named_thread.hpp>
#include <voxmerin/common/sanitizer_hand_over.hpp>

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace voxmerin {

// --- posting to the main thread ---------------------------------------------

namespace {

// Deletes nothing itself: returning G_SOURCE_REMOVE makes GLib drop the source, and that calls
// free_posted.
gboolean run_posted(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  mark_taken_over(task);
  (*task)();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes, whether or not it ran, so a task still queued at the end
// is freed too.
void free_posted(gpointer data) {
  mark_taken_over(data);
  delete static_cast<std::function<void()>*>(data);
}

// Every window of the process shows these images as its icon (the window
// switcher and the task bar pick the size they need).
void set_default_window_icon(const std::vector<std::filesystem::path>& files) {
  GList* icons = nullptr;
  for (const auto& file : files) {
    // An image that cannot be read is skipped; when none can be read, the default icon stays as it
    // was.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) icons = g_list_append(icons, pixbuf);
  }
  if (!icons) return;
  gtk_window_set_default_icon_list(icons);
  // GTK holds references of its own to the images by now, so the list gives up the ones taken
  // while loading.
  g_list_free_full(icons, g_object_unref);
}

void post_to_main(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  // An idle source would otherwise wait until events and redraws are done, and a busy window could
  // hold posted tasks back for long.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* posted = new std::function<void()>(std::move(task));
  mark_handed_over(posted);
  g_source_set_callback(source, run_posted, posted, free_posted);
  // Attaching is allowed from any thread and wakes the main loop when it sleeps; this is what lets
  // other threads post.
  g_source_attach(source, g_main_context_default());
  // The context keeps its own reference to the source until it has run.
  g_source_unref(source);
}

// ---- the display's loss ----------------------------------------------------------
// Xlib's I/O error handler is process-wide and must not return (Xlib would
// end the process itself). Never destroyed: it may run while the process
// ends.

struct DisplayLoss {
  // Guards `handler` alone. `claimed` is atomic, so the first thread can be told from the later
  // ones without the lock.
  std::mutex mutex;
  DisplayLostHandler handler;
  std::atomic<bool> claimed{false};
};

DisplayLoss& display_loss() {
  static auto* instance = new DisplayLoss;
  return *instance;
}

// How long the program's handler may take before the process ends anyway.
constexpr std::chrono::seconds kDisplayLostHandlerLimit{10};

[[noreturn]] int end_after_display_loss(Display* display) {
  // Read before anything else, since the calls below may overwrite errno.
  const int cause = errno;
  // The first thread to meet the loss ends the process; the others wait for it.
  if (display_loss().claimed.exchange(true)) {
    for (;;) ::pause();
  }
  const std::string name = display && DisplayString(display) ? DisplayString(display) : "";
  std::fprintf(stderr, "lost the connection to the X display %s: %s\n", name.c_str(), std::strerror(cause));
  std::fflush(stderr);
  DisplayLostHandler handler;
  {
    // The handler is copied so that it runs with the mutex free: a call of
    // set_display_lost_handler from inside it would otherwise block until the time limit.
    std::lock_guard lock(display_loss().mutex);
    handler = display_loss().handler;
  }
  if (handler) {
    // On a thread of its own: this thread holds the dead connection, so a
    // stray use of the display by the handler waits (until the process ends)
    // instead of running into this handler again.
    const auto run = [handler, name] {
      // An exception leaving the thread would end the process through std::terminate, before the
      // exit code below could be given.
      try {
        handler(name);
      } catch (...) {
      }
    };
    auto thread = NamedThread::spawn("voxmerin-display-lost", run);
    if (thread) {
      (void)thread->join_or_detach(std::chrono::steady_clock::now() + kDisplayLostHandlerLimit);
    } else {
      // With no thread to be had, the handler runs on this one, and then the time limit does not
      // apply.
      run();
    }
  }
  // _exit writes out no stdio buffers, so they are flushed by hand. It also skips the exit
  // handlers and static destructors, which might still reach for the lost display.
  std::fflush(nullptr);
  ::_exit(kDisplayLostExitCode);
}

}  // namespace

// The handler belongs to the process, not to one Shell: a later call replaces the earlier handler,
// and an empty one leaves just the message on stderr before the process ends.
void Shell::set_display_lost_handler(DisplayLostHandler handler) {
  std::lock_guard lock(display_loss().mutex);
  display_loss().handler = std::move(handler);
}

// The queued task holds the shell weakly, so it does not keep it alive. Whether to run is decided
// when its turn comes: if the shell is gone by then, or its destructor has set `closing`, the task
// is dropped without a word to whoever posted it.
void Shell::Impl::post(std::function<void()> task) {
  std::weak_ptr<Impl> weak = weak_from_this();
  post_to_main([weak, task = std::move(task)] {
    auto impl = weak.lock();
    if (impl && !impl->closing.load()) task();
  });
}

// The pointer is handed out after the lock is released. On the main thread it stays good until the
// window is destroyed, because on_destroy, which takes the record out of the map, runs there.
// Another thread may test it for null, as request does, but must not follow it.
WindowRecord* Shell::Impl::find_window(std::string_view label) const {
  std::lock_guard lock(mutex);
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

Result<void, std::string> Shell::Impl::request(const std::string& label, std::function<void(WindowRecord&)> op) {
  // Looked up twice: here, so that an unknown label is reported at once, and again on the main
  // thread, since the window may have closed in between. Ok therefore means that the operation is
  // queued, not that it was done.
  if (!find_window(label)) return Err(fmt::format("window `{}` not found", label));
  post([this, label, op = std::move(op)] {
    if (WindowRecord* record = find_window(label)) op(*record);
  });
  return Ok{};
}

// --- channels ------------------------------------------------------------------

struct Channel::Impl {
  // Weak, so a channel kept by a long command does not hold the shell; once the shell is gone,
  // send returns false and end does nothing.
  std::weak_ptr<Shell::Impl> shell;
  std::string label;
  uint64_t id = 0;
  // Guards `next_index` and `ended`. It is held until the message has been handed to the shell, so
  // that two sending threads hand theirs over in the order of their indexes.
  std::mutex mutex;
  uint64_t next_index = 0;
  bool ended = false;
};

uint64_t Channel::id() const { return impl_ ? impl_->id : 0; }

bool Channel::send(std::string json) {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mutex);
  auto shell = impl_->shell.lock();
  if (impl_->ended || !shell) return false;
  // Indexes start at 0 and rise by one. After two messages, numbered 0 and 1, end passes 2, the
  // number of messages sent.
  const uint64_t index = impl_->next_index++;
  shell->transcribe(
      fmt::format("{{\"window\":{},\"channel\":{},\"message\":{}}}", json_quote(impl_->label), impl_->id, json));
  // `json` goes into the script as it stands, so it must already be valid JSON. The test in front
  // makes the script do nothing in a page that lacks the bridge object.
  shell->deliver_channel(impl_->label, fmt::format("window.__VOXMERIN_IPC__&&__VOXMERIN_IPC__.channelMessage({},{},{})",
                                                   impl_->id, index, json));
  return true;
}

void Channel::end() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  auto shell = impl_->shell.lock();
  if (impl_->ended || !shell) return;
  // From here on send returns false, and a second end does nothing, so the page is told the final
  // count once.
  impl_->ended = true;
  shell->transcribe(fmt::format("{{\"window\":{},\"channel\":{},\"end\":true}}", json_quote(impl_->label), impl_->id));
  shell->deliver_channel(impl_->label, fmt::format("window.__VOXMERIN_IPC__&&__VOXMERIN_IPC__.channelEnd({},{})",
                                                   impl_->id, impl_->next_index));
}

// An empty path turns the transcript off. The file is opened and closed for each line, so a line
// is in the file when this returns, and the lock keeps lines from different threads from mixing.
void Shell::Impl::transcribe(const std::string& line) {
  if (event_transcript.empty()) return;
  std::lock_guard lock(transcript_mutex);
  std::ofstream(event_transcript, std::ios::app) << line << '\n';
}

// --- the shell -------------------------------------------------------------------

Shell::Shell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Shell>, std::string> Shell::create(AppContext context, ShellOptions options) {
  // Unlike gtk_init, the checking form returns when there is no display instead of ending the
  // process, so the caller gets an error it can show.
  if (!gtk_init_check(nullptr, nullptr)) return Err(std::string("GTK could not be initialised (no display)"));
  // Replaces the toolkit's handler, installed as it opened the display.
  XSetIOErrorHandler(end_after_display_loss);
  auto impl = std::make_shared<Impl>();
  impl->context = std::move(context);
  impl->options = std::move(options);
  // The thread that calls create counts as the main thread from now on: on_main_thread compares
  // with it, and run_on_main runs tasks directly on it.
  impl->main_thread = std::this_thread::get_id();
  // With a single worker, commands are handled one after the other. A handler that takes long
  // holds up those behind it, and can move its work to spawn_blocking.
  impl->ipc_pool = std::make_unique<TaskPool>(1, "voxmerin-ipc");
  impl->blocking_pool = std::make_unique<TaskPool>(impl->options.blocking_threads, "voxmerin-blocking");
  // WebKit makes its storage folders and files (in this process and in the
  // network process it starts with the first view) with the modes the umask
  // leaves: only the user's until the first page has been committed, when
  // they exist and the network process has taken its umask along.
  const mode_t before = ::umask(0077);
  ::umask(before | 0077);
  // The umask can be read only by setting it, hence the two calls above. With 0022 before, it is
  // 0077 from now on, and end_private_umask puts 0022 back.
  impl->umask_before_web_views = before;
  impl->register_scheme();
  set_default_window_icon(impl->context.window_icons);
  std::unique_ptr<Shell> shell(new Shell(impl));
  // Made after the Shell because the dialogs take a reference to it.
  impl->dialogs = make_gtk_dialogs(*shell);
  // A variable that is unset or empty leaves the GTK dialogs in place; otherwise they are handed
  // over to the scripted ones.
  if (const char* folder = std::getenv(kFileDialogsVariable); folder && *folder) {
    impl->dialogs = make_file_scripted_dialogs(folder, std::move(impl->dialogs));
  }
  if (const char* transcript = std::getenv(kEventTranscriptVariable); transcript && *transcript) {
    impl->event_transcript = transcript;
  }
  return shell;
}

// Called from several places: a page committed, finished or failed, the end of run, and the
// destructor. The exchange empties the optional, so the first call restores the umask and later
// ones leave alone whatever the program has set since.
void Shell::Impl::end_private_umask() {
  if (umask_before_web_views) ::umask(*std::exchange(umask_before_web_views, std::nullopt));
}

Shell::~Shell() {
  impl_->end_private_umask();
  // The program's tasks still queued for the main thread are dropped: the
  // teardown below turns the loop only to let WebKit finish, and the tasks
  // may refer to objects that are already gone.
  impl_->closing.store(true);
  // The windows are collected under the lock and destroyed after it: gtk_widget_destroy leads to
  // on_destroy, which takes the same mutex and erases from the map that is being walked here.
  std::vector<GtkWidget*> windows;
  {
    std::lock_guard lock(impl_->mutex);
    // The program's handlers may refer to objects that are already gone.
    impl_->window_handler = nullptr;
    impl_->invoke_handler = nullptr;
    for (auto& [label, record] : impl_->windows) windows.push_back(record->window);
  }
  for (GtkWidget* w : windows) gtk_widget_destroy(w);
  impl_->ipc_pool->shutdown();
  impl_->blocking_pool->shutdown();
  // Let WebKit finish tearing the views down before the context goes.
  for (int i = 0; i < 50 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  // The loop above takes at most 50 turns and does not wait for new events, so a source that is
  // ready again and again cannot hold up the end.
  if (impl_->web_context) g_object_unref(impl_->web_context);
  impl_->web_context = nullptr;
}

const AppContext& Shell::context() const { return impl_->context; }

// The first window that cannot be created ends the run with 1, before the loop starts and without
// calling `on_ready`.
int Shell::run(std::function<void(Shell&)> on_ready) {
  for (const WindowConfig& config : impl_->context.windows) {
    if (auto created = create_window(config); !created) {
      g_printerr("failed to create window %s: %s\n", config.label.c_str(), created.error().c_str());
      return 1;
    }
  }
  // Queued rather than called, so it runs inside the loop; an exit from within `on_ready` then
  // finds a loop to quit.
  if (on_ready) post([this, on_ready] { on_ready(*this); });
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  impl_->end_private_umask();
  return impl_->exit_code;
}

void Shell::exit(int code) {
  // The code is stored before the quit is queued, so run finds it when gtk_main returns. A call
  // made before run also works: the quit waits in the queue and ends the loop soon after it
  // starts.
  impl_->exit_code = code;
  impl_->post([] {
    // gtk_main_quit is valid only inside gtk_main, and the destructor and others may turn the main
    // context without it.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

bool Shell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void Shell::post(std::function<void()> task) { impl_->post(std::move(task)); }

bool Shell::run_on_main(const std::function<void()>& task, std::chrono::milliseconds deadline) {
  // Waiting here on the main thread would block the very loop that has to run the task. The
  // deadline does not apply on this path.
  if (on_main_thread()) {
    task();
    return true;
  }
  // Shared by the waiting thread and the queued task, so the last of them frees it. After a
  // timeout the task may still run, and it then sets `done` in a block that is still there. A
  // false result thus says that the task had not finished in time, not that it will not run.
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::function<void()> task;
  };
  auto wait = std::make_shared<Wait>();
  wait->task = task;
  impl_->post([wait] {
    wait->task();
    // Set under the mutex, so that the notification cannot fall between the waiter's test of
    // `done` and its going to sleep.
    std::lock_guard lock(wait->mutex);
    wait->done = true;
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  // The predicate covers a task that finished before the wait began, as well as wake-ups without a
  // cause.
  return wait->cv.wait_for(lock, deadline, [&] { return wait->done; });
}

StateRegistry& Shell::state() { return impl_->states; }

bool Shell::spawn_blocking(std::function<void()> task) { return impl_->blocking_pool->spawn(std::move(task)); }

// Counts for commands already queued too, since dispatch reads the handler when a command's turn
// comes.
void Shell::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->invoke_handler = std::move(handler);
}

// The permission check is made on the caller's thread, so a refused command is answered at once
// and does not take a place in the queue. An allowed one runs on the pool, so the program's
// handler is not on the main thread and needs run_on_main or post to touch a widget.
void Shell::Impl::dispatch(const std::shared_ptr<Impl>& impl_, Invocation invocation) {
  if (!impl_->context.capabilities.allows_command(invocation.window, invocation.command)) {
    invocation.responder.reject_text(command_not_allowed_text(invocation.command, invocation.window));
    return;
  }
  auto shared = std::make_shared<Invocation>(std::move(invocation));
  std::weak_ptr<Impl> weak = impl_;
  impl_->ipc_pool->spawn([weak, shared] {
    auto impl = weak.lock();
    if (!impl) return;
    InvokeHandler handler;
    {
      // Copied so that the handler runs without the mutex; methods it may well call, such as
      // has_window or dialogs, take the same one.
      std::lock_guard lock(impl->mutex);
      handler = impl->invoke_handler;
    }
    bool handled = false;
    if (handler) {
      try {
        handled = handler(*shared);
      } catch (const std::exception& e) {
        shared->responder.reject_text(fmt::format("command {} panicked: {}", shared->command, e.what()));
        return;
      }
    }
    // True from the handler means the command is its own, even if the answer comes later from
    // another thread. False means unknown, unless an answer has already been given; with no
    // handler set, the command is reported as not found.
    if (!handled && !shared->responder.answered()) {
      shared->responder.reject_text(command_not_found_text(shared->command));
    }
  });
}

void Shell::invoke(Invocation invocation) { Impl::dispatch(impl_, std::move(invocation)); }

bool Shell::emit(const std::string& event, const std::string& payload_json) {
  if (!is_valid_event_name(event)) return false;
  impl_->deliver_event("", event, payload_json);
  return true;
}

// True says that the event name is valid, not that a window with this label exists or received it.
bool Shell::emit_to(const std::string& label, const std::string& event, const std::string& payload_json) {
  if (!is_valid_event_name(event)) return false;
  impl_->deliver_event(label, event, payload_json);
  return true;
}

// A reference that does not parse gives an empty channel: its id is 0, send returns false and end
// does nothing. Each call starts a new count at 0, so keep one Channel per reference; a second one
// would send index 0 again.
Channel Shell::channel(const std::string& label, std::string_view reference) {
  Channel channel;
  const auto id = parse_channel_reference(reference);
  if (!id) return channel;
  channel.impl_ = std::make_shared<Channel::Impl>();
  channel.impl_->shell = impl_;
  channel.impl_->label = label;
  channel.impl_->id = *id;
  return channel;
}

// --- windows ---------------------------------------------------------------------

void toggle_maximized(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

// Moves the window with the pointer, from where the pointer is now.
void begin_move_drag(GtkWindow* window) {
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window))));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // There is no button event at hand to take the details from, so the drag is started as if button
  // 1 were held, at the pointer's position on the screen and with the current time.
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

namespace {

WindowRecord* record_of(gpointer data) { return static_cast<WindowRecord*>(data); }

// The handler is called with the mutex released, so it may call back into the shell. `keep` is
// written only when a handler ran, so the caller has to give it a starting value.
void fire(WindowRecord* record, WindowEventKind kind, bool* keep = nullptr) {
  auto impl = record->shell.lock();
  if (!impl) return;
  WindowEventHandler handler;
  {
    std::lock_guard lock(impl->mutex);
    handler = impl->window_handler;
  }
  if (!handler) return;
  const bool result = handler(record->label, kind);
  if (keep) *keep = result;
}

// The page hears of the request first, whatever the program then decides. TRUE stops GTK from
// destroying the window, so a handler that returns true keeps it open; without a handler, `keep`
// stays false and the window closes.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  WindowRecord* record = record_of(data);
  if (auto impl = record->shell.lock()) impl->deliver_event(record->label, kCloseRequestedEvent, "null");
  bool keep = false;
  fire(record, WindowEventKind::close_requested, &keep);
  return keep ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  WindowRecord* record = record_of(data);
  auto impl = record->shell.lock();
  // Told before the record leaves the map, so the handler still finds the label there.
  fire(record, WindowEventKind::destroyed);
  if (!impl) return;
  // Declared outside the locked block: the record is taken out of the map under the mutex but
  // freed after it is released.
  std::unique_ptr<WindowRecord> owned;
  {
    std::lock_guard lock(impl->mutex);
    auto it = impl->windows.find(record->label);
    // The address is compared as well as the label, so that no other window's record is erased.
    if (it != impl->windows.end() && it->second.get() == record) {
      owned = std::move(it->second);
      impl->windows.erase(it);
    }
  }
  if (owned && owned->content) {
    // The content manager may outlive the record (the view holds it too).
    g_signal_handlers_disconnect_by_data(owned->content, owned.get());
    // Gives back the reference that create_window got from webkit_user_content_manager_new.
    g_object_unref(owned->content);
  }
  // `owned` is freed here; the signal handlers that point at it were on the
  // window being destroyed.
}

// FALSE lets GTK go on with its own handling of the focus change; the same holds for on_focus_out.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  fire(record_of(data), WindowEventKind::focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  fire(record_of(data), WindowEventKind::unfocused);
  return FALSE;
}

// A window that is not resizable ends at the size last asked of it. GTK
// loses a size request made while it is taking in the X server's reply to
// the previous one (a short size nudge undone 10 ms later, on a busy
// display, for one): the window keeps the earlier size and no further reply
// comes. So a while after each request, and after a reply that differs from
// the wanted size, the window's real size is checked and set again when it
// is not the wanted one (at most twice per wanted size, should a window
// manager insist on another).
struct WantedSize {
  int width = 0, height = 0;
  int corrections = 0;
};
constexpr const char* kWantedSizeKey = "voxmerin-wanted-size";

// Null for a resizable window, as a wanted size is attached to fixed ones only; the size checks
// then do nothing.
WantedSize* wanted_size(GtkWidget* window) {
  return static_cast<WantedSize*>(g_object_get_data(G_OBJECT(window), kWantedSizeKey));
}

// Setting the data again frees the earlier entry through the deleter, and the new one starts with
// no corrections, so each requested size gets its own two.
void set_wanted_size(GtkWidget* window, int width, int height) {
  g_object_set_data_full(G_OBJECT(window), kWantedSizeKey, new WantedSize{width, height, 0},
                         [](gpointer p) { delete static_cast<WantedSize*>(p); });
}

// Say 300x40 is wanted and the window is 300x60: the first run asks for 300x40 and counts 1. If
// the reply differs again, on_configure starts another check, which counts 2. After that, a
// difference is left as it is.
gboolean correct_size(gpointer data) {
  GtkWidget* window = GTK_WIDGET(data);
  WantedSize* wanted = wanted_size(window);
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (wanted && gdk && !gtk_widget_in_destruction(window) && wanted->corrections < 2 &&
      (gdk_window_get_width(gdk) != wanted->width || gdk_window_get_height(gdk) != wanted->height)) {
    ++wanted->corrections;
    // Goes to the GDK window directly, past GTK's own size handling, which is where the request
    // was lost.
    gdk_window_resize(gdk, wanted->width, wanted->height);
  }
  // Drops the reference taken in check_size_later. That one keeps the widget's memory valid should
  // the window be destroyed before the timeout runs.
  g_object_unref(window);
  return G_SOURCE_REMOVE;
}

void check_size_later(GtkWidget* window, guint delay_ms) {
  g_timeout_add(delay_ms, correct_size, g_object_ref(window));
}

gboolean on_configure(GtkWidget* window, GdkEvent* event, gpointer data) {
  if (WantedSize* wanted = wanted_size(window);
      wanted && (event->configure.width != wanted->width || event->configure.height != wanted->height)) {
    // Not corrected on the spot, since GTK is still taking in this reply; a delay of 0 puts the
    // check off until control is back in the loop.
    check_size_later(window, 0);
  }
  // Both are reported for each configure event, without comparing with the last position or size,
  // so a handler can get `resized` when the window has merely moved.
  fire(record_of(data), WindowEventKind::resized);
  fire(record_of(data), WindowEventKind::moved);
  return FALSE;
}

// Without a compositing manager the X server hands back to a window every
// area another window uncovered (one of ours going, or any other program's),
// and the window has to paint it again. GTK passes that on as a redraw of
// the area alone, where a web view draws nothing new: the area would keep the
// window's background colour until the page changes there. The whole window
// is drawn again instead, once the server has told all the areas.
GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
  const XEvent* event = static_cast<const XEvent*>(native);
  // `count` tells how many Expose events are still to follow: of three with 2, 1 and 0, the last
  // alone causes the redraw.
  if (event->type == Expose && event->xexpose.count == 0) gtk_widget_queue_draw(GTK_WIDGET(data));
  return GDK_FILTER_CONTINUE;
}

// The filter sits on the GDK window, which exists from realize to unrealize, so it is put on again
// each time the widget gets a new one.
void on_realize(GtkWidget* window, gpointer) {
  if (GdkWindow* gdk = gtk_widget_get_window(window)) gdk_window_add_filter(gdk, on_x_event, window);
}

// Runs ahead of GTK's own unrealize step, while the GDK window is still there. The function and
// data must match those given to gdk_window_add_filter, or nothing is removed.
void on_unrealize(GtkWidget* window, gpointer) {
  if (GdkWindow* gdk = gtk_widget_get_window(window)) gdk_window_remove_filter(gdk, on_x_event, window);
}

// Only editing entries stay in a page's context menu.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // A copy is walked because each removal changes the menu's own list.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* it = g_list_last(items); it; it = it->prev) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: break;
      // Separators go as well, as they carry no editing action.
      default: webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // TRUE keeps WebKit from showing the menu, which is wanted when nothing is left in it.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// A view shows only our own pages: any other navigation, and every request
// for a new window, is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Decisions about responses are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // FALSE leaves the navigation to WebKit, which goes on with it. A request without an address
  // falls through and is refused.
  if (uri && is_allowed_navigation(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Null means that no view is made for a script's request to open a window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The first page committed (or failed): the web views' storage is in place.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED)
    static_cast<Shell::Impl*>(data)->end_private_umask();
}
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  // A first page that fails ends the strict umask just as a loaded one does. FALSE lets WebKit
  // show its own error page.
  static_cast<Shell::Impl*>(data)->end_private_umask();
  return FALSE;
}

// A window that is not resizable takes exactly the size asked for: its view's
// size request is the size (GTK would otherwise make it at least 200 pixels
// high, the view having no natural size of its own).
void resize_window(WindowRecord& r, int width, int height) {
  if (r.fixed_size) {
    gtk_widget_set_size_request(GTK_WIDGET(r.view), width, height);
    set_wanted_size(r.window, width, height);
    // The check is started even though on_configure looks too: a request that was lost brings no
    // configure event, so nothing else would notice. The 50 ms give the X server time to answer
    // first.
    check_size_later(r.window, 50);
  }
  gtk_window_resize(GTK_WINDOW(r.window), width, height);
}

// An address with a scheme is used as it is; `a.html` and `/a.html` both become kAssetOrigin
// followed by `/a.html`.
std::string page_url(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  return std::string(kAssetOrigin) + (url.starts_with("/") ? url : "/" + url);
}

}  // namespace

Result<void, std::string> Shell::create_window(const WindowConfig& config) {
  Result<void, std::string> result = Ok{};
  const bool ran = run_on_main([&] {
    // Held until the window is complete, so that no second window can take the label in the
    // meantime and other threads do not see a half-built record.
    std::lock_guard lock(impl_->mutex);
    if (impl_->windows.contains(config.label)) {
      result = Err(fmt::format("a window with the label `{}` already exists", config.label));
      return;
    }
    auto record = std::make_unique<WindowRecord>();
    record->label = config.label;
    record->shell = impl_;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(window);
    gtk_window_set_title(gw, config.title.c_str());
    record->fixed_size = !config.resizable;
    if (config.resizable) {
      gtk_window_set_default_size(gw, config.width, config.height);
      if (config.min_width || config.min_height) {
        GdkGeometry hints{};
        // A missing minimum counts as 0, which sets no limit in that direction.
        hints.min_width = config.min_width.value_or(0);
        hints.min_height = config.min_height.value_or(0);
        gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
      }
    }
    gtk_window_set_resizable(gw, config.resizable);
    gtk_window_set_decorated(gw, config.decorations);
    gtk_window_set_keep_above(gw, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, config.skip_taskbar);
    gtk_window_set_accept_focus(gw, config.focusable);
    // A window that takes no focus must not ask for it when it appears, whatever `focus` says.
    gtk_window_set_focus_on_map(gw, config.focus && config.focusable);
    // A position needs both coordinates; with just one of them given, the window is centred.
    if (config.x && config.y) {
      gtk_window_move(gw, *config.x, *config.y);
    } else {
      gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    }
    // Transparency takes three steps: a visual with an alpha channel, chosen before the window is
    // realized; no background painted by GTK; and, further down, a clear background for the view.
    // Without such a visual the other two are still done.
    if (config.transparent) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
        gtk_widget_set_visual(window, visual);
      }
      gtk_widget_set_app_paintable(window, TRUE);
    }
    record->content = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    if (!config.hardware_acceleration) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // The web context and the content manager can be given only while the view is being
    // constructed, so it is made with g_object_new instead of being set up afterwards.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                              "user-content-manager", record->content, "settings", settings, nullptr));
    // The view holds its own reference to the settings.
    g_object_unref(settings);
    if (config.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    record->window = window;
    record->view = view;
    if (record->fixed_size) {
      gtk_widget_set_size_request(GTK_WIDGET(view), config.width, config.height);
      set_wanted_size(window, config.width, config.height);
    }
    // Both are attached before the first load is started below, so the first page does not get
    // ahead of them.
    impl_->attach_bridge(*record);
    impl_->attach_file_drop(*record);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // The signal handlers get the record's address. It stays the same when the unique_ptr moves
    // into the map, and on_destroy frees the record when the window goes.
    WindowRecord* raw = record.get();
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), raw);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), raw);
    g_signal_connect(window, "realize", G_CALLBACK(on_realize), nullptr);
    g_signal_connect(window, "unrealize", G_CALLBACK(on_unrealize), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    // A plain pointer will do: the destructor of Shell destroys the windows, and their views with
    // them, while it still holds Impl.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), impl_.get());
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), impl_.get());
    impl_->windows.emplace(config.label, std::move(record));
    webkit_web_view_load_uri(view, page_url(config.url).c_str());
    gtk_widget_show(GTK_WIDGET(view));
    // The page is loaded even when the window starts hidden, so a later show finds it there.
    if (config.visible) gtk_widget_show(window);
  });
  if (!ran) return Err(std::string("the main thread did not answer"));
  return result;
}

bool Shell::has_window(const std::string& label) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->windows.contains(label);
}

// A copy taken under the lock; windows may come and go before the caller uses it, so a label from
// it can already be unknown.
std::vector<std::string> Shell::window_labels() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> labels;
  for (const auto& [label, record] : impl_->windows) labels.push_back(label);
  return labels;
}

void Shell::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->window_handler = std::move(handler);
}

// The arguments are captured by value because the operation runs after the method has returned. A
// `return` among them leaves the lambda alone, and the method's own result is that of
// Impl::request.
#define VOXMERIN_WINDOW_REQUEST(...) impl_->request(label, [=](WindowRecord& r) { __VA_ARGS__; })

Result<void, std::string> Shell::show(const std::string& label) {
  return VOXMERIN_WINDOW_REQUEST(gtk_widget_show(r.window));
}
Result<void, std::string> Shell::hide(const std::string& label) {
  return VOXMERIN_WINDOW_REQUEST(gtk_widget_hide(r.window));
}
// gtk_window_present also shows a hidden window and brings back a minimized one, so no separate
// show is needed.
Result<void, std::string> Shell::focus(const std::string& label) {
  return VOXMERIN_WINDOW_REQUEST(gtk_window_present(GTK_WINDOW(r.window)));
}
// Destroys the window outright. No delete-event is sent, so on_delete does not run and neither the
// page nor the handler can object; the handler still gets `destroyed`.
Result<void, std::string> Shell::close(const std::string& label) {
  return VOXMERIN_WINDOW_REQUEST(gtk_widget_destroy(r.window));
}
Result<void, std::string> Shell::set_size(const std::string& label, int width, int height) {
  return VOXMERIN_WINDOW_REQUEST(resize_window(r, width, height));
}
Result<void, std::string> Shell::set_position(const std::string& label, int x, int y) {
  return VOXMERIN_WINDOW_REQUEST(gtk_window_move(GTK_WINDOW(r.window), x, y));
}
Result<void, std::string> Shell::set_decorations(const std::string& label, bool on) {
  return VOXMERIN_WINDOW_REQUEST(gtk_window_set_decorated(GTK_WINDOW(r.window), on));
}
Result<void, std::string> Shell::set_always_on_top(const std::string& label, bool on) {
  return VOXMERIN_WINDOW_REQUEST(gtk_window_set_keep_above(GTK_WINDOW(r.window), on));
}
// The pager hint follows the taskbar hint, as it does in create_window.
Result<void, std::string> Shell::set_skip_taskbar(const std::string& label, bool on) {
  return VOXMERIN_WINDOW_REQUEST(gtk_window_set_skip_taskbar_hint(GTK_WINDOW(r.window), on);
                                 gtk_window_set_skip_pager_hint(GTK_WINDOW(r.window), on));
}
Result<void, std::string> Shell::set_focusable(const std::string& label, bool on) {
  return VOXMERIN_WINDOW_REQUEST(gtk_window_set_accept_focus(GTK_WINDOW(r.window), on));
}
// An empty input shape lets clicks fall through to whatever lies beneath; a null one makes the
// whole window take them again. A window that is not realized yet has no GDK window to carry the
// shape: the request is then dropped and not made up for later.
Result<void, std::string> Shell::set_ignore_cursor_events(const std::string& label, bool ignore) {
  return VOXMERIN_WINDOW_REQUEST({
    GdkWindow* gdk = gtk_widget_get_window(r.window);
    if (!gdk) return;
    if (ignore) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
  });
}
Result<void, std::string> Shell::minimize(const std::string& label) {
  return VOXMERIN_WINDOW_REQUEST(gtk_window_iconify(GTK_WINDOW(r.window)));
}
Result<void, std::string> Shell::unminimize(const std::string& label) {
  return VOXMERIN_WINDOW_REQUEST(gtk_window_deiconify(GTK_WINDOW(r.window)));
}
Result<void, std::string> Shell::toggle_maximize(const std::string& label) {
  return VOXMERIN_WINDOW_REQUEST(toggle_maximized(GTK_WINDOW(r.window)));
}
Result<void, std::string> Shell::start_dragging(const std::string& label) {
  return VOXMERIN_WINDOW_REQUEST(begin_move_drag(GTK_WINDOW(r.window)));
}
// No callback is passed, so neither the script's result nor an error in it comes back; Ok means
// that it was queued.
Result<void, std::string> Shell::eval(const std::string& label, const std::string& script) {
  return VOXMERIN_WINDOW_REQUEST(webkit_web_view_evaluate_javascript(
      r.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr));
}
#undef VOXMERIN_WINDOW_REQUEST

Result<bool, std::string> Shell::is_visible(const std::string& label) {
  // Stays empty when the label is unknown, which tells a missing window from a hidden one.
  std::optional<bool> visible;
  if (!run_on_main([&] {
        if (WindowRecord* r = impl_->find_window(label)) visible = gtk_widget_get_visible(r->window) != FALSE;
      })) {
    return Err(std::string("the main thread did not answer"));
  }
  if (!visible) return Err(fmt::format("window `{}` not found", label));
  return *visible;
}

Result<WindowGeometry, std::string> Shell::geometry(const std::string& label) {
  std::optional<WindowGeometry> geometry;
  if (!run_on_main([&] {
        if (WindowRecord* r = impl_->find_window(label)) {
          WindowGeometry g;
          gtk_window_get_position(GTK_WINDOW(r->window), &g.x, &g.y);
          gtk_window_get_size(GTK_WINDOW(r->window), &g.width, &g.height);
          geometry = g;
        }
      })) {
    return Err(std::string("the main thread did not answer"));
  }
  if (!geometry) return Err(fmt::format("window `{}` not found", label));
  return *geometry;
}

namespace {

MonitorInfo monitor_info(GdkMonitor* monitor) {
  MonitorInfo m;
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  m.geometry = {r.x, r.y, r.width, r.height};
  // The work area is the monitor less the room that panels and docks keep. Both rectangles are in
  // application pixels: 3840x2160 at a scale factor of 2 is given as 1920x1080.
  gdk_monitor_get_workarea(monitor, &r);
  m.work_area = {r.x, r.y, r.width, r.height};
  m.scale_factor = gdk_monitor_get_scale_factor(monitor);
  return m;
}

// Runs a query on the main thread; `query` fills `out` or leaves it empty
// with `missing` as the reason.
template <class T>
Result<T, std::string> query_main(Shell& shell, const std::function<void(std::optional<T>&, std::string&)>& query) {
  std::optional<T> out;
  std::string missing;
  if (!shell.run_on_main([&] { query(out, missing); })) return Err(std::string("the main thread did not answer"));
  if (!out) return Err(missing);
  return std::move(*out);
}

}  // namespace

Result<WindowState, std::string> Shell::window_state(const std::string& label) {
  return query_main<WindowState>(*this, [&](std::optional<WindowState>& out, std::string& missing) {
    WindowRecord* r = impl_->find_window(label);
    if (!r) {
      missing = fmt::format("window `{}` not found", label);
      return;
    }
    WindowState state;
    state.visible = gtk_widget_get_visible(r->window);
    GdkWindow* gdk = gtk_widget_get_window(r->window);
    // A window that is not realized has no state flags, so it counts as neither minimized,
    // maximized nor fullscreen.
    const GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    state.minimized = flags & GDK_WINDOW_STATE_ICONIFIED;
    state.maximized = flags & GDK_WINDOW_STATE_MAXIMIZED;
    state.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
    state.focused = gtk_window_is_active(GTK_WINDOW(r->window));
    out = state;
  });
}

Result<MonitorInfo, std::string> Shell::current_monitor(const std::string& label) {
  return query_main<MonitorInfo>(*this, [&](std::optional<MonitorInfo>& out, std::string& missing) {
    WindowRecord* r = impl_->find_window(label);
    GdkWindow* gdk = r ? gtk_widget_get_window(r->window) : nullptr;
    // The monitor is found from the GDK window, so a window that was never realized is answered
    // with the no-monitor error, while an unknown label gets its own text.
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(gtk_widget_get_display(r->window), gdk) : nullptr;
    if (!monitor) {
      missing = r ? "the window has no monitor" : fmt::format("window `{}` not found", label);
      return;
    }
    out = monitor_info(monitor);
  });
}

Result<MonitorInfo, std::string> Shell::primary_monitor() {
  return query_main<MonitorInfo>(*this, [&](std::optional<MonitorInfo>& out, std::string& missing) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // An X display may have no monitor marked as primary; the first one then stands in, and the
    // error is left for a display with none.
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) {
      missing = "no monitor";
      return;
    }
    out = monitor_info(monitor);
  });
}

Result<unsigned long, std::string> Shell::native_handle(const std::string& label) {
  return query_main<unsigned long>(*this, [&](std::optional<unsigned long>& out, std::string& missing) {
    WindowRecord* r = impl_->find_window(label);
    GdkWindow* gdk = r ? gtk_widget_get_window(r->window) : nullptr;
    // The id exists once the window is realized, and only on an X11 display; asking for it from
    // another kind of window would be invalid.
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) {
      missing = r ? "the native window is unavailable" : fmt::format("window `{}` not found", label);
      return;
    }
    out = gdk_x11_window_get_xid(gdk);
  });
}

// The lookup is made on the calling thread, not queued. Call this and web_view on the main thread
// and do not keep the pointer, since it goes with the window.
GtkWidget* Shell::native_window(const std::string& label) const {
  WindowRecord* r = impl_->find_window(label);
  return r ? r->window : nullptr;
}

WebKitWebView* Shell::web_view(const std::string& label) const {
  WindowRecord* r = impl_->find_window(label);
  return r ? r->view : nullptr;
}

Dialogs& Shell::dialogs() {
  std::lock_guard lock(impl_->mutex);
  return *impl_->dialogs;
}

// Frees the earlier dialogs, so a reference got from dialogs() must not be used after this call;
// the mutex covers the fetching of that reference, not its use.
void Shell::set_dialogs(std::unique_ptr<Dialogs> dialogs) {
  std::lock_guard lock(impl_->mutex);
  impl_->dialogs = std::move(dialogs);
}

}  // namespace voxmerin
