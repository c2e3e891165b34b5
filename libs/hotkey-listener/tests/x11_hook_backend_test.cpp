// gtest before Xlib: Xlib's macros (None, Bool, ...) break gtest's headers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "voxmerin/hotkey_listener/hotkey_listener.hpp"
#include "voxmerin/hotkey_listener/x11_hook_backend.hpp"
#include "voxmerin/platform/injected_input.hpp"
#include "voxmerin/platform/keyboard_injector.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/private_xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace voxmerin {
namespace {

using namespace std::chrono_literals;
using Event = HotkeyListenerEvent;

// The fields are ctrl, alt, shift, win and key, in that order.
const HotkeyBinding kCtrlSpace{true, false, false, false, "Space"};

// Our own X connection that plays the user through XTest.
class User {
 public:
  // With a null name Xlib takes the server from DISPLAY. The pointer is null when the connection
  // fails and only the destructor checks for that, so tests check DISPLAY before they create a
  // User.
  User() : display_(XOpenDisplay(nullptr)) {}
  ~User() {
    if (display_) XCloseDisplay(display_);
  }
  Display* display() { return display_; }
  // XTest sends physical keys, so the keysym only picks which key to press; what it types depends
  // on the server's current group and locks. XSync waits until the server has handled the request,
  // which keeps these keys in order with input sent over other connections.
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down, CurrentTime);
    XSync(display_, False);
  }
  // The main key goes up before the modifiers, so both its press and its release happen while they
  // are held.
  void tap(std::initializer_list<KeySym> modifiers, KeySym sym) {
    for (auto m : modifiers) key(m, true);
    key(sym, true);
    key(sym, false);
    for (auto m : modifiers) key(m, false);
  }
  void button(unsigned b, bool down) {
    XTestFakeButtonEvent(display_, b, down, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

struct Listening {
  HotkeyListenerPtr listener;
  // Optional because the receiver arrives together with the listener inside the constructor body
  // and is moved in there.
  std::optional<Receiver<Event>> events;
  explicit Listening(std::string display = {}) {
    auto [l, rx] = new_hotkey_listener(make_x11_hook_backend(std::move(display)));
    listener = std::move(l);
    events.emplace(std::move(rx));
  }
  // Gives nullopt when nothing arrives in time, so tests also use it to show silence. A silent
  // check always spends its whole limit, which is why those calls pass 300ms; the long default
  // only costs time when a test fails.
  std::optional<Event> next(std::chrono::milliseconds limit = 5s) { return testing::next_within(*events, limit); }
};

TEST(X11HookBackend, XdotoolCtrlSpaceGivesPressAndRelease) {
  VOXMERIN_NEED_ENV("DISPLAY");
  Listening l;
  ASSERT_TRUE(start_hotkey_listener(*l.listener, kCtrlSpace, {}, {}));
  // xdotool is a separate client process. Checking its exit code makes a missing tool fail here
  // and not as an event timeout.
  ASSERT_EQ(std::system("xdotool key ctrl+space"), 0);
  EXPECT_EQ(l.next(), Event::PrimaryPressed);
  EXPECT_EQ(l.next(), Event::PrimaryReleased);
  EXPECT_EQ(hotkey_listener_status(*l.listener).state, HotkeyListenerState::running);
}

TEST(X11HookBackend, FocusedWindowDoesNotReceiveTheGrabbedKey) {
  VOXMERIN_NEED_ENV("DISPLAY");
  User user;
  Display* d = user.display();
  Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  XSelectInput(d, window, KeyPressMask | KeyReleaseMask);
  XMapRaised(d, window);
  XSync(d, False);
  // X refuses focus for a window that is not viewable, so the window is mapped first. It has focus
  // before the listener starts, so an ungrabbed space would land in it.
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);

  Listening l;
  ASSERT_TRUE(start_hotkey_listener(*l.listener, kCtrlSpace, {}, {}));
  user.tap({XK_Control_L}, XK_space);
  EXPECT_EQ(l.next(), Event::PrimaryPressed);
  EXPECT_EQ(l.next(), Event::PrimaryReleased);
  user.tap({}, XK_a);  // a plain key still reaches the window

  const KeyCode space = XKeysymToKeycode(d, XK_space), a = XKeysymToKeycode(d, XK_a);
  bool saw_space = false, saw_a = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The plain key was sent after the space and events on one connection arrive in order. Once it
  // is seen, a leaked space would have been seen too, so waiting for it is enough to judge both.
  while (!saw_a && std::chrono::steady_clock::now() < deadline) {
    // XNextEvent blocks on an empty queue, which would defeat the deadline, so XPending is asked
    // first.
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == KeyPress && ev.xkey.keycode == space) saw_space = true;
      if (ev.type == KeyPress && ev.xkey.keycode == a) saw_a = true;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(saw_a);
  EXPECT_FALSE(saw_space);
  XDestroyWindow(d, window);
}

TEST(X11HookBackend, ModifierOnlyAndMouseButtonHotkeys) {
  VOXMERIN_NEED_ENV("DISPLAY");
  User user;
  Listening l;
  const HotkeyBinding ctrl_win{true, false, false, true, std::nullopt};
  const HotkeyBinding alt_mouse4{false, true, false, false, "Mouse4"};
  // The first binding reports Primary events and the second QuickAdd events, so the event itself
  // tells which one matched.
  ASSERT_TRUE(start_hotkey_listener(*l.listener, ctrl_win, alt_mouse4, {}));
  user.key(XK_Control_L, true);
  user.key(XK_Super_L, true);
  EXPECT_EQ(l.next(), Event::PrimaryPressed);
  // Letting go of one modifier ends the combination, so the release is expected while Ctrl is
  // still down.
  user.key(XK_Super_L, false);
  EXPECT_EQ(l.next(), Event::PrimaryReleased);
  user.key(XK_Control_L, false);

  user.key(XK_Alt_L, true);
  // X uses buttons 4 to 7 for scrolling, so the first side button, called Mouse4 in the binding,
  // is number 8.
  user.button(8, true);
  EXPECT_EQ(l.next(), Event::QuickAddPressed);
  user.button(8, false);
  EXPECT_EQ(l.next(), Event::QuickAddReleased);
  user.key(XK_Alt_L, false);
}

TEST(X11HookBackend, LatinKeyWithCyrillicGroupActive) {
  VOXMERIN_NEED_ENV("DISPLAY");
  User user;
  // The harness server's layout comes back whatever the test's outcome.
  struct RestoreLayout {
    // Borrowed from user, which is declared earlier and so destroyed later; the connection is
    // still open when this destructor runs.
    Display* display;
    ~RestoreLayout() {
      XkbLockGroup(display, XkbUseCoreKbd, 0);
      XSync(display, False);
      (void)std::system("setxkbmap -layout us");
    }
  } restore{user.display()};
  ASSERT_EQ(std::system("setxkbmap -layout us,ru"), 0);
  XkbLockGroup(user.display(), XkbUseCoreKbd, 1);  // the Russian group
  XSync(user.display(), False);
  Listening l;
  // With the Russian group active this key types a Cyrillic letter. The binding names "A", so the
  // match has to find the key by its Latin letter and not by what it currently types.
  ASSERT_TRUE(start_hotkey_listener(*l.listener, HotkeyBinding{true, false, false, false, "A"}, {}, {}));
  user.tap({XK_Control_L}, XK_a);
  EXPECT_EQ(l.next(), Event::PrimaryPressed);
  EXPECT_EQ(l.next(), Event::PrimaryReleased);
}

TEST(X11HookBackend, KeypadKeyFollowsNumLock) {
  VOXMERIN_NEED_ENV("DISPLAY");
  User user;
  Display* d = user.display();
  // The modifier bit for NumLock depends on the keymap, so it is asked from the server. Zero would
  // mean that no modifier is bound, and the lock calls below would change nothing.
  const unsigned numlock = XkbKeysymToModifiers(d, XK_Num_Lock);
  ASSERT_NE(numlock, 0u);
  struct Unlock {
    Display* display;
    unsigned mask;
    ~Unlock() {
      // The third argument selects the bits to change and the fourth gives their values, so this
      // clears NumLock and leaves other locks alone.
      XkbLockModifiers(display, XkbUseCoreKbd, mask, 0);
      XSync(display, False);
    }
  } unlock{d, numlock};
  XkbLockModifiers(d, XkbUseCoreKbd, numlock, 0);
  XSync(d, False);
  Listening l;
  const HotkeyBinding ctrl_numpad_end{true, false, false, false, "NumpadEnd"};
  const HotkeyBinding ctrl_numpad1{true, false, false, false, "Numpad1"};
  // Both hotkeys sit on one physical key, and only the NumLock state decides which of them fires.
  ASSERT_TRUE(start_hotkey_listener(*l.listener, ctrl_numpad_end, ctrl_numpad1, {}));
  user.tap({XK_Control_L}, XK_KP_End);  // NumLock off: the keypad key is End
  EXPECT_EQ(l.next(), Event::PrimaryPressed);
  EXPECT_EQ(l.next(), Event::PrimaryReleased);
  XkbLockModifiers(d, XkbUseCoreKbd, numlock, numlock);
  XSync(d, False);
  user.tap({XK_Control_L}, XK_KP_End);  // the same key with NumLock on is keypad 1
  EXPECT_EQ(l.next(), Event::QuickAddPressed);
  EXPECT_EQ(l.next(), Event::QuickAddReleased);
}

// Keys this process injects through the key output's injector are ignored;
// keys another client injects through XTest right after them are heard,
// whatever the time between. Also when that client (an on-screen keyboard,
// a remote desktop) holds Ctrl while our Ctrl+V goes out: the press of a
// Ctrl the XTest device already holds makes no event, so the injector leaves
// it and its release out, the user's Ctrl stays down and nothing of ours
// waits in the journal for the user's next Ctrl.
TEST(X11HookBackend, OwnInjectedKeysAreIgnoredAndOthersAroundThemAreHeard) {
  VOXMERIN_NEED_ENV("DISPLAY");
  User user;
  Listening l;
  ASSERT_TRUE(start_hotkey_listener(*l.listener, kCtrlSpace, {}, {}));
  auto injector = platform::make_x11_keyboard_injector();
  using platform::KeyAction;
  const platform::KeyEvent ctrl_v[] = {
      {KeyAction::VkDown, 0x11}, {KeyAction::VkDown, 0x56}, {KeyAction::VkUp, 0x56}, {KeyAction::VkUp, 0x11}};
  ASSERT_EQ(injector->send(ctrl_v, {}).accepted, 4u);
  user.tap({XK_Control_L}, XK_space);
  EXPECT_EQ(l.next(), Event::PrimaryPressed);
  EXPECT_EQ(l.next(), Event::PrimaryReleased);
  // The injected Ctrl+V and the finished tap must leave no further event behind.
  EXPECT_FALSE(l.next(300ms));

  // In the first case the listener must still count the user's Ctrl as held after the injection.
  // In the second, the fresh Ctrl press must be heard and not mistaken for an injected one.
  for (const bool ctrl_kept : {true, false}) {
    SCOPED_TRACE(ctrl_kept ? "Space with Ctrl still held" : "Ctrl released and pressed again");
    user.key(XK_Control_L, true);
    // All four events count as accepted, even though the Ctrl pair is left out while the user
    // holds Ctrl.
    ASSERT_EQ(injector->send(ctrl_v, {}).accepted, 4u);
    if (!ctrl_kept) {
      user.key(XK_Control_L, false);
      user.key(XK_Control_L, true);
    }
    user.key(XK_space, true);
    EXPECT_EQ(l.next(), Event::PrimaryPressed);
    user.key(XK_space, false);
    EXPECT_EQ(l.next(), Event::PrimaryReleased);
    user.key(XK_Control_L, false);
    EXPECT_FALSE(l.next(300ms));
  }
  EXPECT_EQ(platform::injected_key_journal().pending(std::chrono::steady_clock::now()), 0u);
}

TEST(X11HookBackend, CapturesANewCombination) {
  VOXMERIN_NEED_ENV("DISPLAY");
  User user;
  Listening l;
  ASSERT_TRUE(start_hotkey_listener(*l.listener, kCtrlSpace, {}, {}));
  // The capture blocks until it has an outcome, so it runs on its own thread while this one
  // presses the keys. The future is declared after l, and a future from std::async waits in its
  // destructor, so an early return cannot destroy the listener under the running capture.
  auto capture = std::async(std::launch::async, [&] { return capture_next_hotkey(*l.listener, 10s); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Keys pressed before the capturing state is reached could be missed by the capture.
  while (hotkey_listener_status(*l.listener).state != HotkeyListenerState::capturing &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);  // the capture hook thread selects its events
  user.tap({XK_Control_L, XK_Shift_L}, XK_k);
  auto outcome = capture.get();
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(outcome->kind, HotkeyCaptureOutcome::Kind::captured);
  EXPECT_EQ(outcome->binding, (HotkeyBinding{true, false, true, false, "K"}));
  // The old hotkey is silent until the owner starts the listener again.
  user.tap({XK_Control_L}, XK_space);
  EXPECT_FALSE(l.next(300ms));
}

TEST(X11HookBackend, LostXServerIsAListenerFailureNotAnExit) {
  VOXMERIN_NEED_ENV("DISPLAY");
  // A server of its own, because killing the shared one would break the other tests. By default
  // Xlib ends the process when its connection is lost, so merely reaching the checks below shows
  // that this was prevented.
  testing::PrivateXvfb server;
  ASSERT_TRUE(server.start()) << server.error();
  Listening l(server.display());
  ASSERT_TRUE(start_hotkey_listener(*l.listener, kCtrlSpace, {}, {}));
  ASSERT_TRUE(server.kill()) << server.error();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  HotkeyListenerStatus status;
  // The loss is noticed in the background, so the status is polled until it turns to error or the
  // deadline passes.
  do {
    status = hotkey_listener_status(*l.listener);
    std::this_thread::sleep_for(10ms);
  } while (status.state != HotkeyListenerState::error && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(status.state, HotkeyListenerState::error);
  ASSERT_TRUE(status.last_error);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // detail in the parentheses is left open.
  EXPECT_EQ(status.last_error->rfind("hotkey message loop failed (", 0), 0u) << *status.last_error;
  // A new start fails cleanly: no display to connect to.
  auto again = restart_hotkey_listener(*l.listener, kRestartReset);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HotkeyListenerErrorKind::BackendStartFailed);
}

}  // namespace
}  // namespace voxmerin
