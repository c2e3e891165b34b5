/*
 * Listens for global hotkeys on X11 and can capture a key combination from the user. The backend
 * starts one hook thread at a time, waits for its first sign of life, and later stops it through
 * an eventfd. The thread opens two X connections: one observes raw input and feeds it to a
 * HookMatcher, the other holds grabs that keep matched combinations from the focused window.
 * Results and later failures reach the caller through the event sink, on the hook thread. The Xlib
 * error handlers share one locked record of which connections belong to the hooks.
 */
#include "voxmerin/hotkey_listener/x11_hook_backend.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "voxmerin/common/channel.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/platform/injected_input.hpp"

namespace voxmerin {
namespace {

using Error = HotkeyListenerError;
using Kind = HotkeyListenerErrorKind;

// ---- error handling of our hook connections ----------------------------------
// Xlib's handlers are process-wide; ours act only on the hook connections and
// hand every other connection to the handler that was installed before.

struct XHandlers {
  // The mutex guards all the fields, because handlers can run on whichever thread is using Xlib.
  // `ours` decides which errors are handled here, and `broken` tells the hook thread that a
  // connection is gone.
  std::mutex mutex;
  std::set<Display*> ours;
  std::set<Display*> broken;
  XErrorHandler previous_error = nullptr;
  XIOErrorHandler previous_io = nullptr;
};

XHandlers& handlers() {
  static XHandlers instance;
  return instance;
}

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous;
  {
    std::lock_guard lock(handlers().mutex);
    if (handlers().ours.count(display)) return 0;  // a grab someone else holds: observed, not swallowed
    // Copied under the lock but called after its release, so the other handler does not run with
    // the mutex held.
    previous = handlers().previous_error;
  }
  return previous ? previous(display, event) : 0;
}

// Returning from this handler does not by itself keep the process alive: Xlib then runs the
// connection's exit handler, which open_hook_display replaces.
int on_x_io_error(Display* display) {
  XIOErrorHandler previous;
  {
    std::lock_guard lock(handlers().mutex);
    if (handlers().ours.count(display)) {
      handlers().broken.insert(display);
      return 0;
    }
    previous = handlers().previous_io;
  }
  return previous ? previous(display) : 0;
}

void on_x_io_error_exit(Display* display, void*) {
  std::lock_guard lock(handlers().mutex);
  handlers().broken.insert(display);
}

void install_handlers() {
  // Once only: a second installation would save on_x_error as its own predecessor, and an error on
  // a foreign connection would then call it without end.
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler previous_error = XSetErrorHandler(on_x_error);
    XIOErrorHandler previous_io = XSetIOErrorHandler(on_x_io_error);
    std::lock_guard lock(handlers().mutex);
    handlers().previous_error = previous_error;
    handlers().previous_io = previous_io;
  });
}

bool connection_broken(Display* display) {
  std::lock_guard lock(handlers().mutex);
  return handlers().broken.count(display) > 0;
}

// A connection whose loss is a failure of ours, never a process exit.
Display* open_hook_display(const std::string& name) {
  install_handlers();
  // A null name makes Xlib take the display from the environment.
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) return nullptr;
  {
    std::lock_guard lock(handlers().mutex);
    handlers().ours.insert(display);
  }
  // The default exit handler would end the process after an I/O error. This one only marks the
  // connection, and Xlib returns to the caller.
  XSetIOErrorExitHandler(display, on_x_io_error_exit, nullptr);
  return display;
}

void close_hook_display(Display* display, bool lost) {
  if (!display) return;
  // Closing comes before the lock because Xlib may report an error meanwhile, and on_x_error takes
  // the same non-recursive mutex. The display is also still listed as ours at that point.
  if (!lost) XCloseDisplay(display);
  std::lock_guard lock(handlers().mutex);
  // A lost connection stays ours: Xlib may still report on it.
  if (!lost) handlers().ours.erase(display);
  // The entry must go once a display is closed, as a later connection may get the same address and
  // would look broken from the start.
  handlers().broken.erase(display);
}

// ---- key codes -----------------------------------------------------------------

struct VkCode {
  std::uint32_t vk = 0;
  bool extended = false;
};

// The range cases rely on consecutive keysyms: XK_F5 gives 0x70 + 4 = 0x74. Both letter cases map
// to the capital, so Shift and CapsLock do not change the code.
VkCode vk_from_keysym(KeySym s) {
  if (s >= XK_a && s <= XK_z) return {static_cast<std::uint32_t>('A' + (s - XK_a))};
  if (s >= XK_A && s <= XK_Z) return {static_cast<std::uint32_t>('A' + (s - XK_A))};
  if (s >= XK_0 && s <= XK_9) return {static_cast<std::uint32_t>('0' + (s - XK_0))};
  if (s >= XK_F1 && s <= XK_F24) return {static_cast<std::uint32_t>(0x70 + (s - XK_F1))};
  if (s >= XK_KP_0 && s <= XK_KP_9) return {static_cast<std::uint32_t>(0x60 + (s - XK_KP_0))};
  switch (s) {
    case XK_BackSpace: return {0x08};
    case XK_Tab:
    case XK_ISO_Left_Tab: return {0x09};
    case XK_Return: return {0x0D};
    case XK_KP_Enter: return {0x0D, true};
    case XK_Pause: return {0x13};
    case XK_Caps_Lock: return {0x14};
    case XK_Escape: return {0x1B};
    case XK_space: return {0x20};
    case XK_Prior: return {0x21, true};
    case XK_Next: return {0x22, true};
    case XK_End: return {0x23, true};
    case XK_Home: return {0x24, true};
    case XK_Left: return {0x25, true};
    case XK_Up: return {0x26, true};
    case XK_Right: return {0x27, true};
    case XK_Down: return {0x28, true};
    case XK_Print: return {0x2C, true};
    case XK_Insert: return {0x2D, true};
    case XK_Delete: return {0x2E, true};
    // The keypad's navigation keys share codes with the separate ones but are not extended:
    // XK_Home is 0x24 with the flag, XK_KP_Home 0x24 without.
    case XK_KP_Prior: return {0x21};
    case XK_KP_Next: return {0x22};
    case XK_KP_End: return {0x23};
    case XK_KP_Home: return {0x24};
    case XK_KP_Left: return {0x25};
    case XK_KP_Up: return {0x26};
    case XK_KP_Right: return {0x27};
    case XK_KP_Down: return {0x28};
    case XK_KP_Insert: return {0x2D};
    case XK_KP_Delete: return {0x2E};
    case XK_KP_Begin: return {0x0C};
    case XK_KP_Multiply: return {0x6A};
    case XK_KP_Add: return {0x6B};
    case XK_KP_Subtract: return {0x6D};
    case XK_KP_Decimal: return {0x6E};
    case XK_KP_Divide: return {0x6F, true};
    case XK_Num_Lock: return {0x90, true};
    case XK_Scroll_Lock: return {0x91};
    case XK_semicolon: return {0xBA};
    case XK_equal: return {0xBB};
    case XK_comma: return {0xBC};
    case XK_minus: return {0xBD};
    case XK_period: return {0xBE};
    case XK_slash: return {0xBF};
    case XK_grave: return {0xC0};
    case XK_bracketleft: return {0xDB};
    case XK_backslash: return {0xDC};
    case XK_bracketright: return {0xDD};
    case XK_apostrophe: return {0xDE};
    case XK_Shift_L: return {vk::kLShift};
    case XK_Shift_R: return {vk::kRShift, true};
    case XK_Control_L: return {vk::kLControl};
    case XK_Control_R: return {vk::kRControl, true};
    case XK_Alt_L:
    case XK_Meta_L: return {vk::kLMenu};
    case XK_Alt_R:
    case XK_Meta_R:
    // The level-3 shift key, AltGr on many layouts, counts as right Alt.
    case XK_ISO_Level3_Shift: return {vk::kRMenu, true};
    case XK_Super_L: return {vk::kLWin, true};
    case XK_Super_R: return {vk::kRWin, true};
    case XK_Menu: return {0x5D, true};
    default: return {};
  }
}

// Translates key codes under the current keyboard map. It is a snapshot, so it must be built again
// after the map changes.
struct KeyTable {
  // Per key code: the code with NumLock off, and the keypad digit code with NumLock on (0: same).
  VkCode plain[256];
  VkCode numlock[256];
  unsigned numlock_mask = 0;

  void build(Display* d) {
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    XkbDescPtr desc = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    // Cleared first, so that a rebuild keeps no code for a key that has lost its meaning.
    for (int kc = 0; kc < 256; ++kc) plain[kc] = numlock[kc] = {};
    for (int kc = min; kc <= max && kc < 256; ++kc) {
      // Without a map description, or with no groups reported, group 0 is still tried.
      int groups = desc ? XkbKeyNumGroups(desc, kc) : 1;
      if (groups < 1) groups = 1;
      // The first group that gives the key a code: a Latin layout wins over a
      // Cyrillic one, so Ctrl+A is the same key whichever layout is active.
      for (int g = 0; g < groups; ++g) {
        KeySym s = XkbKeycodeToKeysym(d, static_cast<KeyCode>(kc), g, 0);
        VkCode code = vk_from_keysym(s);
        if (code.vk == 0) continue;
        plain[kc] = code;
        // The second level of the same group holds the NumLock meaning of keypad keys. A key with
        // XK_KP_Home and XK_KP_7 gets 0x24 in plain and 0x67 in numlock.
        KeySym shifted = XkbKeycodeToKeysym(d, static_cast<KeyCode>(kc), g, 1);
        if ((shifted >= XK_KP_0 && shifted <= XK_KP_9) || shifted == XK_KP_Decimal)
          numlock[kc] = vk_from_keysym(shifted);
        break;
      }
    }
    if (desc) XkbFreeKeyboard(desc, 0, True);
    numlock_mask = XkbKeysymToModifiers(d, XK_Num_Lock);
  }

  VkCode lookup(unsigned kc, bool numlock_on) const {
    if (kc >= 256) return {};
    // Keys without a keypad digit or decimal code keep their plain code whatever NumLock says.
    if (numlock_on && numlock[kc].vk != 0) return numlock[kc];
    return plain[kc];
  }
};

// Alt is taken to be Mod1 and Win to be Mod4, the usual X11 assignment.
unsigned modifier_mask(const HookModifiers& m) {
  return (m.ctrl ? ControlMask : 0u) | (m.alt ? Mod1Mask : 0u) | (m.shift ? ShiftMask : 0u) | (m.win ? Mod4Mask : 0u);
}

// ---- the hook thread -------------------------------------------------------------

struct HookThreadInput {
  HookMatcher matcher;
  HookEventSink events;
  Sender<int> init;
  int quit_fd;
  std::string display_name;
};

// Lives entirely on the hook thread. body() sets up the connections and grabs, then loop()
// alternates between draining events and waiting, until a quit request, a finished capture or a
// failure.
class HookThread {
 public:
  explicit HookThread(HookThreadInput input) : in_(std::move(input)) {}

  void run() {
    // Sent before the body opens a display, so a successful start only means that the thread runs.
    // Connection errors arrive later as failed events. If the send fails, the thread ends without
    // touching X.
    if (!in_.init.send(1)) return;
    in_.init = Sender<int>(nullptr);
    body();
    // After a lost connection neither is closed: closing talks to a server
    // that is gone, and the other connection may not have noticed yet.
    const bool lost = broken();
    close_hook_display(grab_display_, lost);
    close_hook_display(display_, lost);
  }

 private:
  // Testing a display that was never opened gives false, since null is not put into the set.
  bool broken() const { return connection_broken(display_) || connection_broken(grab_display_); }

  // Goes through the sink because the starting call was already answered before body() began.
  // Callers return right after it, which ends the thread.
  void fail(const char* what, int code) {
    in_.events(HookEvent::failed(std::string(what) + " (" + std::to_string(code) + ")", Kind::BackendStartFailed));
  }

  void body() {
    // XOpenDisplay can fail without setting errno, and a stale value would then be reported as the
    // cause.
    errno = 0;
    // Two connections: the X server does not give a client the raw events of
    // its own core grabs, so the grabs live on a connection of their own.
    display_ = open_hook_display(in_.display_name);
    if (!display_) return fail("failed to install keyboard hook", errno);
    grab_display_ = open_hook_display(in_.display_name);
    if (!grab_display_) return fail("failed to install keyboard hook", errno);
    root_ = DefaultRootWindow(display_);
    grab_root_ = DefaultRootWindow(grab_display_);

    // major and minor go in as the version asked for, 2.2, and come back as the server's. At least
    // 2.1 is required, since from that version on raw events still arrive while another client
    // holds a grab.
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1))
      return fail("failed to install keyboard hook", 0);
    int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, xkb_error = 0;
    if (!XkbQueryExtension(display_, nullptr, &xkb_event_, &xkb_error, &xkb_major, &xkb_minor))
      return fail("failed to install keyboard hook", 0);
    find_xtest_keyboard();
    keys_.build(display_);
    // Needs numlock_mask from the table, so it must follow the build.
    read_numlock();
    XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbModifierLockMask, XkbModifierLockMask);
    XkbSelectEvents(display_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    // Keys are selected first and mouse events added second, so that a failure names the right
    // hook. The second call replaces the first mask, which is why the key bits stay set. XSync
    // makes the server process the request before the connection is tested.
    if (XISelectEvents(display_, root_, &mask, 1) != Success || !XSync(display_, False) || connection_broken(display_))
      return fail("failed to install keyboard hook", 0);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XISetMask(bits, XI_RawMotion);
    if (XISelectEvents(display_, root_, &mask, 1) != Success || !XSync(display_, False) || connection_broken(display_))
      return fail("failed to install mouse hook", 0);
    apply_grabs();
    if (in_.matcher.mode() == HookBackendMode::capturing) {
      // Whatever the user presses goes to the capture, not to the focused window.
      // A keyboard someone else has grabbed is still observed.
      XGrabKeyboard(grab_display_, grab_root_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    }
    XSync(grab_display_, False);
    XSync(display_, False);

    // Fires after one second and then every second. The descriptor is non-blocking, so reading it
    // cannot stall the loop.
    UniqueFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    itimerspec period{{1, 0}, {1, 0}};
    if (!timer || timerfd_settime(timer.get(), 0, &period, nullptr) != 0)
      return fail("failed to start heartbeat timer", errno);

    // Announced after both connections were synchronised, so the server has already processed the
    // grab requests.
    in_.events(HookEvent::ready());
    loop(timer.get());
  }

  void loop(int timer_fd) {
    for (;;) {
      // XPending also flushes output and reads from the socket. The broken test comes first on
      // each turn, so a lost connection is not used again.
      while (!broken() && XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        handle(ev);
        if (in_.matcher.capture_finished()) return;
      }
      // The grab connection receives the swallowed key and button events: dropped.
      while (!broken() && XPending(grab_display_) > 0) {
        XEvent ev;
        XNextEvent(grab_display_, &ev);
      }
      if (broken()) return fail("hotkey message loop failed", ECONNRESET);
      // Both drains flushed what was sent. Flushing again here would read
      // whatever just arrived into Xlib's queue, where the poll below
      // cannot see it: the event would wait for the next heartbeat.
      if (XEventsQueued(display_, QueuedAlready) > 0 || XEventsQueued(grab_display_, QueuedAlready) > 0) continue;
      pollfd fds[4] = {{ConnectionNumber(display_), POLLIN, 0},
                       {timer_fd, POLLIN, 0},
                       {in_.quit_fd, POLLIN, 0},
                       {ConnectionNumber(grab_display_), POLLIN, 0}};
      // No timeout is needed, as the timer wakes the poll at least once a second.
      int n = poll(fds, 4, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("hotkey message loop failed", errno);
      }
      // Quitting is checked before the heartbeat and ends the thread without an event to the sink.
      if (fds[2].revents) return;
      if (fds[1].revents & POLLIN) {
        std::uint64_t ticks = 0;
        // The read resets the timer's counter. Ticks missed during a delay are collected in it and
        // lead to a single heartbeat.
        if (read(timer_fd, &ticks, sizeof ticks) == sizeof ticks)
          in_.matcher.on_heartbeat(std::chrono::steady_clock::now(), in_.events);
      }
      for (int i : {0, 3}) {
        // Entries 0 and 3 are the X connections. If POLLIN is set too, unread data remains, and
        // the next drain will read it and meet the error itself.
        if ((fds[i].revents & (POLLERR | POLLHUP)) && !(fds[i].revents & POLLIN)) {
          // The server hung up: a round trip lets Xlib's I/O error path see it.
          XSync(i == 0 ? display_ : grab_display_, False);
          return fail("hotkey message loop failed", ECONNRESET);
        }
      }
    }
  }

  void handle(XEvent& ev) {
    if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_) {
      if (!XGetEventData(display_, &ev.xcookie)) return;
      const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
      const auto now = std::chrono::steady_clock::now();
      // The cases leave with break, not return, so that XFreeEventData below runs for each event
      // whose data was fetched.
      switch (ev.xcookie.evtype) {
        case XI_RawKeyPress:
        case XI_RawKeyRelease: {
          // Our own key output: ignored, like events that carry its marker.
          // Keys that others inject through XTest count like physical ones.
          const bool press = ev.xcookie.evtype == XI_RawKeyPress;
          // The journal is asked only about events from the XTest keyboard, so a physical press
          // cannot use up an entry meant for injected output.
          if (raw->sourceid == xtest_keyboard_ &&
              platform::injected_key_journal().consume({static_cast<std::uint32_t>(raw->detail), press}, now))
            break;
          VkCode code = keys_.lookup(static_cast<unsigned>(raw->detail), numlock_on_);
          if (code.vk == 0) break;
          in_.matcher.on_key({code.vk, code.extended, press}, now, in_.events);
          break;
        }
        case XI_RawButtonPress:
        case XI_RawButtonRelease: {
          HookMouseInput input;
          input.down = ev.xcookie.evtype == XI_RawButtonPress;
          // Buttons 8 and 9 are the side buttons. Other buttons, such as 1 and 3, still reach the
          // matcher, with `button` left at its default.
          if (raw->detail == 2) input.button = HookMouseButton::middle;
          if (raw->detail == 8) input.button = HookMouseButton::x1;
          if (raw->detail == 9) input.button = HookMouseButton::x2;
          in_.matcher.on_mouse(input, now, in_.events);
          break;
        }
        case XI_RawMotion: in_.matcher.on_mouse({}, now, in_.events); break;
        default: break;
      }
      XFreeEventData(display_, &ev.xcookie);
      return;
    }
    if (ev.type == xkb_event_) {
      // XKB events share one X event type, and xkb_type tells them apart.
      const auto* xkb = reinterpret_cast<const XkbAnyEvent*>(&ev);
      if (xkb->xkb_type == XkbStateNotify) {
        numlock_on_ = (reinterpret_cast<const XkbStateNotifyEvent*>(&ev)->locked_mods & keys_.numlock_mask) != 0;
      } else if (xkb->xkb_type == XkbNewKeyboardNotify || xkb->xkb_type == XkbMapNotify) {
        // A new map can move a combination to other key codes, so the table is rebuilt first and
        // the grabs are then derived from it.
        keys_.build(display_);
        apply_grabs();
        XFlush(grab_display_);
      }
    }
    // Core key and button events of our grabs: nothing to do, they are swallowed.
  }

  // Without a matching device the id stays -1, which no event carries, and nothing is filtered as
  // our own output.
  void find_xtest_keyboard() {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      if (platform::kXTestKeyboardDeviceName == devices[i].name) xtest_keyboard_ = devices[i].deviceid;
    }
    if (devices) XIFreeDeviceInfo(devices);
  }

  // Change notifications tell only about later switches, so the starting state has to be read
  // once.
  void read_numlock() {
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success)
      numlock_on_ = (state.locked_mods & keys_.numlock_mask) != 0;
  }

  // The lock-key variants (CapsLock, NumLock) of a modifier mask.
  std::vector<unsigned> lock_variants(unsigned mask) const {
    // X compares a grab with the full modifier state, locks included, so each lock state needs a
    // grab of its own. With Ctrl = 4, CapsLock = 2 and NumLock = 16 the result is 4, 6, 20 and 22.
    // Without a NumLock modifier the list starts as 4, 6, 4, 6, which is why duplicates are
    // removed.
    std::vector<unsigned> out;
    for (unsigned lock : {0u, static_cast<unsigned>(LockMask)})
      for (unsigned num : {0u, keys_.numlock_mask}) out.push_back(mask | lock | num);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // The modifier masks under which an entry's combination is held.
  std::vector<unsigned> entry_masks(const HookBindingEntry& e, unsigned without = 0) const {
    // The bits in `without` are dropped from the result and, because `others` is computed from the
    // full requirement, are not added again as optional ones.
    const unsigned required = modifier_mask(e.required) & ~without;
    std::vector<unsigned> masks{required};
    if (!e.exact) {
      const unsigned others = (ControlMask | Mod1Mask | ShiftMask | Mod4Mask) & ~modifier_mask(e.required);
      // Walks through the non-empty subsets of the optional modifiers. With Ctrl required,
      // `others` is 1 + 8 + 64 = 73, and sub takes 73, 72, 65, 64, 9, 8, 1. Together with the bare
      // requirement that makes eight masks.
      for (unsigned sub = others; sub != 0; sub = (sub - 1) & others) masks.push_back(required | sub);
    }
    return masks;
  }

  void grab_keycode_for(const HookBindingEntry& e, unsigned kc, std::uint32_t code, unsigned without) {
    for (unsigned mask : entry_masks(e, without)) {
      for (unsigned full : lock_variants(mask)) {
        const bool numlock = keys_.numlock_mask && (full & keys_.numlock_mask);
        // A keypad key changes its code with NumLock, so it is grabbed only in the lock states
        // where it yields the wanted code: 0x67 with NumLock on, 0x24 with it off. In the other
        // state it still reaches the focused window.
        if (keys_.lookup(kc, numlock).vk != code) continue;
        XGrabKey(grab_display_, static_cast<int>(kc), full, grab_root_, False, GrabModeAsync, GrabModeAsync);
      }
    }
  }

  // Starts by releasing all passive grabs, so it can run again after a map change without leaving
  // grabs on old key codes. It relies on keys_ being up to date.
  void apply_grabs() {
    XUngrabKey(grab_display_, AnyKey, AnyModifier, grab_root_);
    XUngrabButton(grab_display_, AnyButton, AnyModifier, grab_root_);
    if (in_.matcher.mode() == HookBackendMode::capturing) {
      // While capturing, these buttons are swallowed under every modifier state. Buttons 1 and 3
      // are not grabbed, so ordinary clicks keep working, and the keyboard is covered by the full
      // grab made in body().
      for (unsigned button : {2u, 8u, 9u})
        XGrabButton(grab_display_, button, AnyModifier, grab_root_, False, ButtonPressMask | ButtonReleaseMask,
                    GrabModeAsync, GrabModeAsync, None, None);
      return;
    }
    int min = 0, max = 0;
    XDisplayKeycodes(display_, &min, &max);
    for (const auto& e : in_.matcher.entries()) {
      switch (e.key.kind) {
        case HookKey::Kind::keyboard:
          // Several key codes can carry the same code, so the search does not stop at the first
          // match.
          for (int kc = min; kc <= max && kc < 256; ++kc) grab_keycode_for(e, static_cast<unsigned>(kc), e.key.code, 0);
          break;
        case HookKey::Kind::mouse: {
          const unsigned button = e.key.button == HookMouseButton::middle ? 2
                                  : e.key.button == HookMouseButton::x1   ? 8
                                                                          : 9;
          for (unsigned mask : entry_masks(e))
            for (unsigned full : lock_variants(mask))
              XGrabButton(grab_display_, button, full, grab_root_, False, ButtonPressMask | ButtonReleaseMask,
                          GrabModeAsync, GrabModeAsync, None, None);
          break;
        }
        case HookKey::Kind::none: {
          // The last of the modifiers to go down completes the combination.
          struct Side {
            bool needed;
            unsigned mask;
            std::uint32_t left, right;
          };
          const Side sides[] = {{e.required.ctrl, ControlMask, vk::kLControl, vk::kRControl},
                                {e.required.alt, Mod1Mask, vk::kLMenu, vk::kRMenu},
                                {e.required.shift, ShiftMask, vk::kLShift, vk::kRShift},
                                {e.required.win, Mod4Mask, vk::kLWin, vk::kRWin}};
          // The state that X compares is the one before the press and lacks the modifier going
          // down. For Ctrl+Shift the Ctrl keys are therefore grabbed under Shift, and the Shift
          // keys under Ctrl.
          for (const auto& side : sides) {
            if (!side.needed) continue;
            for (int kc = min; kc <= max && kc < 256; ++kc) {
              const auto code = keys_.lookup(static_cast<unsigned>(kc), false).vk;
              if (code == side.left || code == side.right)
                grab_keycode_for(e, static_cast<unsigned>(kc), code, side.mask);
            }
          }
          break;
        }
      }
    }
  }

  HookThreadInput in_;
  Display* display_ = nullptr;       // observes: raw events, keyboard state
  Display* grab_display_ = nullptr;  // swallows: passive grabs, the capture's keyboard grab
  Window root_ = 0;
  Window grab_root_ = 0;
  int xi_opcode_ = 0;
  int xkb_event_ = 0;
  int xtest_keyboard_ = -1;
  bool numlock_on_ = false;
  KeyTable keys_;
};

// Owns at most one running hook thread and the mode that goes with it. Its members have no lock,
// so calls must not overlap. Starting either mode first stops the previous thread, and a failed
// stop prevents the start.
class X11HookBackend final : public HotkeyBackend {
 public:
  explicit X11HookBackend(std::string display_name) : display_name_(std::move(display_name)) {}
  ~X11HookBackend() override {
    // Released without a stop: the thread is asked to quit and joined; one
    // that does not end in time is let go (logged).
    if (thread_) let_go(std::move(*thread_), std::chrono::steady_clock::now() + kStopTimeout);
  }

  Result<void, Error> start_listening(const HotkeyBinding& primary, const std::optional<HotkeyBinding>& first_extra,
                                      const std::optional<HotkeyBinding>& second_extra, HookEventSink sink) override {
    if (auto stopped = stop(); !stopped) return stopped;
    // The matcher is made before the thread, so bindings it refuses start nothing. The previous
    // listener has already been stopped by then, and the mode is idle.
    auto matcher = VOXMERIN_TRY(HookMatcher::listening(primary, first_extra, second_extra));
    if (auto started = start_thread(std::move(matcher), std::move(sink)); !started) return started;
    mode_ = HookBackendMode::listening;
    return Ok{};
  }

  Result<void, Error> start_capture(HookEventSink sink) override {
    if (auto stopped = stop(); !stopped) return stopped;
    // The modifiers held at this moment are read beforehand, as their presses happened before the
    // new thread could see them.
    if (auto started = start_thread(HookMatcher::capturing(held_modifiers()), std::move(sink)); !started)
      return started;
    mode_ = HookBackendMode::capturing;
    return Ok{};
  }

  // On a timeout the thread and mode are kept, so a later call can try again. A thread that
  // panicked has ended, so the state is cleared before the error is returned.
  Result<void, Error> stop() override {
    if (!thread_) {
      mode_ = HookBackendMode::idle;
      return Ok{};
    }
    std::optional<int> post_error;
    const std::uint64_t one = 1;
    // Makes the eventfd readable, which wakes the thread's poll. A write error is only remembered
    // at first and matters if the thread then fails to end in time.
    if (write(thread_->quit.get(), &one, sizeof one) != sizeof one) post_error = errno;
    auto joined = thread_->thread.join_until(std::chrono::steady_clock::now() + kStopTimeout);
    if (joined.outcome == JoinOutcome::timed_out) {
      if (post_error)
        return Err(Error{Kind::BackendStopFailed, "failed to post WM_QUIT to hotkey hook thread (" +
                                                      std::to_string(*post_error) +
                                                      ") and thread did not stop in time"});
      return Err(Error{Kind::BackendStopFailed, "hotkey hook thread did not stop in time"});
    }
    thread_.reset();
    mode_ = HookBackendMode::idle;
    if (joined.outcome == JoinOutcome::panicked)
      return Err(Error{Kind::BackendStopFailed, "hotkey hook thread panicked while stopping"});
    return Ok{};
  }

  HookBackendMode mode() const override { return mode_; }

 private:
  static constexpr std::chrono::milliseconds kStopTimeout{1500};

  // Keeps the thread together with the descriptor it polls, because the two must be given up
  // together.
  struct Running {
    NamedThread thread;
    UniqueFd quit;
  };

  // Asks the thread to quit and joins it by `deadline`; a thread still
  // running then is detached (logged) and keeps its quit descriptor open.
  static void let_go(Running running, MonotonicTime deadline) {
    const std::uint64_t one = 1;
    (void)!write(running.quit.get(), &one, sizeof one);
    // Closing the descriptor under a detached thread would free its number for reuse, and the
    // thread could end up polling an unrelated file.
    if (running.thread.join_or_detach(deadline).outcome == JoinOutcome::detached) (void)running.quit.release();
  }

  // Spawns the thread and waits until it reports in. thread_ is set only after that, so a failed
  // start leaves no half-started thread there.
  Result<void, Error> start_thread(HookMatcher matcher, HookEventSink sink) {
    UniqueFd quit(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    auto [init_tx, init_rx] = make_channel<int>();
    auto input = std::make_shared<HookThreadInput>(
        HookThreadInput{std::move(matcher), std::move(sink), std::move(init_tx), quit.get(), display_name_});
    auto spawned = NamedThread::spawn("", [input] {  // the hook thread has no name of its own
      HookThread thread(std::move(*input));
      thread.run();
    });
    if (!spawned) return Err(Error{Kind::BackendStartFailed, "failed to spawn hotkey hook thread: " + spawned.error()});
    // Drops this side's share, leaving the input to the thread's closure.
    input.reset();
    auto got = init_rx.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!got || !*got) {
      // The late thread gets another 100 ms to end and is detached after that, so the caller is
      // not held up much longer.
      let_go(Running{std::move(*spawned), std::move(quit)},
             std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      return Err(Error{Kind::BackendStartFailed, "hotkey hook thread did not initialize in time"});
    }
    if (thread_) let_go(std::move(*thread_), std::chrono::steady_clock::now() + kStopTimeout);
    thread_ = Running{std::move(*spawned), std::move(quit)};
    return Ok{};
  }

  // Uses a short-lived connection of its own. If none can be opened, no modifiers are reported as
  // held and the capture still starts.
  HookModifiers held_modifiers() const {
    HookModifiers held;
    Display* d = open_hook_display(display_name_);
    if (!d) return held;
    char keys[32] = {};
    XQueryKeymap(d, keys);
    KeyTable table;
    table.build(d);
    for (unsigned kc = 0; kc < 256; ++kc) {
      // The key map holds one bit per key code: code 37 is bit 5 of byte 4.
      if (!(keys[kc / 8] & (1 << (kc % 8)))) continue;
      switch (table.lookup(kc, false).vk) {
        case vk::kLControl:
        case vk::kRControl: held.ctrl = true; break;
        case vk::kLMenu:
        case vk::kRMenu: held.alt = true; break;
        case vk::kLShift:
        case vk::kRShift: held.shift = true; break;
        case vk::kLWin:
        case vk::kRWin: held.win = true; break;
        default: break;
      }
    }
    close_hook_display(d, connection_broken(d));
    return held;
  }

  std::string display_name_;
  std::optional<Running> thread_;
  HookBackendMode mode_ = HookBackendMode::idle;
};

}  // namespace

// The backend starts out idle and opens no X connection until listening or capturing begins, so a
// wrong display name does not show here.
std::unique_ptr<HotkeyBackend> make_x11_hook_backend(std::string display_name) {
  return std::make_unique<X11HookBackend>(std::move(display_name));
}

}  // namespace voxmerin
