/*
 * Builds the text of error dialogs and shows them in GTK, in a transcript file or on standard
 * error. The blocking path tries the transcript first, then posts to the host and waits when
 * called off the main thread, and otherwise runs a modal dialog where it stands. The spawning path
 * posts the dialog and returns. The host and a generation counter sit under one mutex, and a
 * condition variable wakes a waiter when its dialog closes or the host is cleared.
 */
#include "native_error_dialog.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "voxmerin/diagnostics/fatal_report.hpp"

namespace voxmerin::app_core {

namespace {

// The returned views point into `text`, which must outlive them. A trailing line feed gives a last
// empty line, so "a\r\nb\n" becomes "a", "b" and "", and empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string native_error_dialog_full_text(std::string_view text, std::string_view details) {
  if (details.empty()) return std::string(text);
  return fmt::format("{}\n\n{}", text, details);
}

std::string native_error_dialog_summary(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string_view> summary(lines.begin(), lines.begin() + std::min<std::size_t>(3, lines.size()));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("ID события Sentry:")) {
      if (i >= 3) summary.push_back(lines[i]);
      break;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < summary.size(); ++i) {
    if (i) out += '\n';
    out += summary[i];
  }
  return out;
}

std::string clipboard_failure_note(std::string_view stage, std::int32_t hresult) {
  // The cast keeps the bits of a negative code, so -1 prints as 0xFFFFFFFF (-1) and not as a hex
  // number with a minus sign.
  return fmt::format("clipboard.{}: HRESULT=0x{:08X} ({})", stage, static_cast<std::uint32_t>(hresult), hresult);
}

std::string with_copy_failure(std::string_view full_text, std::string_view note) {
  return fmt::format("{}\n\nОшибка копирования: {}", full_text, note);
}

// ---- the GTK dialog ------------------------------------------------------------------

namespace {

// Lives as long as its dialog, to which it is attached as object data. The widget and buffer
// pointers are borrowed from that dialog and are not released here.
struct DialogText {
  std::string full_text;
  // Set by a failed copy; from then on the copied text includes the note.
  std::optional<std::string> note;
  GtkWidget* copy_button = nullptr;
  GtkTextBuffer* buffer = nullptr;
  std::string clipboard_text;
};

// GTK calls this whenever the clipboard content is requested, possibly after the dialog is gone,
// so it reads its own string and not the dialog's state.
void clipboard_get(GtkClipboard*, GtkSelectionData* data, guint, gpointer owner) {
  auto* text = static_cast<std::string*>(owner);
  gtk_selection_data_set_text(data, text->c_str(), static_cast<gint>(text->size()));
}

// GTK calls this once the content is replaced or cleared, which is when a string that the
// clipboard took over is released.
void clipboard_clear(GtkClipboard*, gpointer owner) { delete static_cast<std::string*>(owner); }

void on_copy_clicked(GtkButton*, gpointer data) {
  auto* state = static_cast<DialogText*>(data);
  const std::string text = state->note ? with_copy_failure(state->full_text, *state->note) : state->full_text;
  GtkClipboard* clipboard = gtk_widget_get_clipboard(state->copy_button, GDK_SELECTION_CLIPBOARD);
  static const GtkTargetEntry targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0},
                                           {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
                                           {const_cast<gchar*>("STRING"), 0, 0}};
  auto* owned = new std::string(text);
  // On success the clipboard owns the string and frees it through clipboard_clear. On failure GTK
  // ignores both callbacks, so the string is deleted below.
  const gboolean taken =
      gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), clipboard_get, clipboard_clear, owned);
  if (taken) {
    // Lets a clipboard manager keep the text after the program exits; null with a count of 0 means
    // all the target formats.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    gtk_button_set_label(GTK_BUTTON(state->copy_button), "Скопировано");
    return;
  }
  delete owned;
  // GTK gives no error code here, so the note reads "clipboard.set: HRESULT=0x00000000 (0)".
  state->note = clipboard_failure_note("set", 0);
  const std::string expanded = with_copy_failure(state->full_text, *state->note);
  gtk_text_buffer_set_text(state->buffer, expanded.c_str(), static_cast<gint>(expanded.size()));
  gtk_button_set_label(GTK_BUTTON(state->copy_button), "Не удалось скопировать");
}

void free_dialog_text(gpointer data) { delete static_cast<DialogText*>(data); }

}  // namespace

// Shows the content but not the window itself: the caller shows the dialog and has to see that it
// is destroyed.
GtkWidget* build_native_error_dialog(std::string_view title, std::string_view text, std::string_view details) {
  auto* state = new DialogText;
  state->full_text = native_error_dialog_full_text(text, details);
  GtkWidget* dialog = gtk_dialog_new();
  // Ties the state to the dialog, so the raw pointer given to the click handler stays valid while
  // the button can be pressed.
  g_object_set_data_full(G_OBJECT(dialog), "voxmerin-dialog-text", state, free_dialog_text);
  // A string view need not end in a zero byte, so it is copied for the C interface.
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(dialog), 540, -1);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 12);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG), FALSE, FALSE, 0);
  GtkWidget* summary = gtk_label_new(native_error_dialog_summary(text).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(summary), TRUE);
  gtk_label_set_selectable(GTK_LABEL(summary), TRUE);
  gtk_label_set_xalign(GTK_LABEL(summary), 0.0f);
  gtk_widget_set_name(summary, "voxmerin-dialog-summary");
  gtk_box_pack_start(GTK_BOX(row), summary, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(content), row, FALSE, FALSE, 0);

  // Starts collapsed, so just the summary is visible until the user opens it.
  GtkWidget* expander = gtk_expander_new(nullptr);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_size_request(scroll, -1, 220);
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  // The view owns the buffer; the pointer is kept so that a failed copy can rewrite the shown
  // text.
  state->buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  gtk_text_buffer_set_text(state->buffer, state->full_text.c_str(), static_cast<gint>(state->full_text.size()));
  gtk_container_add(GTK_CONTAINER(scroll), view);
  gtk_container_add(GTK_CONTAINER(expander), scroll);
  gtk_box_pack_start(GTK_BOX(content), expander, TRUE, TRUE, 6);

  state->copy_button = gtk_dialog_add_button(GTK_DIALOG(dialog), "Скопировать", kCopyButton);
  // Pressing the button also emits the dialog response kCopyButton, which is why the code that
  // shows the dialog must not treat that response as closing.
  g_signal_connect(state->copy_button, "clicked", G_CALLBACK(on_copy_clicked), state);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Закрыть", kCloseButton);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kCloseButton);
  gtk_widget_show_all(content);
  return dialog;
}

// ---- where dialogs run ----------------------------------------------------------------

namespace {

// The mutex guards the host, the generation and also the `done` flag of each waiting call, since
// they share one condition variable.
struct HostState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<NativeDialogHost> host;
  std::uint64_t generation = 0;  // bumped when the host goes
};

HostState& host_state() {
  static auto* state = new HostState;  // outlives every thread that may show a dialog
  return *state;
}

void write_stderr_dialog(std::string_view title, std::string_view text, std::string_view details) {
  std::string out = fmt::format("{}\n{}\n", title, text);
  if (!details.empty()) out += fmt::format("\n{}\n", details);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

bool write_transcript(std::string_view title, std::string_view text, std::string_view details) {
  // An unset or empty variable turns the transcript off, and the caller goes on to a real dialog.
  const char* path = std::getenv(kErrorDialogTranscriptVariable);
  if (!path || !*path) return false;
  // Keeps the entries of dialogs from several threads from mixing within the process.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << title << "\n---\n"
      << native_error_dialog_summary(text) << "\n---\n"
      << native_error_dialog_full_text(text, details) << "\n===\n";
  return true;
}

// Runs the dialog modally on the calling (main) thread.
void run_modal(std::string_view title, std::string_view text, std::string_view details) {
  GtkWidget* dialog = build_native_error_dialog(title, text, details);
  gtk_widget_show(dialog);
  // Each button press ends one run, so a copy starts the dialog again. Two copies and then a close
  // make three runs. Closing the window also ends the loop, and the dialog still exists then,
  // hence the destroy below.
  while (gtk_dialog_run(GTK_DIALOG(dialog)) == kCopyButton) {
  }
  gtk_widget_destroy(dialog);
}

void on_response(GtkDialog* dialog, gint response, gpointer) {
  // The same rule as in run_modal: a copy leaves the dialog open, and any other response closes
  // it.
  if (response != kCopyButton) gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Shows the dialog without blocking the main loop; `closed` runs when it goes.
void show_modeless(std::string_view title, std::string_view text, std::string_view details,
                   std::function<void()> closed) {
  GtkWidget* dialog = build_native_error_dialog(title, text, details);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), nullptr);
  if (closed) {
    // On the heap because this function returns before the dialog closes; the notify function
    // below deletes it together with the signal connection.
    auto* callback = new std::function<void()>(std::move(closed));
    g_signal_connect_data(
        dialog, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }), callback,
        +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
  }
  gtk_widget_show(dialog);
}

// Shows a dialog and waits until it is closed, wherever the caller runs.
void present_blocking(std::string_view title, std::string_view text, std::string_view details) {
  // Comes before any use of the host or GTK, so a transcript needs neither a main loop nor a
  // display.
  if (write_transcript(title, text, details)) return;
  HostState& s = host_state();
  std::optional<NativeDialogHost> host;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(s.mutex);
    // The host is copied so that it is called without the mutex. The generation is taken under the
    // same lock: if it is 0 here and the host is cleared before the wait starts, it is 1 by then
    // and the wait ends at once.
    host = s.host;
    generation = s.generation;
  }
  // The main thread must not wait below, because it would block the loop that has to run the
  // posted task.
  if (host && !host->on_main_thread()) {
    struct Wait {
      bool done = false;
    };
    // Shared with the posted task, which may still run after this call has given up. The texts are
    // copied into the task for the same reason.
    auto wait = std::make_shared<Wait>();
    const bool posted =
        host->post([title = std::string(title), text = std::string(text), details = std::string(details), wait] {
          show_modeless(title, text, details, [wait] {
            HostState& s = host_state();
            {
              // Without the lock the change could fall between the waiter's check and its sleep,
              // and the wake-up would be lost.
              std::lock_guard lock(s.mutex);
              wait->done = true;
            }
            s.changed.notify_all();
          });
        });
    if (posted) {
      std::unique_lock lock(s.mutex);
      s.changed.wait(lock, [&] { return wait->done || s.generation != generation; });
      // A closed dialog counts as shown even if the host went at the same moment. Otherwise the
      // text goes to standard error as well.
      if (wait->done) return;
    }
    if (host->report_failure) host->report_failure("native_error_dialog_show_failed", "the main loop is not running");
    write_stderr_dialog(title, text, details);
    return;
  }
  // The main thread, or no main loop yet (the run sequence before the shell).
  if (gtk_init_check(nullptr, nullptr)) {
    run_modal(title, text, details);
  } else {
    write_stderr_dialog(title, text, details);
  }
}

}  // namespace

void install_native_error_dialog_presenter() {
  set_native_error_dialog_presenter([](std::string_view title, std::string_view report, std::string_view details) {
    present_blocking(title, report, details);
  });
}

void set_native_dialog_host(NativeDialogHost host) {
  std::lock_guard lock(host_state().mutex);
  host_state().host = std::move(host);
}

void clear_native_dialog_host() {
  HostState& s = host_state();
  {
    std::lock_guard lock(s.mutex);
    s.host.reset();
    // Waiters compare this number and not the host, so they give up even when a new host is set
    // before they wake.
    ++s.generation;
  }
  s.changed.notify_all();
}

void show_startup_error_dialog(std::string_view title, const AppError& error, std::string_view details) {
  show_native_error_dialog(title, format_startup_failure_report(error), details);
}

void spawn_native_error_dialog(std::string_view title, const AppError& error, const ErrorDialogDetails& details) {
  std::optional<std::string_view> response;
  // A view into `details`, needed just for the formatting in the next statement.
  if (details.response_text) response = *details.response_text;
  const std::string report = format_startup_failure_report(error, details.http_status, response);
  // The details stay empty here and below, because the status and response were already handed to
  // the report's formatter.
  if (write_transcript(title, report, {})) return;
  std::optional<NativeDialogHost> host;
  {
    std::lock_guard lock(host_state().mutex);
    host = host_state().host;
  }
  // The task owns copies of the title and report, since it may run after the caller's strings are
  // gone. Nobody waits, so there is no callback for the close.
  if (!host || !host->post([title = std::string(title), report] { show_modeless(title, report, {}, {}); })) {
    // Without a host there is nobody to report to, but the text reaches standard error in both
    // cases.
    if (host && host->report_failure)
      host->report_failure("native_error_dialog_spawn_failed", "the main loop is not running");
    write_stderr_dialog(title, report, {});
  }
}

}  // namespace voxmerin::app_core
