#pragma once

// A shell with the test page's asset table, on the harness's X display, and
// helpers that run the main loop until something happened.

#include <voxmerin/shell/dialogs.hpp>
#include <voxmerin/shell/shell.hpp>
#include <voxmerin/testing/harness.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

extern const voxmerin::EmbeddedAssetTable voxmerin_shell_test_asset_table;

namespace voxmerin::testing {

// Runs the default main context until `done` holds or the deadline passes.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // Blocking iterations wake for every source; the tick bounds each wait. It
  // comes last among the ready sources: were `done` slower than the tick, a
  // tick at the default priority would always be ready and hold back the
  // lower ones, the redraw among them.
  const guint tick = g_timeout_add_full(
      G_PRIORITY_LOW, 5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

inline void pump_for(std::chrono::milliseconds time) {
  pump_until([] { return false; }, time);
}

// Runs `body` as an async function in the page and returns the JSON text of
// what it returns (or "error: <message>" when it throws).
inline std::optional<std::string> run_in_page(WebKitWebView* view, const std::string& body,
                                              std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  struct Call {
    bool done = false;
    std::string result;
  };
  auto call = std::make_shared<Call>();
  const std::string wrapped =
      "try { const v = await (async () => {" + body +
      "})(); return JSON.stringify(v === undefined ? null : v); } catch (e) { return 'error: ' + "
      "(typeof e === 'string' ? e : JSON.stringify(e)); }";
  auto* holder = new std::shared_ptr<Call>(call);
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<std::shared_ptr<Call>*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          gchar* text = jsc_value_to_string(value);
          (*c)->result = text;
          g_free(text);
          g_object_unref(value);
        } else {
          (*c)->result = std::string("script failed: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        (*c)->done = true;
        delete c;
      },
      holder);
  if (!pump_until([&] { return call->done; }, deadline)) return std::nullopt;
  return call->result;
}

class ShellFixture : public ::testing::Test {
 protected:
  // The front end the shell serves: the test page unless a test says otherwise.
  virtual const EmbeddedAssetTable& assets() const { return voxmerin_shell_test_asset_table; }

  void SetUp() override {
    VOXMERIN_NEED_ENV("DISPLAY");
    AppContext context = desktop_app_context(assets());
    context.windows.clear();
    auto created = Shell::create(context);
    ASSERT_TRUE(created) << created.error();
    shell = std::move(created.value());
  }

  void TearDown() override { shell.reset(); }

  // Creates a window on the test page and waits until its scripts ran.
  void open(const std::string& label, const std::string& url = "/", bool visible = false) {
    ASSERT_EQ(open_until(label, url,
                         "document.readyState === 'complete' && document.body && document.body.dataset.started === '1'",
                         visible),
              "true")
        << "the test page did not start in window " << label;
  }

  // Creates a window on `url` and waits until the script expression `ready`
  // holds in its page; answers what the expression gave last.
  std::string open_until(const std::string& label, const std::string& url, const std::string& ready,
                         bool visible = false) {
    WindowConfig config;
    config.label = label;
    config.url = url;
    config.visible = visible;
    config.width = 640;
    config.height = 480;
    if (!shell->create_window(config)) return "no window";
    std::string last;
    pump_until([&] {
      last = run_in_page(shell->web_view(label), "return " + ready, std::chrono::seconds(5)).value_or("timeout");
      return last == "true";
    });
    return last;
  }

  std::string page(const std::string& label, const std::string& body) {
    auto r = run_in_page(shell->web_view(label), body);
    return r ? *r : "timeout";
  }

  std::unique_ptr<Shell> shell;
};

}  // namespace voxmerin::testing
