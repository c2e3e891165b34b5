// The program's windows show only its own pages: a page script that sends its
// window to an empty document (about:blank, about:srcdoc) leaves the window
// where it was, as it does for other addresses.

#include <gtest/gtest.h>

#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/eventually.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

TEST(PageNavigation, APageCannotSendItsWindowToAnEmptyDocument) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  DesktopProcess app(sandbox, {"--hidden"});
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  const std::string on_our_page =
      "return [location.href.startsWith('voxmerin://localhost/'), window.__stays === 7, document.readyState]";
  const json::Value stayed = *json::parse(R"([true,true,"complete"])");
  for (const char* window : {"main", "widget"}) {
    // (A view starts on an empty document of its own until its page commits.)
    ASSERT_TRUE(eventually(
        [&] {
          return app.evaluate(window, "return location.href.startsWith('voxmerin://') && document.readyState") ==
                 json::Value("complete");
        },
        60s))
        << window;
    for (const char* target : {"about:blank", "about:srcdoc", "about:blank#top"}) {
      SCOPED_TRACE(std::string(window) + " → " + target);
      ASSERT_EQ(app.evaluate(window, "window.__stays = 7; location.href = " + json_text(target) + "; return true"),
                json::Value(true));
      // Nothing to wait for when the navigation is refused: the page is
      // watched for a while, long enough for an empty document to load.
      const auto end = std::chrono::steady_clock::now() + 1500ms;
      while (std::chrono::steady_clock::now() < end) {
        const json::Value now = app.evaluate(window, on_our_page);
        ASSERT_EQ(now, stayed) << json::to_compact(now).value_or("?");
        std::this_thread::sleep_for(50ms);
      }
    }
  }
}

}  // namespace
}  // namespace voxmerin::testing
