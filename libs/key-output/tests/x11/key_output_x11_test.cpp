// The key output against a real X server (the harness's Xvfb) and a GTK
// window in a child process that records what it receives.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/key_output/clipboard_routines.hpp"
#include "voxmerin/key_output/key_output.hpp"
#include "voxmerin/key_output/keyboard_output.hpp"
#include "voxmerin/platform/injected_input.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/x11_raw_keys.hpp"
#include "test_window_client.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace voxmerin {
namespace {

using namespace std::chrono_literals;
using testing::from_hex;
using testing::TestWindow;
using testing::to_hex;

std::size_t first_difference(std::string_view a, std::string_view b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

struct KeyOutputX11 : ::testing::Test {
  std::vector<KeyOutputError> reported;
  std::mutex reported_mutex;
  std::shared_ptr<KeyOutputHandle> handle;
  TestWindow window;
  Display* display = nullptr;

  void SetUp() override {
    if (testing::env_or_empty("DISPLAY").empty()) return;
    ignore_sigpipe();
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(window.start()) << "the test window did not come up";
    handle = new_key_output_handle(new_reporting_key_output(
        [this](KeyOutputError e) {
          std::lock_guard lock(reported_mutex);
          reported.push_back(std::move(e));
        },
        default_key_output_platform(nullptr)));
  }

  void TearDown() override {
    handle.reset();
    if (display) XCloseDisplay(display);
  }

  std::vector<KeySym> keymap() {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display, &min, &max);
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeySym> map(syms, syms + (max - min + 1) * per);
    XFree(syms);
    return map;
  }

  bool any_key_held() {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    for (char k : keys) {
      if (k) return true;
    }
    return false;
  }

  void own_previous(const std::string& text, const std::string& png) {
    ASSERT_EQ(window.command("own " + to_hex(text) + " " + to_hex(png)), "ok");
  }

  static std::string png_bytes() {
    // A PNG signature and header, then enough bytes to need an incremental transfer.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    for (unsigned i = 0; i < 400000; ++i) png += static_cast<char>(i * 7919u % 251u);
    return png;
  }
};

TEST_F(KeyOutputX11, TypedTextArrivesExactly) {
  VOXMERIN_NEED_ENV("DISPLAY");
  auto before = keymap();
  const std::string text = "Привет, мир\nДа 😀";
  ASSERT_TRUE(key_output_insert_text(*handle, text, {std::nullopt, InsertionStrategy::UnicodeOnly}));
  EXPECT_TRUE(window.eventually([&] { return window.text() == text; })) << window.text();
  EXPECT_FALSE(any_key_held());
  EXPECT_NE(keymap(), before);  // the spare codes still carry the characters for a while
  EXPECT_TRUE(window.eventually([&] { return keymap() == before; }));
}

// The receiver translates a key with the keymap in force when it takes the
// event off its queue: a receiver that blocks for a while must still get
// every character, also when the text needs more codes than are lent at once.
TEST_F(KeyOutputX11, TypedTextStaysExactWhileTheReceiverStalls) {
  VOXMERIN_NEED_ENV("DISPLAY");
  struct Case {
    const char* name;
    std::size_t codes;
    std::chrono::milliseconds restore_delay;
    bool drop_at_once;  // a short-lived key output, dropped right after its insertion
    int stall_at;       // characters; 0: the receiver is busy before the text arrives
  };
  const std::u16string alphabet = u"абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ";
  std::u16string cycled;
  while (cycled.size() < 400) cycled += alphabet;
  cycled.resize(400);
  const std::string text = utf16_to_utf8(cycled) + " — 1234567890 ÄÖÜ ßçø 😀";
  const std::size_t characters = cycled.size() + 23;
  const Case cases[] = {
      {"every code at once", 256, 1000ms, false, 30},
      {"a few codes, many chunks", 12, 1000ms, false, 30},
      {"codes given back while the receiver still lags", 256, 50ms, false, 0},
      {"key output dropped at once", 256, 1000ms, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = keymap();
    platform::X11InjectorOptions options;
    options.max_typing_codes = c.codes;
    options.keymap_restore_delay = c.restore_delay;
    auto platform = default_key_output_platform(nullptr);
    platform.injector = platform::make_x11_keyboard_injector(options);
    handle = new_key_output_handle(new_reporting_key_output([](KeyOutputError) {}, std::move(platform)));
    ASSERT_EQ(window.command("set "), "ok");
    ASSERT_EQ(window.command("stall " + std::to_string(c.stall_at) + " 400"), "ok");
    ASSERT_TRUE(key_output_insert_text(*handle, text, {std::nullopt, InsertionStrategy::UnicodeOnly}));
    if (c.drop_at_once) handle.reset();
    const std::string got = window.wait_for_characters(characters, 10s);
    EXPECT_TRUE(got == text) << "differs from byte " << first_difference(got, text) << ": " << got;
    EXPECT_TRUE(window.eventually([&] { return keymap() == before; }));
  }
}

// Multimedia keys lend their codes to typed text, but not one that another
// client has grabbed: the grab would take the typed key.
TEST_F(KeyOutputX11, TypingLeavesGrabbedKeysAlone) {
  VOXMERIN_NEED_ENV("DISPLAY");
  std::vector<KeyCode> grabbed;
  for (KeySym sym : {0x1008FF12ul /* XF86AudioMute */, 0x1008FF11ul /* XF86AudioLowerVolume */}) {
    const KeyCode code = XKeysymToKeycode(display, sym);
    if (code == 0) continue;
    XGrabKey(display, code, AnyModifier, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    grabbed.push_back(code);
  }
  XSync(display, False);
  ASSERT_FALSE(grabbed.empty()) << "the keymap has no multimedia keys to lend";
  auto before = keymap();
  // More distinct characters than there are spare codes on any common keymap.
  const std::string text = "абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ";
  ASSERT_TRUE(key_output_insert_text(*handle, text, {std::nullopt, InsertionStrategy::UnicodeOnly}));
  const std::string got = window.wait_for_characters(66, 10s);
  EXPECT_TRUE(got == text) << "differs from byte " << first_difference(got, text) << ": " << got;
  int stolen = 0;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == KeyPress) ++stolen;
  }
  EXPECT_EQ(stolen, 0) << "typed keys went to the grabbing client";
  for (KeyCode code : grabbed) XUngrabKey(display, code, AnyModifier, DefaultRootWindow(display));
  XSync(display, False);
  EXPECT_TRUE(window.eventually([&] { return keymap() == before; }));
}

TEST_F(KeyOutputX11, PasteArrivesAndThePreviousClipboardComesBackByteForByte) {
  VOXMERIN_NEED_ENV("DISPLAY");
  const std::string png = png_bytes();
  own_previous("старый текст", png);
  ASSERT_EQ(window.command("focus"), "ok");
  ASSERT_TRUE(key_output_insert_text(*handle, "«новый»", {300ms, InsertionStrategy::ClipboardOnly}));
  EXPECT_TRUE(window.eventually([&] { return window.text() == "«новый»"; })) << window.text();
  EXPECT_TRUE(window.eventually([&] { return window.clipboard("UTF8_STRING") == "старый текст"; }));
  EXPECT_EQ(window.clipboard("image/png"), png);
  EXPECT_EQ(window.clipboard("text/plain;charset=utf-8"), "старый текст");
  std::lock_guard lock(reported_mutex);
  EXPECT_TRUE(reported.empty()) << key_output_error_display(reported.front());
}

// The application asked to paste is busy when the paste arrives (its main
// loop blocks for 1.5 s, far beyond the 100 ms restore delay): it still gets
// the pasted text, short or so long that it goes in INCR chunks, and the
// previous clipboard (xclip's) comes back after it has taken it.
TEST_F(KeyOutputX11, BusyReceiverGetsThePasteAndThePreviousClipboardComesBackAfterwards) {
  VOXMERIN_NEED_ENV("DISPLAY");
  const std::string long_text = utf16_to_utf8(std::u16string(200'000, u'ж')) + " конец";  // 400 KB
  int round = 0;
  for (const std::string& text : {std::string("«вставка»"), long_text}) {
    SCOPED_TRACE(text.size());
    // Told apart from the clipboard the round before put back.
    const std::string previous = "прежний текст " + std::to_string(++round);
    SpawnOptions options;
    options.program = "xclip";
    options.args = {"-quiet", "-selection", "clipboard", "-in"};
    options.stdin_mode = StdioMode::pipe;
    options.stdout_mode = options.stderr_mode = StdioMode::null;
    auto xclip = ChildProcess::spawn(options);
    ASSERT_TRUE(xclip) << xclip.error();
    ASSERT_TRUE(write_all(xclip->stdin_pipe().get(), previous));
    xclip->stdin_pipe().reset();
    ASSERT_TRUE(window.eventually([&] { return window.clipboard("UTF8_STRING") == previous; }));
    ASSERT_EQ(window.command("set "), "ok");
    ASSERT_EQ(window.command("focus"), "ok");
    ASSERT_EQ(window.command("stall 0 1500"), "ok");
    auto inserted = key_output_insert_text(*handle, text, {100ms, InsertionStrategy::ClipboardOnly});
    ASSERT_TRUE(inserted) << key_output_error_display(inserted.error());
    const std::string got = window.wait_for_characters(utf8_to_utf16(text).size(), 20s);
    EXPECT_TRUE(got == text) << "differs from byte " << first_difference(got, text) << " of " << got.size();
    EXPECT_TRUE(window.eventually([&] { return window.clipboard("UTF8_STRING") == previous; }));
  }
  std::lock_guard lock(reported_mutex);
  EXPECT_TRUE(reported.empty()) << key_output_error_display(reported.front());
}

// A plain Xlib application with the keyboard focus that answers pings and,
// on Ctrl+V, converts the clipboard to each target of its script in turn,
// blocking its event loop before each step like a busy application. With no
// steps it ignores Ctrl+V.
class ScriptedRequester {
 public:
  struct Step {
    std::string target;
    std::chrono::milliseconds pause;
  };

  explicit ScriptedRequester(std::vector<Step> steps) : steps_(std::move(steps)) {}
  ~ScriptedRequester() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }

  // Maps its window and takes the focus.
  bool start() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    Display* d = display_;
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(d, window_, KeyPressMask | StructureNotifyMask | PropertyChangeMask);
    Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    XSetWMProtocols(d, window_, &ping, 1);
    XMapWindow(d, window_);
    for (XEvent e;;) {
      XWindowEvent(d, window_, StructureNotifyMask, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    XSync(d, False);
    thread_ = std::thread([this] { run(); });
    return true;
  }

  // What its conversions gave (none for a refused one), once the script has
  // run or after `limit`.
  std::vector<std::optional<std::string>> reads(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return reads_.size() == steps_.size(); });
    return reads_;
  }

 private:
  void run() {
    Display* d = display_;
    const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom property = XInternAtom(d, "REQUESTER_DATA", False);
    std::size_t next = 0;
    auto convert_next = [&] {
      std::this_thread::sleep_for(steps_[next].pause);  // busy: nothing is handled meanwhile
      XConvertSelection(d, clipboard, XInternAtom(d, steps_[next].target.c_str(), False), property, window_,
                        CurrentTime);
      XFlush(d);
    };
    while (!stop_) {
      if (XPending(d) == 0) {
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, 20);
        continue;
      }
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ClientMessage && e.xclient.message_type == protocols) {
        e.xclient.window = DefaultRootWindow(d);
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
        XFlush(d);
      } else if (e.type == KeyPress && XLookupKeysym(&e.xkey, 0) == XK_v && (e.xkey.state & ControlMask) && next == 0 &&
                 !steps_.empty()) {
        convert_next();
      } else if (e.type == SelectionNotify && next < steps_.size()) {
        std::optional<std::string> got;
        if (e.xselection.property != None) {
          Atom type = None;
          int format = 0;
          unsigned long items = 0, after = 0;
          unsigned char* data = nullptr;
          XGetWindowProperty(d, window_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after,
                             &data);
          if (data) got = std::string(reinterpret_cast<char*>(data), items * static_cast<unsigned long>(format / 8));
          if (data) XFree(data);
        }
        {
          std::lock_guard lock(mutex_);
          reads_.push_back(got);
        }
        changed_.notify_all();
        if (++next < steps_.size()) convert_next();
      }
    }
  }

  std::vector<Step> steps_;
  Display* display_ = nullptr;
  Window window_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<std::string>> reads_;
};

// Applications that read the clipboard in their own way: one that asks for
// TARGETS first and then, after a long pause, reads the text twice, with a
// pause between (the restore delay is 100 ms), gets the pasted text each
// time; one that ignores Ctrl+V has the previous clipboard back long before
// the limit of the wait for a busy application.
TEST_F(KeyOutputX11, PasteServesTheReaderUntilItHasTakenTheTextAndNoLongerThanNeeded) {
  VOXMERIN_NEED_ENV("DISPLAY");
  struct Case {
    const char* name;
    std::vector<ScriptedRequester::Step> steps;
  };
  const Case cases[] = {
      {"TARGETS first, then the text twice, slowly",
       {{"TARGETS", 0ms}, {"UTF8_STRING", 800ms}, {"text/plain;charset=utf-8", 500ms}}},
      {"ignores Ctrl+V", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(window.command("own-text " + to_hex("прежний текст")), "ok");
    ScriptedRequester requester(c.steps);
    ASSERT_TRUE(requester.start());
    const auto pasted = std::chrono::steady_clock::now();
    ASSERT_TRUE(key_output_insert_text(*handle, "вставка", {100ms, InsertionStrategy::ClipboardOnly}));
    const auto reads = requester.reads(20s);
    ASSERT_EQ(reads.size(), c.steps.size());
    for (std::size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i], "вставка") << c.steps[i].target;
    EXPECT_TRUE(window.eventually([&] { return window.clipboard("UTF8_STRING") == "прежний текст"; }));
    if (c.steps.empty()) {
      EXPECT_LT(std::chrono::steady_clock::now() - pasted, clipboard_limits::kPasteTargetWait - 1s);
    }
  }
  std::lock_guard lock(reported_mutex);
  EXPECT_TRUE(reported.empty()) << key_output_error_display(reported.front());
}

// A paste's notice is told once the application has fetched the text and
// handled our answer, not when it has only looked at the list of targets;
// one that ignores Ctrl+V never takes the text, and its notice is dropped
// when the clipboard is put back.
TEST_F(KeyOutputX11, APastesNoticeWaitsUntilTheApplicationHasFetchedTheText) {
  VOXMERIN_NEED_ENV("DISPLAY");
  struct Case {
    const char* name;
    std::vector<ScriptedRequester::Step> steps;
    TextTakenWait expected;
  };
  const Case cases[] = {
      {"TARGETS first, the text after a pause", {{"TARGETS", 0ms}, {"UTF8_STRING", 400ms}}, TextTakenWait::taken},
      {"ignores Ctrl+V", {}, TextTakenWait::untold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(window.command("own-text " + to_hex("прежний текст")), "ok");
    ScriptedRequester requester(c.steps);
    ASSERT_TRUE(requester.start());
    auto [notice, watch] = make_text_taken();
    const auto pasted = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        key_output_insert_text(*handle, "вставка", {100ms, InsertionStrategy::ClipboardOnly}, {}, std::move(notice)));
    EXPECT_EQ(watch.wait_until(pasted + 10s), c.expected);
    const auto told = std::chrono::steady_clock::now() - pasted;
    if (c.expected == TextTakenWait::taken) {
      EXPECT_GE(told, 400ms);
      const auto reads = requester.reads(5s);
      ASSERT_EQ(reads.size(), 2u);
      EXPECT_EQ(reads[1], "вставка");
    } else {
      EXPECT_LT(told, clipboard_limits::kPasteTargetWait);
    }
    EXPECT_TRUE(window.eventually([&] { return window.clipboard("UTF8_STRING") == "прежний текст"; }));
  }
  std::lock_guard lock(reported_mutex);
  EXPECT_TRUE(reported.empty()) << key_output_error_display(reported.front());
}

// The clipboard tools a user runs: xsel lists INCR and DELETE among its
// targets (mechanisms, not data), xclip only its one format.
TEST_F(KeyOutputX11, PasteRestoresWhatAnotherProgramPutOnTheClipboard) {
  VOXMERIN_NEED_ENV("DISPLAY");
  struct Owner {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> targets;
  };
  const Owner owners[] = {
      {"xsel", {"--nodetach", "--clipboard", "--input"}, {"STRING", "TEXT"}},
      {"xclip", {"-quiet", "-selection", "clipboard", "-in"}, {"UTF8_STRING"}},
  };
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  for (const Owner& owner : owners) {
    SCOPED_TRACE(owner.program);
    const std::string previous = "содержимое от " + owner.program + "\n\tвторая строка";
    SpawnOptions options;
    options.program = owner.program;
    options.args = owner.args;
    options.stdin_mode = StdioMode::pipe;
    options.stdout_mode = StdioMode::null;
    options.stderr_mode = StdioMode::null;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(write_all(child->stdin_pipe().get(), previous));
    child->stdin_pipe().reset();
    ASSERT_TRUE(window.eventually([&] { return window.clipboard(owner.targets.front()) == previous; }));
    const Window tool = XGetSelectionOwner(display, clipboard);
    {
      std::lock_guard lock(reported_mutex);
      reported.clear();
    }
    ASSERT_EQ(window.command("set "), "ok");
    ASSERT_EQ(window.command("focus"), "ok");
    ASSERT_TRUE(key_output_insert_text(*handle, "вставка", {100ms, InsertionStrategy::ClipboardOnly}));
    EXPECT_TRUE(window.eventually([&] { return window.text() == "вставка"; })) << window.text();
    EXPECT_TRUE(window.eventually([&] {
      const Window now = XGetSelectionOwner(display, clipboard);
      return now != tool && window.clipboard(owner.targets.front()) == previous;
    }));
    for (const auto& target : owner.targets) EXPECT_EQ(window.clipboard(target), previous) << target;
    std::lock_guard lock(reported_mutex);
    EXPECT_TRUE(reported.empty()) << key_output_error_display(reported.front());
  }
}

// A target that converts to zero bytes is a valid part of the clipboard: it
// is kept and restored, and the rest of the restore goes ahead.
TEST_F(KeyOutputX11, ZeroByteTargetIsRestoredAsAnEmptyFormat) {
  VOXMERIN_NEED_ENV("DISPLAY");
  ASSERT_EQ(window.command("own-empty " + to_hex("прежний текст")), "ok");
  ASSERT_EQ(window.command("focus"), "ok");
  ASSERT_TRUE(key_output_insert_text(*handle, "вставка", {100ms, InsertionStrategy::ClipboardOnly}));
  EXPECT_TRUE(window.eventually([&] { return window.text() == "вставка"; })) << window.text();
  EXPECT_TRUE(window.eventually([&] { return window.clipboard("UTF8_STRING") == "прежний текст"; }));
  EXPECT_EQ(window.clipboard("application/x-voxmerin-empty"), "");
  std::lock_guard lock(reported_mutex);
  EXPECT_TRUE(reported.empty()) << key_output_error_display(reported.front());
}

// Another client takes the clipboard right before each paste cycle, with no
// time for its SelectionClear to be handled: the cycle must snapshot and
// put back that client's content, never our own from the cycle before.
TEST_F(KeyOutputX11, ClipboardTakenJustBeforeEachPasteCycleIsNeverLost) {
  VOXMERIN_NEED_ENV("DISPLAY");
  auto created = platform::x11_clipboard_factory()();
  ASSERT_TRUE(created.ok()) << created.error().text;
  platform::ClipboardSystem& system = **created;
  const ClipboardPreparationContext context{[](KeyOutputError) {}, &system};
  const int cycles = 1000;
  int lost = 0;
  for (int i = 0; i < cycles; ++i) {
    const std::string user = "скопировано " + std::to_string(i);
    ASSERT_EQ(window.command("own-text " + to_hex(user)), "ok");
    const std::string ours = "вставка " + std::to_string(i);
    auto prepared =
        prepare_clipboard(context, ours, 0ms, std::chrono::steady_clock::now() + 5s, ClipboardOperation::text_paste);
    ASSERT_TRUE(prepared && *prepared) << i;
    ASSERT_TRUE(restore_prepared_clipboard(PreparedClipboardRestore{std::move(**prepared), ours, 0ms}, system));
    ClipboardOpenGuard guard(system);
    auto now = read_clipboard_unicode_text(system);
    ASSERT_TRUE(now) << i;
    if (*now != user) ++lost;
  }
  std::printf("paste cycles: %d, the other client's content lost: %d\n", cycles, lost);
  EXPECT_EQ(lost, 0);
}

TEST_F(KeyOutputX11, SelectionCopyReturnsTheSelectionAndRestoresTheClipboard) {
  VOXMERIN_NEED_ENV("DISPLAY");
  const std::string png = png_bytes();
  own_previous("до копирования", png);
  ASSERT_EQ(window.command("set " + to_hex("  выделенный текст ")), "ok");
  ASSERT_EQ(window.command("focus"), "ok");
  auto copied = key_output_copy_selection(*handle);
  ASSERT_TRUE(copied) << key_output_error_display(copied.error());
  EXPECT_EQ(*copied, "выделенный текст");
  EXPECT_EQ(window.clipboard("UTF8_STRING"), "до копирования");
  EXPECT_EQ(window.clipboard("image/png"), png);
}

TEST_F(KeyOutputX11, SelectionCopyWithNothingSelectedGivesNothing) {
  VOXMERIN_NEED_ENV("DISPLAY");
  own_previous("прежнее", "\x89PNG small");
  ASSERT_EQ(window.command("set "), "ok");
  ASSERT_EQ(window.command("focus"), "ok");
  auto copied = key_output_copy_selection(*handle);
  ASSERT_TRUE(copied) << key_output_error_display(copied.error());
  EXPECT_EQ(*copied, std::nullopt);
  EXPECT_EQ(window.clipboard("UTF8_STRING"), "прежнее");
  EXPECT_EQ(window.clipboard("image/png"), "\x89PNG small");
}

TEST_F(KeyOutputX11, CapsLockAndHeldShiftDoNotChangeTypedText) {
  VOXMERIN_NEED_ENV("DISPLAY");
  XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
  KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  XTestFakeKeyEvent(display, shift, True, CurrentTime);
  XSync(display, False);
  const std::string text = "строчные буквы abc";
  auto typed = key_output_insert_text(*handle, text, {std::nullopt, InsertionStrategy::UnicodeOnly});
  XkbStateRec during{};
  XkbGetState(display, XkbUseCoreKbd, &during);
  EXPECT_NE(during.locked_mods & LockMask, 0) << "Caps Lock is locked again after typing";
  XTestFakeKeyEvent(display, shift, False, CurrentTime);
  XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
  XSync(display, False);
  ASSERT_TRUE(typed);
  EXPECT_TRUE(window.eventually([&] { return window.text() == text; })) << window.text();
  XkbStateRec state{};
  XkbGetState(display, XkbUseCoreKbd, &state);
  EXPECT_EQ(state.locked_mods & LockMask, 0) << "the test left Caps Lock on";
}

TEST_F(KeyOutputX11, HeldCtrlRefusesTyping) {
  VOXMERIN_NEED_ENV("DISPLAY");
  KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
  XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
  XSync(display, False);
  auto refused = key_output_insert_text(*handle, "нет", {std::nullopt, InsertionStrategy::UnicodeOnly});
  XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
  XSync(display, False);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, KeyOutputErrorKind::input_state_conflict);
  EXPECT_EQ(refused.error().message, "insertion modifiers are held");
  EXPECT_EQ(refused.error().held_modifiers, std::vector<Modifier>{Modifier::Ctrl});
  EXPECT_EQ(window.text(), "");
}

// What the hotkey listener sees of our typing: every raw key event from the
// XTest keyboard that the key output sent consumes its record in the
// injected-key journal; a key another client injects right after finds none.
TEST_F(KeyOutputX11, InjectedKeysAreRecognisableAsOurs) {
  VOXMERIN_NEED_ENV("DISPLAY");
  int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
  ASSERT_TRUE(XQueryExtension(display, "XInputExtension", &opcode, &event, &error));
  ASSERT_EQ(XIQueryVersion(display, &major, &minor), Success);
  testing::select_raw_key_events(display);
  const auto now = [] { return std::chrono::steady_clock::now(); };
  // Records of the tests before, whose events nobody consumed, expire first.
  ASSERT_TRUE(window.eventually([&] { return platform::injected_key_journal().pending(now()) == 0; }));

  ASSERT_TRUE(key_output_send_shortcut(*handle, KeyShortcut{{}, ShortcutKey::named(ShortcutKey::Named::End)}));
  ASSERT_TRUE(key_output_insert_text(*handle, "ой", {std::nullopt, InsertionStrategy::UnicodeOnly}));
  EXPECT_EQ(platform::injected_key_journal().pending(now()), 6u);
  const KeyCode a = XKeysymToKeycode(display, XK_a);
  XTestFakeKeyEvent(display, a, True, CurrentTime);  // another client's key right after ours
  XTestFakeKeyEvent(display, a, False, CurrentTime);
  XFlush(display);

  int seen = 0, ours = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (seen < 8 && std::chrono::steady_clock::now() < deadline) {
    if (XPending(display) == 0) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      poll(&fd, 1, 50);
      continue;
    }
    XEvent ev;
    XNextEvent(display, &ev);
    if (ev.type != GenericEvent || ev.xcookie.extension != opcode || !XGetEventData(display, &ev.xcookie)) continue;
    auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(display, raw->sourceid, &count);
    bool from_xtest = info && count == 1 && std::string_view(info->name) == platform::kXTestKeyboardDeviceName;
    if (info) XIFreeDeviceInfo(info);
    ++seen;
    const bool press = ev.xcookie.evtype == XI_RawKeyPress;
    if (from_xtest &&
        platform::injected_key_journal().consume({static_cast<std::uint32_t>(raw->detail), press}, now())) {
      ++ours;
    } else {
      EXPECT_EQ(static_cast<KeyCode>(raw->detail), a);
    }
    XFreeEventData(display, &ev.xcookie);
  }
  EXPECT_EQ(seen, 8);  // End down and up, two characters down and up, the other client's a
  EXPECT_EQ(ours, 6);
  EXPECT_EQ(platform::injected_key_journal().pending(now()), 0u);
}

// Shift turns Ctrl+V into Ctrl+Shift+V: a paste waits for no key itself, it
// is refused, and the text is not pasted.
TEST_F(KeyOutputX11, HeldShiftRefusesThePaste) {
  VOXMERIN_NEED_ENV("DISPLAY");
  ASSERT_EQ(window.command("focus"), "ok");
  KeyCode shift = XKeysymToKeycode(display, XK_Shift_R);
  XTestFakeKeyEvent(display, shift, True, CurrentTime);
  XSync(display, False);
  auto refused = key_output_insert_text(*handle, "нет", {std::nullopt, InsertionStrategy::ClipboardOnly});
  auto pressed = KeyboardOutput(platform::make_x11_keyboard_injector(), nullptr).send_ctrl_v();
  XTestFakeKeyEvent(display, shift, False, CurrentTime);
  XSync(display, False);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, KeyOutputErrorKind::input_state_conflict);
  EXPECT_EQ(refused.error().held_modifiers, std::vector<Modifier>{Modifier::Shift});
  // The press itself checks under the same server grab as it sends.
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().message, "insertion modifiers are held");
  EXPECT_EQ(pressed.error().held_modifiers, std::vector<Modifier>{Modifier::Shift});
  ASSERT_TRUE(key_output_insert_text(*handle, "да", {std::nullopt, InsertionStrategy::ClipboardOnly}));
  EXPECT_TRUE(window.eventually([&] { return window.text() == "да"; })) << window.text();
}

TEST_F(KeyOutputX11, PastedTextOutlivesTheKeyOutput) {
  VOXMERIN_NEED_ENV("DISPLAY");
  ASSERT_EQ(window.command("focus"), "ok");
  ASSERT_TRUE(key_output_insert_text(*handle, "останется", {std::nullopt, InsertionStrategy::ClipboardOnly}));
  EXPECT_TRUE(window.eventually([&] { return window.text() == "останется"; }));
  handle.reset();  // the worker and its connection end; the keeper takes over
  EXPECT_EQ(window.clipboard("UTF8_STRING"), "останется");
}

}  // namespace
}  // namespace voxmerin
