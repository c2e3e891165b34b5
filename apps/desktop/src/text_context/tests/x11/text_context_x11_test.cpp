// The caret context read for real: a GTK window in a child process (with
// accessibility on) holds the focus on the harness's X server, and the
// provider keeps the helper program, which asks the accessibility bus.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/line_child.hpp"
#include "voxmerin/testing/temp_folder.hpp"
#include "voxmerin/text_context/helper_text_context_provider.hpp"
#include "voxmerin/text_context/text_context_helper.hpp"
#include "voxmerin/text_insertion/text_formatter.hpp"
#include "../text_context_printers.hpp"
#include "../text_window_client.hpp"
// Last: Xlib's macros (None, Bool, Status) would clash with the above.
#include <X11/Xlib.h>

namespace voxmerin::text_context {
namespace {

using namespace std::chrono_literals;
using text_window::helper_command;

const TextContextIssue kUnavailable{TextContextIssueKind::Unavailable, "text_context_unavailable"};

class TextContextX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXMERIN_NEED_ENV("DISPLAY");
    VOXMERIN_NEED_ENV("DBUS_SESSION_BUS_ADDRESS");
    ignore_sigpipe();
    ASSERT_TRUE(text_window::start_text_window(window)) << "the test window did not come up";
    // Its text is seen before a test looks for less.
    ASSERT_EQ(window.command("view 3 3 abcdef"), "ok");
    ASSERT_TRUE(text_window::wait_until_read(*provider, {"abc", "def"}))
        << "the window never showed on the accessibility bus";
  }

  voxmerin::testing::LineChild window;
  std::unique_ptr<HelperTextContextProvider> provider = text_window::relaxed_provider(helper_command());
};

TEST_F(TextContextX11, ReadsAroundTheCaretOfTheFocusedText) {
  struct Case {
    const char* command;
    TextContext expected;
  };
  const std::vector<Case> cases = {
      {"view 6 6 Привет мир", {"вет", " ми"}},
      {"view 0 0 Привет мир", {"", "При"}},
      {"view 10 10 Привет мир", {"мир", ""}},
      {"view 2 8 Привет мир", {"Пр", "ир"}},  // a selection: around it
      {"view 8 2 Привет мир", {"Пр", "ир"}},  // made backwards
      {"view 0 0 ", {"", ""}},
      {"entry 2 abcdef", {"ab", "cde"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(window.command(c.command), "ok") << c.command;
    const TextContextRead read = provider->read_text_context();
    EXPECT_EQ(read.context, c.expected) << c.command;
    EXPECT_FALSE(read.issue) << c.command << ": " << (read.issue ? read.issue->event : "");
  }
}

TEST_F(TextContextX11, APasswordFieldYieldsNoText) {
  ASSERT_EQ(window.command("password секрет"), "ok");
  const TextContextRead read = provider->read_text_context();
  EXPECT_FALSE(read.context);
  EXPECT_EQ(read.issue, kUnavailable);
}

TEST_F(TextContextX11, NoFocusedTextYieldsUnavailable) {
  ASSERT_EQ(window.command("button"), "ok");
  TextContextRead read = provider->read_text_context();
  EXPECT_FALSE(read.context);
  EXPECT_EQ(read.issue, kUnavailable);

  window.stop();
  read = provider->read_text_context();
  EXPECT_FALSE(read.context);
  EXPECT_EQ(read.issue, kUnavailable);
}

// The keyboard grabbed by this process, as a global hotkey's grab does
// while one of its keys is down: the focused window is told it lost the
// focus for as long as the grab lasts.
class KeyboardGrab {
 public:
  KeyboardGrab() : display_(XOpenDisplay(nullptr)) {
    grabbed_ = display_ && XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync,
                                         CurrentTime) == GrabSuccess;
    if (display_) XSync(display_, False);
  }
  ~KeyboardGrab() {
    if (!display_) return;
    XUngrabKeyboard(display_, CurrentTime);
    XCloseDisplay(display_);
  }
  KeyboardGrab(const KeyboardGrab&) = delete;
  KeyboardGrab& operator=(const KeyboardGrab&) = delete;
  bool grabbed() const { return grabbed_; }

 private:
  Display* display_;
  bool grabbed_ = false;
};

TEST_F(TextContextX11, TheTextThatHadTheFocusIsReadWhileAGrabOfTheKeyboardLasts) {
  struct Case {
    std::vector<std::string> commands;  // the last one's object has the focus at the grab
    std::optional<TextContext> expected;
  };
  const std::vector<Case> cases = {
      {{"view 6 6 Привет мир"}, TextContext{"вет", " ми"}},
      // The focus moved after the last read: the object it went to is read.
      {{"view 1 1 abcdef", "entry 2 uvwxyz"}, TextContext{"uv", "wxy"}},
      {{"entry 2 uvwxyz", "view 8 2 Привет мир"}, TextContext{"Пр", "ир"}},
      // Not a text, or a password: nothing, as without a grab.
      {{"view 1 1 abcdef", "button"}, std::nullopt},
      {{"view 1 1 abcdef", "password секрет"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string name = c.commands.back();
    ASSERT_EQ(window.command("view 0 0 "), "ok");
    (void)provider->read_text_context();  // the reader saw the window before the commands
    for (const auto& command : c.commands) ASSERT_EQ(window.command(command), "ok") << command;
    KeyboardGrab grab;
    ASSERT_TRUE(grab.grabbed()) << name;
    ASSERT_TRUE(voxmerin::testing::eventually([&] { return window.command("active") == "active no"; }))
        << name << ": the grab did not take the focus from the window";
    const TextContextRead read = provider->read_text_context();
    EXPECT_EQ(read.context, c.expected) << name;
    EXPECT_EQ(read.issue, c.expected ? std::nullopt : std::optional<TextContextIssue>(kUnavailable)) << name;
  }
}

TEST_F(TextContextX11, AHungApplicationIsLeftAtTheTimeoutAndTheNextReadIsServed) {
  HelperTextContextProvider in_time(helper_command());  // the program's 300 ms
  ASSERT_TRUE(in_time.start());
  ASSERT_EQ(window.command("hang"), "ok");
  expect_read_times_out(in_time);
  window.stop(0ms);  // it answers nothing any more: no use waiting for it
  // The helper started anew at the time-out serves the next reads (the
  // first may still find it starting on a loaded machine).
  EXPECT_TRUE(voxmerin::testing::eventually([&] { return in_time.read_text_context().issue == kUnavailable; }));
}

TEST_F(TextContextX11, AWindowOpenedAfterTheHelperStartedIsReadToo) {
  voxmerin::testing::LineChild later;
  ASSERT_TRUE(text_window::start_text_window(later)) << "the second window did not come up";
  ASSERT_EQ(later.command("entry 2 uvwxyz"), "ok");
  EXPECT_TRUE(text_window::wait_until_read(*provider, {"uv", "wxy"}));
  // And back to the first one.
  ASSERT_EQ(window.command("view 1 1 abcdef"), "ok");
  EXPECT_EQ(provider->read_text_context().context, (TextContext{"a", "bcd"}));
}

TEST_F(TextContextX11, AWindowThatNamesAnotherProcessIsFoundToo) {
  // A sandboxed application's window names its process id inside the
  // sandbox, which the accessibility bus does not know.
  ASSERT_EQ(window.command("foreign-pid"), "ok");
  ASSERT_EQ(window.command("view 6 6 Привет мир"), "ok");
  EXPECT_EQ(provider->read_text_context().context, (TextContext{"вет", " ми"}));
}

TEST_F(TextContextX11, WalkingTheTreeFindsTheFocusedTextToo) {
  // Applications without the collection interface are searched by walking
  // their window's tree: the GTK window stands in for one here (read in this
  // process, as the helper would).
  auto desktop = platform::connect_atspi_desktop({.use_collection = false});
  ASSERT_TRUE(desktop) << desktop.error();
  ASSERT_EQ(window.command("view 6 6 Привет мир"), "ok");
  EXPECT_EQ(read_text_context_atspi(**desktop), (TextContext{"вет", " ми"}));
  ASSERT_EQ(window.command("entry 2 abcdef"), "ok");
  EXPECT_EQ(read_text_context_atspi(**desktop), (TextContext{"ab", "cde"}));
  ASSERT_EQ(window.command("password секрет"), "ok");
  EXPECT_FALSE(read_text_context_atspi(**desktop));
}

TEST_F(TextContextX11, TheFormatterAdaptsTheTextToTheRealContext) {
  auto shared = text_window::relaxed_shared_provider(helper_command());
  const TextFormattingOptions options;  // smart insertion and the other defaults
  struct Case {
    const char* command;
    const char* dictated;
    const char* inserted;
  };
  const std::vector<Case> cases = {
      // mid-sentence after a comma: lower case, a space before, no period
      // before the lower-case word that follows, no space before its space
      {"view 7 7 Привет, как дела", "Мир.", " мир"},
      // start of an empty field: capital, period, the trailing space
      {"view 0 0 ", "привет мир", "Привет мир. "},
      // start of a field with a word after the caret: no period, a space
      {"view 0 0 мир", "привет", "Привет "},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(window.command(c.command), "ok") << c.command;
    const TextForInsertion formatted = format_text_for_insertion(*shared, c.dictated, options);
    EXPECT_EQ(formatted.text, c.inserted) << c.command;
    EXPECT_FALSE(formatted.contextIssue) << c.command;
  }
}

TEST(SessionAccessibility, IsSwitchedOnWhenOffAndLeftAsItIsWhenOn) {
  VOXMERIN_NEED_ENV("DBUS_SESSION_BUS_ADDRESS");
  SpawnOptions off;
  off.program = "dbus-send";
  off.args = {"--session",
              "--print-reply",
              "--dest=org.a11y.Bus",
              "/org/a11y/bus",
              "org.freedesktop.DBus.Properties.Set",
              "string:org.a11y.Status",
              "string:IsEnabled",
              "variant:boolean:false"};
  off.stdout_mode = StdioMode::null;
  auto sent = ChildProcess::spawn(off);
  ASSERT_TRUE(sent) << sent.error();
  auto status = sent->wait();
  ASSERT_TRUE(status && status->success());

  auto first = platform::enable_session_accessibility(5s);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, platform::SessionAccessibility::enabled_now);
  auto second = platform::enable_session_accessibility(5s);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, platform::SessionAccessibility::was_enabled);
}

// The processes `parent` started that have not ended, whose name begins
// with `name` (as /proc shows it).
std::vector<pid_t> live_children(pid_t parent, std::string_view name = "") {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid;
    if (!(stat >> pid >> comm >> state >> ppid)) continue;
    if (ppid == std::to_string(parent) && state != "Z" && comm.substr(1).rfind(name, 0) == 0) {
      found.push_back(static_cast<pid_t>(std::stol(pid)));
    }
  }
  return found;
}

// An accessibility bus of the test's own (a bus daemon with the
// accessibility configuration; it starts the registry when asked), which the
// test can take away.
class OwnAccessibilityBus {
 public:
  explicit OwnAccessibilityBus(std::filesystem::path socket) : socket_(std::move(socket)) {}

  std::string address() const { return "unix:path=" + socket_.string(); }

  // Starts the daemon and waits until it listens.
  bool start() {
    std::filesystem::remove(socket_);
    SpawnOptions options;
    options.program = "dbus-daemon";
    options.args = {"--config-file=/usr/share/defaults/at-spi2/accessibility.conf", "--nofork", "--nopidfile",
                    "--address=" + address(), "--print-address=1"};
    options.stdout_mode = StdioMode::pipe;
    options.stderr_mode = StdioMode::null;
    // The registry it starts finds it through this.
    options.env_overrides = {{"AT_SPI_BUS_ADDRESS", address()}};
    auto daemon = ChildProcess::spawn(options);
    if (!daemon) return false;
    daemon_.emplace(std::move(*daemon));
    pollfd ready{daemon_->stdout_pipe().get(), POLLIN, 0};
    return ::poll(&ready, 1, 10000) == 1;  // it prints its address once it listens
  }

  // Ends the daemon and the registry it started (which runs detached from
  // it, but with the daemon's address in its environment).
  void stop() {
    if (!daemon_) return;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream environ(entry.path() / "environ", std::ios::binary);
      const std::string names((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
      if (names.find(std::string("DBUS_STARTER_ADDRESS=") + address()) == std::string::npos) continue;
      if (const std::string pid = entry.path().filename().string();
          pid.find_first_not_of("0123456789") == std::string::npos) {
        ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
      }
    }
    (void)daemon_->kill_until(std::chrono::steady_clock::now() + 5s);
    daemon_.reset();
  }
  ~OwnAccessibilityBus() { stop(); }

 private:
  std::filesystem::path socket_;
  std::optional<ChildProcess> daemon_;
};

// The helper programs this process started that have not ended.
std::size_t running_helpers() { return live_children(::getpid(), "voxmerin-text").size(); }

TEST(TextContextX11Bus, AHelperThatLostItsBusGoesAndANewOneFindsTheNextBus) {
  VOXMERIN_NEED_ENV("DISPLAY");
  ignore_sigpipe();
  voxmerin::testing::TempFolder folder;
  OwnAccessibilityBus bus(folder / "a11y-bus");
  ASSERT_TRUE(bus.start());
  const std::vector<std::pair<std::string, std::optional<std::string>>> on_bus = {
      {"AT_SPI_BUS_ADDRESS", bus.address()}};
  voxmerin::testing::LineChild first;
  ASSERT_TRUE(text_window::start_text_window(first, on_bus));
  ASSERT_EQ(first.command("view 3 3 abcdef"), "ok");
  auto provider = text_window::relaxed_provider(TextContextHelperCommand{
      "/usr/bin/env",
      {"AT_SPI_BUS_ADDRESS=" + bus.address(), VOXMERIN_TEXT_CONTEXT_HELPER, std::string(kTextContextServeFlag)}});
  ASSERT_TRUE(text_window::wait_until_read(*provider, {"abc", "def"}));
  ASSERT_EQ(running_helpers(), 1u);

  bus.stop();
  EXPECT_TRUE(voxmerin::testing::eventually([] { return running_helpers() == 0; }))
      << "the helper stayed with a bus that is gone";

  // A bus again, at the same address, and a window on it.
  ASSERT_TRUE(bus.start());
  voxmerin::testing::LineChild second;
  ASSERT_TRUE(text_window::start_text_window(second, on_bus));
  ASSERT_EQ(second.command("view 3 3 ghijkl"), "ok");
  EXPECT_TRUE(text_window::wait_until_read(*provider, {"ghi", "jkl"}));
}

}  // namespace
}  // namespace voxmerin::text_context
