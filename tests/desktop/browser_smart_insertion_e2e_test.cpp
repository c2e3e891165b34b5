// Smart insertion into a Chromium-based browser: Debian's `chromium` on the
// harness's X display, with a throwaway profile, started after the program
// and without any accessibility flag or variable. A page holds «слово.»
// before the caret in a <textarea>, or in a contenteditable element; each
// dictation of «да нет» must come out as «слово. Да нет. », as the
// formatter makes it with that context (without it: «слово.Да нет. »).
//
// The page shows what its field holds in its title (the UTF-8 bytes in
// hex, after "v:"), and F2 puts «слово.» back with the caret after it.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "dictation_rig.hpp"
#include "voxmerin/testing/harness.hpp"
// Last: Xlib's macros (None, Bool, Status) would clash with the above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "x11_windows.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

std::string page(bool textarea) {
  const std::string field = textarea ? "<textarea id=\"field\" rows=\"4\" cols=\"40\"></textarea>"
                                     : "<div id=\"field\" contenteditable=\"true\" style=\"min-height:4em\"></div>";
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>v:</title></head><body>" + field + R"(
<script>
const field = document.getElementById('field');
const textarea = field.tagName === 'TEXTAREA';
const hex = (s) => Array.from(new TextEncoder().encode(s), (b) => b.toString(16).padStart(2, '0')).join('');
// A contenteditable element keeps the spaces of a paste as no-break spaces.
const value = () => (textarea ? field.value : field.textContent).replace(/\u00a0/g, ' ');
const show = () => { document.title = 'v:' + hex(value()); };
function reset() {
  if (textarea) {
    field.value = 'слово.';
    field.focus();
    field.setSelectionRange(field.value.length, field.value.length);
  } else {
    field.textContent = 'слово.';
    field.focus();
    const range = document.createRange();
    range.setStart(field.firstChild, field.firstChild.length);
    range.collapse(true);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }
  show();
}
field.addEventListener('input', show);
document.addEventListener('keydown', (event) => {
  if (event.key === 'F2') { event.preventDefault(); reset(); }
});
reset();
</script></body></html>)";
}

// The session's accessibility switch (org.a11y.Status.IsEnabled of the
// accessibility bus launcher): set when `value` is given; what it is then.
std::optional<bool> session_accessibility(std::optional<bool> value = std::nullopt) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  auto call = [&](const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", method,
                                       args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  };
  if (value) {
    if (GVariant* set =
            call("Set", g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(*value)))) {
      g_variant_unref(set);
    }
  }
  std::optional<bool> enabled;
  if (GVariant* reply = call("Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"))) {
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) enabled = g_variant_get_boolean(inner);
    g_variant_unref(inner);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return enabled;
}

// The browser and its window; stopped with the object.
class Browser {
 public:
  explicit Browser(const std::filesystem::path& folder) : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no X display");
    profile_ = folder / "chromium-profile";
    std::filesystem::create_directories(profile_);
  }
  ~Browser() {
    if (browser_) {
      (void)browser_->terminate();
      if (auto went = browser_->wait_until(std::chrono::steady_clock::now() + 10s); !went || !*went) {
        (void)browser_->kill_until(std::chrono::steady_clock::now() + 5s);
      }
    }
    XCloseDisplay(display_);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Starts it on `page_file` and gives its window the focus; "" or what failed.
  std::string start(const std::filesystem::path& page_file) {
    SpawnOptions options;
    options.program = kChromium;
    options.args = {"--user-data-dir=" + profile_.string(), "--no-first-run", "--no-default-browser-check",
                    "--password-store=basic", "--app=file://" + page_file.string()};
    // Chromium refuses to run as root with its sandbox on.
    if (::geteuid() == 0) options.args.insert(options.args.begin(), "--no-sandbox");
    options.stdin_mode = StdioMode::null;
    options.stdout_mode = StdioMode::null;
    options.stderr_mode = StdioMode::null;
    auto spawned = ChildProcess::spawn(options);
    if (!spawned) return "chromium did not start: " + spawned.error();
    browser_.emplace(std::move(*spawned));
    if (!within(60s, [&] {
          const auto windows = viewable_windows_of(display_, browser_->pid());
          for (Window w : windows) {
            if (title_of(w).rfind("v:", 0) == 0) window_ = w;
          }
          return window_ != 0;
        })) {
      return "no window of chromium shows the page";
    }
    return "";
  }

  // Puts «слово.» back in the field, the caret after it, with the focus.
  bool reset() {
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    const KeyCode f2 = XKeysymToKeycode(display_, XK_F2);
    XTestFakeKeyEvent(display_, f2, True, CurrentTime);
    XTestFakeKeyEvent(display_, f2, False, CurrentTime);
    XSync(display_, False);
    return within(20s, [&] { return field() == "слово."; });
  }

  // What the field holds, as the page's title shows it; "?" when the title
  // is not the page's.
  std::string field() {
    const std::string title = title_of(window_);
    if (title.rfind("v:", 0) != 0) return "?";
    std::string text;
    for (std::size_t i = 2; i + 1 < title.size(); i += 2) {
      text += static_cast<char>(std::stoi(title.substr(i, 2), nullptr, 16));
    }
    return text;
  }

 private:
  std::string title_of(Window window) {
    const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display_, window, name, 0, 4096, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      title.assign(reinterpret_cast<const char*>(data), items);
    }
    if (data) XFree(data);
    return title;
  }

  Display* display_;
  std::filesystem::path profile_;
  std::optional<ChildProcess> browser_;
  Window window_ = 0;
};

void dictate_into_chromium(bool textarea) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "no chromium";
  // As on a desktop where no assistive technology ran yet: the program
  // switches the session's accessibility on as it starts.
  ASSERT_EQ(session_accessibility(false), false);
  DictationRig rig;
  ASSERT_TRUE(rig.ready()) << rig.error;
  ASSERT_EQ(session_accessibility(), true);
  const auto page_file = rig.sandbox.root() / "page.html";
  std::ofstream(page_file) << page(textarea);
  Browser browser(rig.sandbox.root());
  const std::string started = browser.start(page_file);
  ASSERT_EQ(started, "");

  int with_context = 0;
  for (int round = 0; round < 5; ++round) {
    // Past the grace in which the listener takes XTest keys after the
    // program's own paste for its own.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(browser.reset()) << "round " << round << ": the page holds «" << browser.field() << "»";
    auto job = rig.dictate({kToneDa, kToneNet}).completed;
    ASSERT_TRUE(job) << "round " << round << ": no finished job";
    EXPECT_EQ(log_field(*job, "outcome"), "success") << compact_json(*job);
    std::string text;
    if (within(20s, [&] { return (text = browser.field()) == "слово. Да нет. "; })) {
      ++with_context;
    } else {
      ADD_FAILURE() << "round " << round << ": «" << text << "»";
    }
  }
  std::fprintf(stderr, "%s: the context used in %d of 5\n", textarea ? "textarea" : "contenteditable", with_context);
  const auto fallbacks = rig.app->records_of("text_context_fallback");
  EXPECT_TRUE(fallbacks.empty()) << fallbacks.size() << " reads, the first: " << compact_json(fallbacks.front());
  if (::testing::Test::HasFailure()) {
    for (const auto& record : rig.app->log_records()) std::fprintf(stderr, "%s\n", compact_json(record).c_str());
  }
}

TEST(BrowserSmartInsertion, TheTextBeforeTheCaretOfATextareaIsUsed) { dictate_into_chromium(true); }
TEST(BrowserSmartInsertion, TheTextBeforeTheCaretOfAContentEditableElementIsUsed) { dictate_into_chromium(false); }

}  // namespace
}  // namespace voxmerin::testing
