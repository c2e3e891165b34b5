/*
 * Checks the native error dialog at three levels: the text functions alone, the transcript mode
 * that writes the dialog to a file instead of waiting for a user, and a real GTK window with its
 * copy button. In all of them the summary is a shortened view, while the full text also carries
 * the details.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>

#include "native_error_dialog.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostics/fatal_report.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::app_core {
namespace {

// CRLF counts as one line break. The first event id line is appended if it lies beyond the first
// three lines, giving four; if it is already among them, as in the last row, it is not repeated. A
// second id line is dropped.
TEST(NativeErrorDialogText, SummaryKeepsThreeLinesAndTheEventIdLine) {
  struct Case {
    const char* text;
    const char* summary;
  } cases[] = {
      {"a\nb", "a\nb"},
      {"a\nb\nc\nd", "a\nb\nc"},
      {"a\r\nb\nc\nd\nID события Sentry: 1\nID события Sentry: 2", "a\nb\nc\nID события Sentry: 1"},
      {"a\nID события Sentry: 1\nc\nd", "a\nID события Sentry: 1\nc"},
  };
  for (auto& c : cases) EXPECT_EQ(native_error_dialog_summary(c.text), c.summary) << c.text;
  EXPECT_EQ(native_error_dialog_full_text("report", ""), "report");
  EXPECT_EQ(native_error_dialog_full_text("report", "details"), "report\n\ndetails");
  // The hexadecimal form is the same 32 bits read as unsigned: 4294967296 - 2147024891 =
  // 2147942405 = 0x80070005.
  EXPECT_EQ(clipboard_failure_note("open", -2147024891), "clipboard.open: HRESULT=0x80070005 (-2147024891)");
  EXPECT_EQ(with_copy_failure("full", "note"), "full\n\nОшибка копирования: note");
}

TEST(NativeErrorDialogText, TranscriptSeamRecordsTheDialogAndReturns) {
  voxmerin::testing::TempFolder dir;
  // The variable has to be set before the dialog is requested, otherwise the call would not go to
  // this file.
  const auto transcript = dir / "dialogs.txt";
  ::setenv(kErrorDialogTranscriptVariable, transcript.c_str(), 1);
  install_native_error_dialog_presenter();
  AppError error = app_error_with_recovery(expected_app_error("webview_data_unavailable", "Сообщение."), "Совет.");
  show_startup_error_dialog("Voxmerin: ошибка запуска", error, "Session ID: s");
  ::unsetenv(kErrorDialogTranscriptVariable);
  std::ifstream in(transcript);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // Title, summary and full text are separated by ---, and === ends the record. The session id
  // appears only in the full text.
  EXPECT_EQ(text,
            "Voxmerin: ошибка запуска\n---\nСообщение.\nСовет.\nКод операции: webview_data_unavailable\n---\n"
            "Сообщение.\nСовет.\nКод операции: webview_data_unavailable\n\nSession ID: s\n===\n");
}

TEST(NativeErrorDialogWindow, CopyPutsTheFullTextOnTheClipboard) {
  VOXMERIN_NEED_ENV("DISPLAY");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* dialog = build_native_error_dialog("Voxmerin: ошибка", "line 1\nline 2\nline 3\nline 4", "details");
  gtk_widget_show(dialog);
  GtkWidget* copy = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kCopyButton);
  GtkWidget* close = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kCloseButton);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(close, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(copy)), "Скопировать");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(close)), "Закрыть");
  gtk_button_clicked(GTK_BUTTON(copy));
  while (gtk_events_pending()) gtk_main_iteration();
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(copy)), "Скопировано");
  // The returned string belongs to the caller, hence the g_free below. It is NULL when no text is
  // available.
  gchar* copied = gtk_clipboard_wait_for_text(gtk_widget_get_clipboard(dialog, GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(copied, nullptr);
  // The fourth line and the details show that the button copies the full text and not the
  // three-line summary.
  EXPECT_STREQ(copied, "line 1\nline 2\nline 3\nline 4\n\ndetails");
  g_free(copied);
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace
}  // namespace voxmerin::app_core
