#pragma once

// The application context handed to the shell: identity, declared windows,
// security policy, capability sets and the embedded front end. Built once at
// start-up; nothing in it changes afterwards.

#include <voxmerin/platform/autostart.hpp>
#include <voxmerin/shell/assets.hpp>
#include <voxmerin/shell/capabilities.hpp>
#include <voxmerin/shell/window.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace voxmerin {

struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::string package_name;
  std::string description;
  std::vector<WindowConfig> windows;    // created at start-up
  std::string content_security_policy;  // base policy, completed per HTML page
  std::vector<std::string> global_script_hashes;
  Capabilities capabilities;
  const EmbeddedAssetTable* assets = nullptr;
  // PNG files of the window icon, in any sizes; every window shows it (a file
  // that cannot be read is left out).
  std::vector<std::filesystem::path> window_icons;
};

// The scheme and origin the front end is served from.
inline constexpr const char* kAssetScheme = "voxmerin";
inline constexpr const char* kAssetOrigin = "voxmerin://localhost";

// Whether a web view may show `uri`: the program's own pages
// (voxmerin://localhost/…), nothing else. The pages have no frames, so no
// empty document (about:blank, about:srcdoc) is let in either: a page that
// sends its window there would leave it blank.
bool is_allowed_navigation(std::string_view uri);

// The window icon files installed beside the program: `folder`/icons/ with
// 32x32.png, 128x128.png and 128x128@2x.png, those that exist.
std::vector<std::filesystem::path> program_icon_files(const std::filesystem::path& folder);

// The base security policy of the program's pages. `analytics_hosts` are
// added to script-src, child-src and frame-src only when given (the counter is
// off unless the build turns it on).
std::string desktop_content_security_policy(const std::vector<std::string>& analytics_hosts = {});

// The capability sets of the program's windows.
Capabilities desktop_capabilities();

// The program's autostart entry: starts `program` quietly ("--hidden").
platform::AutostartEntry desktop_autostart_entry(const std::filesystem::path& program);

// The program's context around the given front-end table, with the icon files
// found beside the running program.
AppContext desktop_app_context(const EmbeddedAssetTable& assets);

}  // namespace voxmerin
