/*
 * Checks, without opening a window, the rules that decide what a page may load, what it may call
 * and where it may go. Most tests pass literal inputs to plain functions and compare the results;
 * the asset and page-hash tests read a small embedded table that is linked in separately. That
 * table is never modified, and the tests share no other state, so their order does not matter. The
 * autostart test is the one that writes to disk, inside a temporary folder.
 */
#include <voxmerin/shell/app_context.hpp>
#include <voxmerin/shell/assets.hpp>

#include <voxmerin/testing/temp_folder.hpp>
#include "voxmerin/testing/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern const voxmerin::EmbeddedAssetTable voxmerin_shell_test_asset_table;

namespace voxmerin {
namespace {

// Returns a reference, not a copy, because the AppContext test compares this table's address with
// the pointer the context stores.
const EmbeddedAssetTable& table() { return voxmerin_shell_test_asset_table; }

// Escapes are decoded before the lookup, so "/%5Fapp/version%2Ejson" finds "/_app/version.json". A
// page name works without its extension: "/widget/" loses the slash and gains ".html". A path that
// matches nothing yields the index page rather than an error, even for a missing script.
TEST(AssetLookup, RequestPathsResolveByTheFallbackRule) {
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"widget", "/widget.html"},
      {"/widget", "/widget.html"},
      {"/widget/", "/widget.html"},
      {"/widget.html", "/widget.html"},
      {"/_app/version.json", "/_app/version.json"},
      {"/_app/immutable/entry/missing-abc123.js", "/index.html"},
      {"/no/such/page", "/index.html"},
      {"/%5Fapp/version%2Ejson", "/_app/version.json"},
      {"/_app/immutable/entry/page.css", "/_app/immutable/entry/page.css"},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset* asset = resolve_asset(table(), c.request);
    // Stops the test here on null, since the next check dereferences the pointer.
    ASSERT_NE(asset, nullptr) << c.request;
    EXPECT_EQ(asset->path, c.served) << c.request;
  }
}

TEST(AssetLookup, OnlyOneTrailingSlashIsDropped) {
  // "/widget//" keeps one slash: "/widget/" is no key, nor "/widget/.html" or
  // "/widget//index.html", so the page falls back to the index.
  EXPECT_EQ(resolve_asset(table(), "/widget//")->path, "/index.html");
}

// The index fallback is itself a table entry, so with no entries the result is null and a caller
// has to be ready for that.
TEST(AssetLookup, EmptyTableFindsNothing) {
  EmbeddedAssetTable empty{};
  EXPECT_EQ(resolve_asset(empty, "/"), nullptr);
}

TEST(AssetLookup, FilesDecompressToTheirContent) {
  const EmbeddedAsset* version = table().find("/_app/version.json");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(decompress_asset(*version).value(), R"({"version":"1790956920355"})");
  EXPECT_LT(version->size, 100u);

  // Works on a copy so that the shared table stays intact. Data and size must change together, and
  // junk has to outlive the decompress call because the copy merely points at it. Corrupt input is
  // reported as a result without a value.
  EmbeddedAsset damaged = *version;
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
  damaged.data = junk;
  damaged.size = sizeof junk;
  EXPECT_FALSE(decompress_asset(damaged).has_value());
}

TEST(AssetLookup, PercentDecodingKeepsMalformedEscapes) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  // "zz" is not hexadecimal and "%4" is cut short, so both stay as written instead of being
  // dropped or failing the whole path.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%41%42"), "AB");
}

TEST(AssetLookup, TypesFollowTheExtension) {
  EXPECT_EQ(mime_type_for_path("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for_path("/_app/immutable/entry/start.js"), "text/javascript");
  EXPECT_EQ(mime_type_for_path("/x.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for_path("/backgrounds/widget-bg-resized-v2.png"), "image/png");
  EXPECT_EQ(mime_type_for_path("/noextension"), "application/octet-stream");
}

TEST(PageHashes, EachHtmlPageCarriesTheHashOfItsInlineScript) {
  // SHA-256 of `document.body.dataset.started = "1";`, base64.
  const auto index = table().hashes_for("/index.html");
  ASSERT_EQ(index.size(), 1u);
  // The single quotes belong to the stored value, which lets it go into a policy unchanged. The
  // hash covers the script's exact text, so even a whitespace edit in the test page requires a new
  // value here.
  EXPECT_EQ(index[0], "'sha256-vL4TP3arIoas8HpFKE9Xa0e0iphHmNAIIpwSsUxAWeI='");
  EXPECT_EQ(table().hashes_for("/widget.html"), index);
  EXPECT_TRUE(table().hashes_for("/_app/version.json").empty());
}

TEST(SecurityPolicy, PagePolicyAddsHashesAndNonces) {
  // Both hash lists extend script-src alone, while the nonce goes to script-src and style-src;
  // default-src stays as it was.
  const std::string policy = policy_for_page("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'",
                                             {"'sha256-A'"}, {"'sha256-G'"}, "N0NCE");
  EXPECT_EQ(policy,
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-G' 'nonce-N0NCE'; "
            "style-src 'self' 'unsafe-inline' 'nonce-N0NCE'");
  // A directive of its own replaces default-src for that kind of load, so the added ones must name
  // 'self' again or the page's own files would be blocked.
  EXPECT_EQ(policy_for_page("default-src 'self'", {}, {}, "n"),
            "default-src 'self'; script-src 'self' 'nonce-n'; style-src 'self' 'nonce-n'");
}

TEST(SecurityPolicy, NoncesAreFreshAndTheProgramPolicyLoadsNoRemoteScript) {
  EXPECT_NE(make_policy_nonce(), make_policy_nonce());
  EXPECT_EQ(make_policy_nonce().size(), 24u);
  const std::string base = desktop_content_security_policy();
  // The semicolon in the searched text matters: it shows that the directive ends right after
  // 'self', with no further source.
  EXPECT_NE(base.find("script-src 'self';"), std::string::npos) << base;
  EXPECT_EQ(base.find("127.0.0.1:1420"), std::string::npos);
  const std::string with_counter = desktop_content_security_policy({"https://counter.example"});
  EXPECT_NE(with_counter.find("script-src 'self' https://counter.example;"), std::string::npos);
}

TEST(Capabilities, WindowsGetOnlyTheirOwnOperationsAndCommands) {
  const Capabilities caps = desktop_capabilities();
  EXPECT_TRUE(caps.allows_operation("main", shell_op::window_start_dragging));
  EXPECT_TRUE(caps.allows_operation("main", shell_op::dialog_open));
  // Permissions go by exact window label, so each retry, opaque and recovery variant needs its own
  // grant.
  for (const char* small :
       {"widget", "widget-retry", "widget-opaque", "notification", "notification-recovery", "notification-opaque"}) {
    EXPECT_FALSE(caps.allows_operation(small, shell_op::window_start_dragging)) << small;
    EXPECT_FALSE(caps.allows_operation(small, shell_op::dialog_message)) << small;
    EXPECT_TRUE(caps.allows_operation(small, shell_op::event_listen)) << small;
    EXPECT_TRUE(caps.allows_command(small, "request_error_details")) << small;
    EXPECT_TRUE(caps.allows_command(small, "desktop_get_monitoring_id")) << small;
    EXPECT_FALSE(caps.allows_command(small, "desktop_test_command")) << small;
  }
  EXPECT_TRUE(caps.allows_command("widget", "register_widget_audio_level_channel"));
  EXPECT_FALSE(caps.allows_command("widget", "notification_ready"));
  EXPECT_TRUE(caps.allows_command("notification-opaque", "notification_resize"));
  EXPECT_TRUE(caps.allows_command("main", "desktop_test_command"));
  EXPECT_TRUE(caps.allows_command("main", "desktop_get_Home"));  // unknown names reach the dispatcher
  // A label without a capability set gets nothing, not even event listening.
  EXPECT_FALSE(caps.allows_command("stranger", "desktop_get_home"));
  EXPECT_FALSE(caps.allows_operation("stranger", shell_op::event_listen));
}

TEST(Navigation, ViewsMayShowOnlyOurOwnPages) {
  struct Case {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"voxmerin://localhost/", true},
      {"voxmerin://localhost", true},
      {"voxmerin://localhost/widget?widget_status=listening#x", true},
      {"voxmerin://localhost?x", true},
      {"VOXMERIN://LocalHost/notification", true},
      {"voxmerin://localhost.evil.example/", false},
      {"voxmerin://localhost:8080/", false},
      {"voxmerin://localhost@evil.example/", false},
      {"voxmerin://user@localhost/", false},
      {"voxmerin://other/", false},
      {"voxmerin:localhost/", false},
      {"https://localhost/", false},
      {"https://evil.example/voxmerin://localhost/", false},
      {"blob:voxmerin://localhost/0b8e", false},
      {"data:text/html,<p>x</p>", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"about:srcdoc", false},
      {"about:blank#x", false},
      {"ABOUT:BLANK", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_navigation(c.uri), c.allowed) << c.uri;
}

TEST(AppContext, DeclaresTheHiddenUndecoratedMainWindow) {
  const AppContext ctx = desktop_app_context(table());
  EXPECT_EQ(ctx.identifier, "ru.voxmerin.desktop");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowConfig& main = ctx.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "/");
  EXPECT_EQ(main.width, 1085);
  EXPECT_EQ(main.height, 700);
  EXPECT_EQ(main.min_width, 640);
  EXPECT_EQ(main.min_height, 480);
  EXPECT_FALSE(main.decorations);
  EXPECT_FALSE(main.visible);
  EXPECT_EQ(ctx.assets, &table());
}

TEST(AppContext, AutostartStartsTheProgramQuietly) {
  testing::TempFolder folder("voxmerin-context-autostart");
  const auto config = folder.path();
  // The configuration folder is passed in, which keeps the test out of the user's real autostart
  // entries.
  auto autostart = platform::make_linux_autostart(desktop_autostart_entry("/opt/Voxmerin/Voxmerin"), config);
  ASSERT_TRUE(autostart->enable());
  // The doubled ending is correct: the identifier "ru.voxmerin.desktop" is followed by the
  // ".desktop" file extension.
  const std::string text = testing::read_file(config / "autostart" / "ru.voxmerin.desktop.desktop");
  // The newlines on both sides pin the whole line, so an extra argument or a changed path fails
  // too.
  EXPECT_NE(text.find("\nExec=/opt/Voxmerin/Voxmerin --hidden\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace voxmerin
