/*
 * Answers three commands that look into a window's page: its text, the result of a script, and a
 * PNG of the window. The command's responder moves into a shared pointer and travels with work
 * posted to the shell; scripts finish later still, in WebKit's callback. Failures along the way
 * are sent as text through that same responder.
 */
#include "page_inspection.hpp"

#include <voxmerin/shell/command_args.hpp>
#include <voxmerin/shell/shell.hpp>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>

namespace voxmerin {

namespace {

constexpr std::string_view kPageTextScript =
    "const area = document.querySelector('[data-testid=main-content]') ?? document.body;"
    "return (area?.innerText ?? '') + '\\n' + document.title;";

// Runs `script` as an async function body in the window's page; the answer is
// the JSON of its result.
void evaluate(Shell& shell, const std::string& window, std::string script, Responder responder) {
  // A Responder can only be moved; the shared pointer lets the posted lambda be copied and the
  // WebKit callback hold it too. If the last holder goes away unanswered, the Responder's
  // destructor rejects the call.
  auto shared = std::make_shared<Responder>(std::move(responder));
  shell.post([&shell, window, shared, script = std::move(script)] {
    WebKitWebView* view = shell.web_view(window);
    // Looked up when the posted work runs, because the window may have closed since the command
    // came in.
    if (!view) return shared->reject_text("no window `" + window + "`");
    // The inner function lets the script use return and await, and the line break after it keeps a
    // closing // comment from swallowing the bracket. JSON.stringify gives undefined for a
    // function, for example, so that case becomes 'null' as well.
    const std::string body = "const v = await (async () => {\n" + script +
                             "\n})(); const t = JSON.stringify(v === undefined ? null : v);"
                             " return t === undefined ? 'null' : t;";
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes back the heap-allocated shared pointer passed as user data, so it is freed on
          // each way out of the callback.
          std::unique_ptr<std::shared_ptr<Responder>> r(static_cast<std::shared_ptr<Responder>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            (*r)->reject_text(error ? error->message : "the script failed");
            if (error) g_error_free(error);
            return;
          }
          // The wrapper has already produced JSON text, so the string is the answer as it stands:
          // a script returning {a: 1} resolves with {"a":1}.
          gchar* text = jsc_value_to_string(value);
          (*r)->resolve(text ? text : "null");
          g_free(text);
          g_object_unref(value);
        },
        new std::shared_ptr<Responder>(shared));
  });
}

void screenshot(Shell& shell, const std::string& window, std::string path, Responder responder) {
  auto shared = std::make_shared<Responder>(std::move(responder));
  shell.post([&shell, window, shared, file = std::move(path)] {
    GtkWidget* native = shell.native_window(window);
    // A window that is hidden or not yet realized has no GdkWindow to read from.
    GdkWindow* gdk = native && gtk_widget_get_visible(native) ? gtk_widget_get_window(native) : nullptr;
    if (!gdk) return shared->reject_text("the window `" + window + "` is not shown");
    const int width = gdk_window_get_width(gdk);
    const int height = gdk_window_get_height(gdk);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height);
    if (!shot) return shared->reject_text("the X server gave no picture of `" + window + "`");
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(shot, file.c_str(), "png", &error, nullptr);
    g_object_unref(shot);
    if (!saved) {
      shared->reject_text(error ? error->message : "the picture was not saved");
      if (error) g_error_free(error);
      return;
    }
    shared->resolve(R"({"width":)" + std::to_string(width) + R"(,"height":)" + std::to_string(height) + "}");
  });
}

}  // namespace

// Returns false for other commands and leaves the call untouched, so the caller can still pass it
// on. True means the call was taken over, even if it ends in a rejection.
bool answer_page_inspection(Shell& shell, Invocation& call) {
  const bool page_text = call.command == "test_page_text";
  const bool shot = call.command == "test_screenshot";
  const bool script = call.command == "test_evaluate";
  if (!page_text && !shot && !script) return false;
  if (page_text) {
    evaluate(shell, call.window, std::string(kPageTextScript), std::move(call.responder));
    return true;
  }
  auto args = CommandArgs::from(call);
  // Unreadable arguments and a missing or wrong key end up in the same error, so one check below
  // covers both.
  auto text = args ? args->required<std::string>(shot ? "path" : "script")
                   : Result<std::string, std::string>(Err(args.error()));
  if (!text) {
    call.responder.reject_text(text.error());
  } else if (shot) {
    screenshot(shell, call.window, std::move(*text), std::move(call.responder));
  } else {
    evaluate(shell, call.window, std::move(*text), std::move(call.responder));
  }
  return true;
}

}  // namespace voxmerin
