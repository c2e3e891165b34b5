// A stand-in for the desktop program while it does not open its windows yet:
// the shell with the real embedded front end, its main window shown, and the
// main window's start-up and overview commands answered from the data file
// (desktop-data.json in $XDG_CONFIG_HOME/ru.voxmerin.desktop). The control
// socket starts when VOXMERIN_CONTROL_SOCKET is set.
//
// Commands for the tests, besides the window's own:
//   test_page_text             the text of the main window's content area
//   test_screenshot {"path"}   writes a PNG of the main window, answers {width, height}
//   quit                       ends the program
// It prints "ready" once the main loop runs and the window was asked to show.
#include <voxmerin/common/child_process.hpp>
#include <voxmerin/desktop_data/configuration.hpp>
#include <voxmerin/desktop_data/history.hpp>
#include <voxmerin/desktop_data/store.hpp>
#include <voxmerin/json/json.hpp>
#include <voxmerin/records/user_data_protector.hpp>
#include <voxmerin/shell/command_args.hpp>
#include <voxmerin/shell/control_socket.hpp>
#include <voxmerin/shell/shell.hpp>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

extern const voxmerin::EmbeddedAssetTable voxmerin_frontend_asset_table;

namespace voxmerin {

// The overview's part of the home snapshot; the dictation runtimes are not
// here, so the state is "ready" and no microphone is listed.
struct HostHomeSnapshot {
  std::string dictationState = "ready";
  std::string hotkey;
  HotkeyMode hotkeyMode = HotkeyMode::Hold;
  std::string recognitionLanguage = "Русский";
  std::string microphoneLabel;
  std::optional<LastDictation> lastDictation;
  std::uint64_t todayWords = 0;
  std::uint64_t todaySavedTimeMs = 0;
};

template <>
struct json::Record<HostHomeSnapshot> {
  using T = HostHomeSnapshot;
  static constexpr std::string_view name = "HomeSnapshot";
  static constexpr auto fields = std::tuple{
      json::required("dictationState", &T::dictationState), json::required("hotkey", &T::hotkey),
      json::required("hotkeyMode", &T::hotkeyMode),         json::required("recognitionLanguage", &T::recognitionLanguage),
      json::required("microphoneLabel", &T::microphoneLabel), json::defaulted("lastDictation", &T::lastDictation),
      json::required("todayWords", &T::todayWords),         json::required("todaySavedTimeMs", &T::todaySavedTimeMs)};
};

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

template <class T>
std::string compact(const T& value) {
  auto text = json::to_compact(value);
  return text ? *text : "null";
}

std::string home_json(DesktopDataStore& store) {
  const DesktopSettings settings = desktop_data_store_settings(store);
  const OverviewStatistics overview = desktop_data_store_overview_statistics(store);
  HostHomeSnapshot home;
  home.hotkey = settings.hotkey;
  home.hotkeyMode = settings.hotkeyMode;
  home.lastDictation = desktop_data_store_last_dictation_preview(store);
  home.todayWords = overview.todayWords;
  home.todaySavedTimeMs = overview.todaySavedTimeMs;
  return compact(home);
}

// No update channel is configured in this host.
std::string update_json(const AppContext& context) {
  return R"({"revision":1,"currentVersion":)" + compact(context.version) +
         R"(,"status":"unavailable","availableVersion":null,"requiredGate":false,"downloadedBytes":0,)"
         R"("totalBytes":null,"progress":null,"error":null})";
}

// Runs a script in the main window and answers its string result.
void answer_page_text(Shell& shell, Invocation call) {
  auto responder = std::make_shared<Responder>(std::move(call.responder));
  shell.post([&shell, responder] {
    WebKitWebView* view = shell.web_view("main");
    if (!view) return responder->reject_text("no main window");
    const char* script =
        "(document.querySelector('[data-testid=main-content]')?.innerText ?? '') + '\\n' + document.title";
    webkit_web_view_evaluate_javascript(
        view, script, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Responder>> r(static_cast<std::shared_ptr<Responder>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            (*r)->reject_text(error ? error->message : "script failed");
            if (error) g_error_free(error);
            return;
          }
          gchar* text = jsc_value_to_string(value);
          (*r)->resolve(json_quote(text));
          g_free(text);
          g_object_unref(value);
        },
        new std::shared_ptr<Responder>(responder));
  });
}

void answer_screenshot(Shell& shell, Invocation call) {
  auto args = CommandArgs::from(call);
  auto path = args ? args->required<std::string>("path") : Result<std::string, std::string>(Err(args.error()));
  if (!path) return call.responder.reject_text(path.error());
  auto responder = std::make_shared<Responder>(std::move(call.responder));
  shell.post([&shell, responder, file = *path] {
    GtkWidget* window = shell.native_window("main");
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    if (!gdk) return responder->reject_text("the main window is not shown");
    const int width = gdk_window_get_width(gdk);
    const int height = gdk_window_get_height(gdk);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height);
    if (!shot) return responder->reject_text("no screenshot");
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(shot, file.c_str(), "png", &error, nullptr);
    g_object_unref(shot);
    if (!saved) {
      responder->reject_text(error ? error->message : "not saved");
      if (error) g_error_free(error);
      return;
    }
    responder->resolve(R"({"width":)" + std::to_string(width) + R"(,"height":)" + std::to_string(height) + "}");
  });
}

}  // namespace
}  // namespace voxmerin

int main() {
  using namespace voxmerin;
  ignore_sigpipe();
  DesktopDataLoadOptions options;
  options.io.protector = std::shared_ptr<const UserDataProtector>(make_sodium_user_data_protector(local_data_folder()));
  auto loaded = desktop_data_store_load(desktop_data_folder(), std::move(options));
  if (!loaded) {
    say("data store failed: " + loaded.error().message);
    return 1;
  }
  DesktopDataStore& store = *loaded->store;

  auto created = Shell::create(desktop_app_context(voxmerin_frontend_asset_table));
  if (!created) {
    say("shell failed: " + created.error());
    return 1;
  }
  Shell& shell = *created.value();
  shell.set_invoke_handler([&](Invocation& call) {
    const std::string& cmd = call.command;
    if (cmd == "desktop_initialize") {
      call.responder.resolve(::geteuid() == 0 ? "true" : "false");
    } else if (cmd == "desktop_get_preview_updates_enabled") {
      call.responder.resolve(store.read([](const DesktopDataFile& f) { return f.previewUpdatesEnabled; }) ? "true"
                                                                                                          : "false");
    } else if (cmd == "desktop_get_home") {
      call.responder.resolve(home_json(store));
    } else if (cmd == "desktop_get_overview") {
      call.responder.resolve(compact(desktop_data_store_overview_statistics(store)));
    } else if (cmd == "desktop_get_update") {
      call.responder.resolve(update_json(shell.context()));
    } else if (cmd == "desktop_get_history") {
      call.responder.resolve(compact(desktop_data_store_history_snapshot(store)));
    } else if (cmd == "desktop_get_files") {
      call.responder.resolve(R"({"revision":0,"items":[]})");
    } else if (cmd == "get_pending_error_details") {
      call.responder.resolve("[]");
    } else if (cmd == "desktop_get_legacy_folder_prompt" || cmd == "get_quick_add_replacement_request" ||
               cmd == "retain_error_details" || cmd == "acknowledge_error_details" ||
               cmd == "desktop_set_update_dialog_open" || cmd == "desktop_get_monitoring_id") {
      call.responder.resolve("null");
    } else if (cmd == "test_page_text") {
      answer_page_text(shell, std::move(call));
    } else if (cmd == "test_screenshot") {
      answer_screenshot(shell, std::move(call));
    } else if (cmd == "quit") {
      call.responder.resolve("null");
      shell.exit(0);
    } else {
      return false;
    }
    return true;
  });
  // The window stays when its close button is pressed, as the program's does.
  shell.set_window_event_handler([&](const std::string& label, WindowEventKind kind) {
    if (label == "main" && kind == WindowEventKind::close_requested) {
      (void)shell.hide(label);
      return true;
    }
    return false;
  });
  auto control = ControlSocket::start_from_environment(shell);
  if (!control) {
    say("control socket failed: " + control.error());
    return 1;
  }
  return shell.run([](Shell& s) {
    (void)s.show("main");
    say("ready");
  });
}
