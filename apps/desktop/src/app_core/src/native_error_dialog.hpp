#pragma once

// The native error dialog: errors the user must see even when no web window
// can show them. A GTK dialog on the main thread with the first lines of the
// report as its summary, the full text in an expander, a copy button
// ("Скопировать", 1001) and a close button ("Закрыть", 1002). Without a
// display the dialog is written to standard error.
//
// Test seam: when VOXMERIN_ERROR_DIALOG_TRANSCRIPT names a file, every dialog
// is appended to it ("title", "---", summary, "---", full text, "===") and
// counts as closed at once, so that no test waits on a person.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/records/app_error.hpp"

typedef struct _GtkWidget GtkWidget;

namespace voxmerin::app_core {

inline constexpr int kCopyButton = 1001;
inline constexpr int kCloseButton = 1002;
inline constexpr const char* kErrorDialogTranscriptVariable = "VOXMERIN_ERROR_DIALOG_TRANSCRIPT";

// The text with the details after two line feeds (the text alone without details).
std::string native_error_dialog_full_text(std::string_view text, std::string_view details);
// The first three lines, then the first line beginning with "ID события
// Sentry:" when it is not among them.
std::string native_error_dialog_summary(std::string_view text);
// "clipboard.<stage>: HRESULT=0x<8 hex digits> (<signed decimal>)".
std::string clipboard_failure_note(std::string_view stage, std::int32_t hresult);
// "<full text>\n\nОшибка копирования: <note>".
std::string with_copy_failure(std::string_view full_text, std::string_view note);

// Extra facts of a dialog shown for the error details queue.
struct ErrorDialogDetails {
  std::optional<std::uint16_t> http_status;
  std::optional<std::string> response_text;
};

// Where dialogs run: the GTK main thread of the program.
struct NativeDialogHost {
  // Queues a task for the main thread; false when the main loop is gone.
  std::function<bool(std::function<void()>)> post;
  // True on the main thread.
  std::function<bool()> on_main_thread;
  // Reports a dialog that could not be shown ("native_error_dialog_spawn_failed",
  // "native_error_dialog_show_failed") with its error text.
  std::function<void(std::string_view code, std::string_view text)> report_failure;
};

// Makes the diagnostics' fatal reports (and every caller below) use the GTK
// dialog. Before the host is set (no main loop yet) a dialog runs on the
// calling thread when GTK can open the display; without a display the
// dialog goes to standard error.
void install_native_error_dialog_presenter();
void set_native_dialog_host(NativeDialogHost host);
// The main loop ended: dialogs that wait for it give up (standard error).
void clear_native_dialog_host();

// Shows the dialog and returns when it is closed.
void show_startup_error_dialog(std::string_view title, const AppError& error, std::string_view details);

// Formats the report and shows the dialog without waiting for it.
void spawn_native_error_dialog(std::string_view title, const AppError& error, const ErrorDialogDetails& details);

// The dialog widget itself (tests drive its buttons); runs on the main thread.
GtkWidget* build_native_error_dialog(std::string_view title, std::string_view text, std::string_view details);

}  // namespace voxmerin::app_core
