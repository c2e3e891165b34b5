/*
 * Builds the fixed description of the desktop program that the shell is created with, and decides
 * which addresses count as the program's own pages. desktop_app_context gathers the pieces:
 * identity texts, one main window, the content security policy, the capability sets and the icon
 * files found beside the executable. The helpers share no state and can be called in any order.
 * The finished context keeps a pointer to the asset table it was given.
 */
#include <voxmerin/shell/app_context.hpp>

#include <algorithm>
#include <cctype>

namespace voxmerin {

namespace {

// Strings of different length compare unequal, since std::equal gets both ends. The casts are
// needed because std::tolower is undefined for negative values, which non-ASCII bytes become where
// char is signed.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// A prefix match alone would also accept a longer host name that merely begins with the origin, so
// the character after it is checked too: the origin followed by "/a" or "?q" passes, followed by
// ":80" it fails.
bool is_allowed_navigation(std::string_view uri) {
  const std::string_view origin = kAssetOrigin;
  if (uri.size() < origin.size() || !equal_ignoring_case(uri.substr(0, origin.size()), origin)) return false;
  // The origin ends here: no port, no longer host name.
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Keeps the order of the list, smallest image first, and leaves out missing files, so the result
// may be empty.
std::vector<std::filesystem::path> program_icon_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png"}) {
    // With an error code the check reports failure as false instead of throwing, so an unreadable
    // folder just yields no icons.
    std::error_code ec;
    const auto file = folder / "icons" / name;
    if (std::filesystem::is_regular_file(file, ec)) files.push_back(file);
  }
  return files;
}

// Every host may serve scripts, but only the first may be framed: hosts A and B give "script-src
// 'self' A B" and "frame-src blob: A". Each host brings its own leading space, so an empty list
// leaves the directives well formed.
std::string desktop_content_security_policy(const std::vector<std::string>& analytics_hosts) {
  std::string script_hosts, frame_hosts;
  for (size_t i = 0; i < analytics_hosts.size(); ++i) {
    script_hosts += " " + analytics_hosts[i];
    if (i == 0) frame_hosts = " " + analytics_hosts[i];
  }
  return "default-src 'self' voxmerin://localhost; "
         "script-src 'self'" +
         script_hosts +
         "; "
         "connect-src voxmerin://localhost https: wss:; "
         "img-src 'self' voxmerin://localhost data: https:; "
         "media-src 'self' data:; "
         "child-src blob:" +
         frame_hosts +
         "; "
         "frame-src blob:" +
         frame_hosts +
         "; "
         "style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:";
}

Capabilities desktop_capabilities() {
  // Commands every page uses: the error-reporting set-up asks for the
  // installation identity, and the small windows hand errors to the main one.
  const std::set<std::string, std::less<>> shared = {"desktop_get_monitoring_id", "request_error_details"};
  // Takes the set by value, so each window group gets its own merged copy and `shared` stays
  // unchanged.
  auto with_shared = [&](std::set<std::string, std::less<>> commands) {
    commands.insert(shared.begin(), shared.end());
    return commands;
  };
  const std::set<std::string, std::less<>> events = {std::string(shell_op::event_listen),
                                                     std::string(shell_op::event_unlisten)};
  Capabilities caps;
  // The main window has "*" where the other sets name their commands. The small windows below get
  // only the listen and unlisten operations, so a new dialog or window operation for them must be
  // added to their sets.
  caps.sets.push_back(CapabilitySet{
      {"main"},
      {std::string(shell_op::dialog_message), std::string(shell_op::dialog_open), std::string(shell_op::dialog_save),
       std::string(shell_op::event_listen), std::string(shell_op::event_unlisten), std::string(shell_op::window_close),
       std::string(shell_op::window_minimize), std::string(shell_op::window_start_dragging),
       std::string(shell_op::window_toggle_maximize)},
      {"*"}});
  caps.sets.push_back(CapabilitySet{
      {"widget", "widget-retry", "widget-opaque"},
      events,
      with_shared({"get_widget_snapshot", "register_widget_audio_level_channel",
                   "unregister_widget_audio_level_channel", "widget_set_error_mode", "widget_present_error"})});
  caps.sets.push_back(CapabilitySet{
      {"notification", "notification-recovery", "notification-opaque"},
      events,
      with_shared({"get_notification_snapshot", "notification_ready", "notification_hover_state", "notification_close",
                   "notification_hidden", "notification_resize", "notification_activate", "notification_painted"})});
  return caps;
}

platform::AutostartEntry desktop_autostart_entry(const std::filesystem::path& program) {
  return platform::AutostartEntry{"ru.voxmerin.desktop", "Voxmerin", program, {"--hidden"}};
}

AppContext desktop_app_context(const EmbeddedAssetTable& assets) {
  AppContext ctx;
  ctx.identifier = "ru.voxmerin.desktop";
  ctx.product_name = "Voxmerin";
  ctx.version = "2026.1002.416";
  ctx.package_name = "voxmerin-desktop";
  ctx.description = "Голосовой распознаватель речи";
  WindowConfig main;
  main.label = "main";
  main.title = "Voxmerin";
  main.url = "/";
  main.width = 1085;
  main.height = 700;
  main.min_width = 640;
  main.min_height = 480;
  main.decorations = false;
  // Overrides the default of true: the window starts hidden and needs a show request to appear.
  main.visible = false;
  ctx.windows.push_back(main);
  ctx.content_security_policy = desktop_content_security_policy();
  ctx.capabilities = desktop_capabilities();
  // Only the address is stored, so the table must outlive the context and its copies.
  ctx.assets = &assets;
  std::error_code ec;
  // The link gives the real executable path whatever the working directory is. If it can't be
  // read, the icon list is left as it was and start-up goes on.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) ctx.window_icons = program_icon_files(program.parent_path());
  return ctx;
}

}  // namespace voxmerin
