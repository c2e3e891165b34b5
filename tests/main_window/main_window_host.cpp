// The main window without the desktop program's runtimes: the shell with the
// real embedded front end, its main window shown, and the main window's
// start-up and overview commands answered from the data file
// (desktop-data.json in $XDG_CONFIG_HOME/ru.voxmerin.desktop). The control
// socket starts when VOXMERIN_CONTROL_SOCKET is set.
//
// Commands for the tests, besides the window's own and the control socket's
// page inspection (test_page_text, test_screenshot, ...):
//   quit                       ends the program
// It prints "ready" once the main loop runs and the window was asked to show.
#include <voxmerin/common/child_process.hpp>
#include <voxmerin/desktop_data/configuration.hpp>
#include <voxmerin/desktop_data/history.hpp>
#include <voxmerin/desktop_data/store.hpp>
#include <voxmerin/json/json.hpp>
#include <voxmerin/records/frontend_results.hpp>
#include <voxmerin/records/user_data_protector.hpp>
#include <voxmerin/shell/control_socket.hpp>
#include <voxmerin/shell/shell.hpp>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "voxmerin/hotkey_listener/hotkey_text.hpp"

extern const voxmerin::EmbeddedAssetTable voxmerin_frontend_asset_table;

namespace voxmerin {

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
  // The dictation runtimes are not here: the state is "ready" and no microphone is listed.
  HomeSnapshot home;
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
