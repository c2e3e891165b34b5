#include "shell_fixture.hpp"

#include <string>

extern const voxmerin::EmbeddedAssetTable voxmerin_frontend_asset_table;

namespace voxmerin::testing {
namespace {

class FrontendInShell : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXMERIN_NEED_ENV("DISPLAY");
    AppContext context = desktop_app_context(voxmerin_frontend_asset_table);
    context.windows.clear();
    auto created = Shell::create(context);
    ASSERT_TRUE(created) << created.error();
    shell = std::move(created.value());
  }

  void TearDown() override { shell.reset(); }

  // Opens `path` in a window of `label` and waits until `ready` (a script
  // expression) holds in the page; answers the last value it read.
  std::string open_until(const std::string& label, const std::string& path, const std::string& ready) {
    WindowConfig config;
    config.label = label;
    config.url = path;
    config.visible = false;
    config.width = 800;
    config.height = 500;
    EXPECT_TRUE(shell->create_window(config));
    std::string last;
    pump_until([&] {
      last = run_in_page(shell->web_view(label), "return " + ready, std::chrono::seconds(2)).value_or("timeout");
      return last == "true";
    }, std::chrono::seconds(20));
    return last;
  }

  std::string page(const std::string& label, const std::string& body) {
    return run_in_page(shell->web_view(label), body).value_or("timeout");
  }

  std::unique_ptr<Shell> shell;
};

TEST_F(FrontendInShell, AnUnknownAddressShowsTheErrorPageAtAnyDepth) {
  int n = 0;
  for (const std::string path : {"/no-such-section", "/no/such/page", "/widget/no/such/page"}) {
    const std::string label = "main-" + std::to_string(++n);
    EXPECT_EQ(open_until(label, path, "!!document.querySelector('[data-testid=error-page] [role=alert]')"), "true")
        << path << " shows no error page";
    EXPECT_EQ(page(label, "return [document.title, document.querySelector('[role=alert]').dataset.errorCode, "
                          "getComputedStyle(document.querySelector('[data-testid=error-page]')).display]"),
              R"(["Voxmerin — ошибка","route_not_found","grid"])")
        << path;
  }
}

TEST_F(FrontendInShell, TheSmallWindowsPagesLoadAtTheirAddressesWithOrWithoutASlash) {
  int n = 0;
  for (const auto& [path, element] : {std::pair<std::string, std::string>{"widget", "widget"},
                                      {"/widget/", "widget"},
                                      {"notification", "notification-page"},
                                      {"/notification/", "notification-page"}}) {
    const std::string label = "window-" + std::to_string(++n);
    // Rendered by the page's script and laid out by its style sheet.
    EXPECT_EQ(open_until(label, path,
                         "getComputedStyle(document.querySelector('[data-testid=" + element +
                             "]') || document.body).position === 'fixed'"),
              "true")
        << path;
  }
}

}  // namespace
}  // namespace voxmerin::testing
