// The key output against a real X server (the harness's Xvfb) and a GTK
// window in a child process that records what it receives.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/key_output/clipboard_routines.hpp"
#include "voxmerin/key_output/key_output.hpp"
#include "voxmerin/platform/injected_input.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/line_child.hpp"
#include "hex.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace voxmerin {
namespace {

using namespace std::chrono_literals;
using testing::from_hex;
using testing::to_hex;


// The GTK window child: one command line out, one answer line back.
class TestWindow : public testing::LineChild {
 public:
  bool start() {
    SpawnOptions options;
    options.program = VOXMERIN_TEST_WINDOW;
    options.env_overrides = {{"GTK_IM_MODULE", "gtk-im-context-simple"}, {"NO_AT_BRIDGE", "1"}};
    return LineChild::start(options);
  }

  std::string text() { return from_hex(command("text").substr(5)); }
  std::optional<std::string> clipboard(const std::string& target) {
    std::string answer = command("read " + target);
    if (answer.rfind("data ", 0) != 0) return std::nullopt;
    return from_hex(answer.substr(5));
  }

  // Polls the window (bounded) until `check` holds.
  template <class Check>
  bool eventually(Check check, std::chrono::seconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (check()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return check();
  }
};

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

TEST_F(KeyOutputX11, TextWithMoreCharactersThanSpareKeysArrivesInChunks) {
  VOXMERIN_NEED_ENV("DISPLAY");
  // What is checked is the chunking, not the pause: a generous one keeps a
  // busy test machine from lagging behind it.
  auto platform = default_key_output_platform(nullptr);
  platform.injector = platform::make_x11_keyboard_injector({std::chrono::milliseconds(1000), std::chrono::milliseconds(400)});
  handle = new_key_output_handle(new_reporting_key_output([](KeyOutputError) {}, platform));
  auto before = keymap();
  const std::string text =
      "Съешь же ещё этих мягких французских булок, да выпей чаю! ЭХ, ЖИРУЮЩИЙ ЁЖ — 1234567890 ÄÖÜ ßçø";
  ASSERT_TRUE(key_output_insert_text(*handle, text, {std::nullopt, InsertionStrategy::UnicodeOnly}));
  EXPECT_TRUE(window.eventually([&] { return window.text() == text; })) << window.text();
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
    auto prepared = prepare_clipboard(context, ours, 0ms, std::chrono::steady_clock::now() + 5s,
                                      ClipboardOperation::text_paste);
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

// What the hotkey listener sees of our typing: raw key events from the XTest
// keyboard that arrive while the injected-input record says "ours".
TEST_F(KeyOutputX11, InjectedKeysAreRecognisableAsOurs) {
  VOXMERIN_NEED_ENV("DISPLAY");
  int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
  ASSERT_TRUE(XQueryExtension(display, "XInputExtension", &opcode, &event, &error));
  ASSERT_EQ(XIQueryVersion(display, &major, &minor), Success);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XSync(display, False);

  ASSERT_TRUE(key_output_send_shortcut(*handle, KeyShortcut{{}, ShortcutKey::named(ShortcutKey::Named::End)}));
  ASSERT_TRUE(key_output_insert_text(*handle, "ой", {std::nullopt, InsertionStrategy::UnicodeOnly}));

  int seen = 0, ours = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (seen < 6 && std::chrono::steady_clock::now() < deadline) {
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
    if (from_xtest && platform::injected_input_marker(std::chrono::steady_clock::now()) ==
                          platform::kInjectedInputMarker) {
      ++ours;
    }
    XFreeEventData(display, &ev.xcookie);
  }
  EXPECT_EQ(seen, 6);  // End down and up, two characters down and up
  EXPECT_EQ(ours, seen);
  EXPECT_FALSE(platform::is_injected_input(std::chrono::steady_clock::now() + platform::kInjectedInputGrace + 1s));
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
