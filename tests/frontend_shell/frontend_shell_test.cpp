/*
 * Loads the frontend's embedded assets into the shell that ShellFixture provides and checks pages
 * by running script in them. Each address is opened under a label of its own, and page() uses the
 * same label to question that page further. Expected results are compared as JSON text.
 */
#include "shell_fixture.hpp"

#include <string>

extern const voxmerin::EmbeddedAssetTable voxmerin_frontend_asset_table;

namespace voxmerin::testing {
namespace {

class FrontendInShell : public ShellFixture {
 protected:
  const EmbeddedAssetTable& assets() const override { return voxmerin_frontend_asset_table; }
};

TEST_F(FrontendInShell, AnUnknownAddressShowsTheErrorPageAtAnyDepth) {
  int n = 0;
  // The last path lies below the real widget address, so matching its first segment alone must not
  // count as a known route.
  for (const std::string path : {"/no-such-section", "/no/such/page", "/widget/no/such/page"}) {
    const std::string label = "main-" + std::to_string(++n);
    EXPECT_EQ(open_until(label, path, "!!document.querySelector('[data-testid=error-page] [role=alert]')"), "true")
        << path << " shows no error page";
    // "grid" is a computed style, so it also shows that the style sheet was applied at this depth.
    EXPECT_EQ(page(label,
                   "return [document.title, document.querySelector('[role=alert]').dataset.errorCode, "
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
    // Until the element exists, the query below measures document.body instead, since
    // getComputedStyle(null) would throw.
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
