// Synthetic keys through XTest.
//
// Virtual keys are pressed on the key codes that carry their key symbols.
// Text is typed through key codes lent to its characters: spare codes
// (without any symbol) and codes that carry only multimedia symbols (their
// symbols are saved and put back), leaving out codes that another client has
// grabbed or that are held down.
//
// A receiving application translates a key event with the keyboard mapping
// in force when it takes the event off its queue, not when it was sent. So a
// lent code may be given another character only once the receiver has taken
// every event sent through it: text with more distinct characters than there
// are codes goes out in chunks, and between two chunks the focused window is
// pinged (_NET_WM_PING, answered on the root window after the events queued
// before the ping). A window that takes no pings gets a pause instead.
//
// The lent codes keep their characters after a burst, so a following burst
// reuses them; a thread of the injector gives them back a while after the
// last burst, once the receiver has answered a ping.
//
// A burst goes out under a server grab, chunk by chunk: no other client's
// key event gets between the check of the guard keys and the events, and a
// key that the server took from a physical keyboard meanwhile shows in the
// second check, still under the grab, right after the events.
//
// Every event that goes out is recorded in the injected-key journal, which
// the hotkey listener consumes, and only events that the server reports
// back: the XTest device has key states of its own, shared with every other
// client that injects through it (on-screen keyboards, remote desktops,
// automation tools). A press of a key that it already holds makes no event
// when the key is a modifier (or does not repeat), so such a press is not
// sent, and neither is its release: Ctrl+V while an on-screen keyboard holds
// Ctrl presses only V, and the user's Ctrl stays down.

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/platform/injected_input.hpp"
#include "voxmerin/platform/keyboard_injector.hpp"
#include "voxmerin/platform/x11_connection.hpp"
#include "voxmerin/platform/x11_ping.hpp"

namespace voxmerin::platform {
namespace {

std::optional<KeySym> keysym_of_virtual_key(std::uint16_t vk) {
  switch (vk) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0D: return XK_Return;
    case 0x10: return XK_Shift_L;
    case 0x11: return XK_Control_L;
    case 0x12: return XK_Alt_L;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x2E: return XK_Delete;
    case 0x5B: return XK_Super_L;
    case 0x5C: return XK_Super_R;
    default: break;
  }
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  return std::nullopt;
}

// The key symbols that count as the held state of a virtual key.
std::vector<KeySym> held_keysyms(std::uint16_t vk) {
  switch (vk) {
    case 0x10: return {XK_Shift_L, XK_Shift_R};
    case 0x11: return {XK_Control_L, XK_Control_R};
    case 0x12: return {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R};
    case 0x5B: return {XK_Super_L};
    case 0x5C: return {XK_Super_R};
    default: break;
  }
  if (auto sym = keysym_of_virtual_key(vk)) return {*sym};
  return {};
}

// Per key code: whether it carries a modifier.
std::vector<bool> modifier_codes(Display* display) {
  std::vector<bool> modifier(256, false);
  if (XModifierKeymap* mods = XGetModifierMapping(display)) {
    for (int i = 0; i < 8 * mods->max_keypermod; ++i) modifier[mods->modifiermap[i]] = true;
    XFreeModifiermap(mods);
  }
  return modifier;
}

// The name a held key is shown by, as the hotkey texts name keys; other
// keys by their key symbol's name.
std::string key_name(KeySym sym) {
  if (sym >= XK_a && sym <= XK_z) return std::string(1, static_cast<char>('A' + (sym - XK_a)));
  if (sym >= XK_A && sym <= XK_Z) return std::string(1, static_cast<char>('A' + (sym - XK_A)));
  if (sym >= XK_0 && sym <= XK_9) return std::string(1, static_cast<char>('0' + (sym - XK_0)));
  if (sym >= XK_F1 && sym <= XK_F24) return "F" + std::to_string(sym - XK_F1 + 1);
  if (sym >= XK_KP_0 && sym <= XK_KP_9) return "Numpad" + std::to_string(sym - XK_KP_0);
  static const std::map<KeySym, std::string_view> names = {{XK_BackSpace, "Backspace"},
                                                           {XK_Tab, "Tab"},
                                                           {XK_Return, "Enter"},
                                                           {XK_Caps_Lock, "CapsLock"},
                                                           {XK_Escape, "Escape"},
                                                           {XK_space, "Space"},
                                                           {XK_Prior, "PageUp"},
                                                           {XK_Next, "PageDown"},
                                                           {XK_End, "End"},
                                                           {XK_Home, "Home"},
                                                           {XK_Left, "ArrowLeft"},
                                                           {XK_Up, "ArrowUp"},
                                                           {XK_Right, "ArrowRight"},
                                                           {XK_Down, "ArrowDown"},
                                                           {XK_Insert, "Insert"},
                                                           {XK_Delete, "Delete"},
                                                           {XK_Num_Lock, "NumLock"},
                                                           {XK_Scroll_Lock, "ScrollLock"},
                                                           {XK_Print, "PrintScreen"},
                                                           {XK_Pause, "Pause"},
                                                           {XK_semicolon, "Semicolon"},
                                                           {XK_equal, "Equal"},
                                                           {XK_comma, "Comma"},
                                                           {XK_minus, "Minus"},
                                                           {XK_period, "Period"},
                                                           {XK_slash, "Slash"},
                                                           {XK_grave, "Backquote"},
                                                           {XK_bracketleft, "BracketLeft"},
                                                           {XK_backslash, "Backslash"},
                                                           {XK_bracketright, "BracketRight"},
                                                           {XK_apostrophe, "Quote"},
                                                           {XK_KP_Multiply, "NumpadMultiply"},
                                                           {XK_KP_Add, "NumpadAdd"},
                                                           {XK_KP_Subtract, "NumpadSubtract"},
                                                           {XK_KP_Decimal, "NumpadDecimal"},
                                                           {XK_KP_Divide, "NumpadDivide"},
                                                           {XK_KP_Enter, "NumpadEnter"}};
  if (auto it = names.find(sym); it != names.end()) return std::string(it->second);
  const char* text = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
  return text ? std::string(text) : std::string("?");
}

KeySym keysym_of_character(char32_t c) {
  switch (c) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0A:
    case 0x0D: return XK_Return;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000u | c);
}

// The vendor range of multimedia and launcher symbols (XF86AudioMute, ...).
bool is_multimedia_keysym(KeySym sym) { return sym >= 0x1008FF00 && sym <= 0x1008FFFF; }

struct KeyboardMap {
  int min_code = 0;
  int max_code = 0;
  int per_code = 0;
  std::vector<KeySym> syms;  // (max - min + 1) * per_code

  KeySym at(int code, int index) const { return syms[static_cast<std::size_t>((code - min_code) * per_code + index)]; }
  std::vector<KeySym> row(int code) const {
    auto begin = syms.begin() + (code - min_code) * per_code;
    return std::vector<KeySym>(begin, begin + per_code);
  }
};

// One key press or release to send: a key code, or a character to be typed
// through a lent code. `events_done` is the number of input events handled
// once this one has been sent.
struct Action {
  KeyCode code = 0;
  KeySym character = NoSymbol;
  bool press = false;
  std::uint32_t events_done = 0;
};

// The lent codes and the characters they carry during one burst. A code sent
// since the receiver last caught up is pending: it keeps its character until
// the next synchronisation. Codes keep their characters for later repeats; a
// free code is taken least recently used first (lowest code on a tie, so the
// new mappings of a chunk tend to be neighbours).
class CodePool {
 public:
  struct Slot {
    KeyCode code = 0;
    KeySym symbol = NoSymbol;
    bool pending = false;
    std::uint64_t last_use = 0;
  };
  struct Remap {
    KeyCode code = 0;
    KeySym symbol = NoSymbol;
  };

  explicit CodePool(std::vector<Slot> slots) : slots_(std::move(slots)) {
    std::sort(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) { return a.code < b.code; });
  }

  bool empty() const { return slots_.empty(); }

  // The code that carries `sym`, or a free code given it (added to
  // `remaps`); none while every code is pending.
  std::optional<KeyCode> take(KeySym sym, std::vector<Remap>& remaps) {
    ++clock_;
    for (Slot& slot : slots_) {
      if (slot.symbol == sym) return use(slot);
    }
    Slot* pick = nullptr;
    for (Slot& slot : slots_) {
      if (!slot.pending && (!pick || slot.last_use < pick->last_use)) pick = &slot;
    }
    if (!pick) return std::nullopt;
    pick->symbol = sym;
    remaps.push_back({pick->code, sym});
    return use(*pick);
  }

  // The receiver has taken every event sent so far.
  void caught_up() {
    for (Slot& slot : slots_) slot.pending = false;
  }

 private:
  KeyCode use(Slot& slot) {
    slot.pending = true;
    slot.last_use = clock_;
    return slot.code;
  }

  std::vector<Slot> slots_;
  std::uint64_t clock_ = 0;
};

// Pings `receiver` and waits, until `deadline`, for its answer on the root
// window: every event queued for it before the ping has then been taken off
// its queue. Other events of this connection are dropped. `stop` ends the
// wait early.
bool ping_and_wait(Display* display, const X11PingAtoms& atoms, Window receiver, long token, MonotonicTime deadline,
                   const std::atomic<bool>* stop = nullptr) {
  const Window root = DefaultRootWindow(display);
  X11ErrorTrap trap(display);  // the receiver may be gone
  // The answer is sent to the root window for substructure listeners.
  XSelectInput(display, root, SubstructureNotifyMask);
  send_x11_ping(display, atoms, receiver, token);
  XFlush(display);
  bool answered = false;
  // A receiver that went away answers nothing: BadWindow ends the wait.
  while (!answered && !trap.failed() && !(stop && stop->load())) {
    if (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      answered = is_x11_ping_answer(event, atoms, root, receiver, token);
      continue;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    (void)poll(&fd, 1, static_cast<int>(std::min<long long>(left.count() + 1, stop ? 50 : left.count() + 1)));
  }
  XSelectInput(display, root, NoEventMask);
  XSync(display, False);
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
  }
  return answered;
}

// The keys the XTest device holds, and what the server makes of one more
// event of it.
struct XTestKeys {
  Display* display = nullptr;
  char down[32] = {};
  std::optional<std::vector<bool>> modifier;  // read on first need
  std::optional<XKeyboardState> control;

  bool is_down(KeyCode code) const { return (down[code / 8] & (1 << (code % 8))) != 0; }
  void set(KeyCode code, bool press) {
    if (press) {
      down[code / 8] = static_cast<char>(down[code / 8] | (1 << (code % 8)));
    } else {
      down[code / 8] = static_cast<char>(down[code / 8] & ~(1 << (code % 8)));
    }
  }

  // Whether an event is to be sent. A press of a key the device holds makes
  // an event only as a repeat: never for a modifier or a key that does not
  // repeat. Such a press is left out, and so is the release of a key in
  // `kept` (the release that went with it). A release always makes one.
  bool goes_out(KeyCode code, bool press, std::set<KeyCode>& kept) {
    if (!press) {
      if (kept.erase(code) > 0) return false;
      set(code, false);
      return true;
    }
    if (is_down(code) && !repeats(code)) {
      kept.insert(code);
      return false;
    }
    set(code, true);
    return true;
  }

  bool repeats(KeyCode code) {
    if (!modifier) modifier = modifier_codes(display);
    if ((*modifier)[code]) return false;
    if (!control) {
      control.emplace();
      XGetKeyboardControl(display, &*control);
    }
    return control->global_auto_repeat == AutoRepeatModeOn &&
           (control->auto_repeats[code / 8] & (1 << (code % 8))) != 0;
  }
};

// Keeps the server to this connection's requests for the scope. The server
// still takes input from the devices meanwhile.
class ServerGrab {
 public:
  explicit ServerGrab(Display* display) : display_(display) { XGrabServer(display_); }
  ~ServerGrab() {
    XUngrabServer(display_);
    XFlush(display_);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  Display* display_;
};

// A lent code: the character it carries now and the symbols it had before.
struct Lent {
  KeySym symbol = NoSymbol;
  std::vector<KeySym> original;
};

// Writes rows of `width` symbols for the codes of `rows`, one request per run
// of neighbouring codes (each request makes every client reload its keymap).
void write_rows(Display* display, const std::map<KeyCode, std::vector<KeySym>>& rows, int width) {
  auto it = rows.begin();
  while (it != rows.end()) {
    const KeyCode first = it->first;
    std::vector<KeySym> syms;
    int count = 0;
    while (it != rows.end() && it->first == first + count) {
      syms.insert(syms.end(), it->second.begin(), it->second.end());
      ++count;
      ++it;
    }
    XChangeKeyboardMapping(display, first, width, syms.data(), count);
  }
}

class X11KeyboardInjector final : public KeyboardInjector {
 public:
  explicit X11KeyboardInjector(X11InjectorOptions options) : options_(options) {}

  ~X11KeyboardInjector() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    restore_changed_.notify_all();
    if (restorer_.joinable()) (void)restorer_.join();
    // The last burst may still be on its way through the receiver's queue
    // (a short-lived key output is dropped right after its one insertion).
    std::lock_guard lock(mutex_);
    if (!lent_.empty() && display_ && !x11_connection_broken(display_.get())) {
      if (!restore_receivers_.empty()) {
        catch_up_all(display_.get(), atoms_, restore_receivers_);
      } else if (restore_due_) {
        std::this_thread::sleep_until(
            std::min(*restore_due_, std::chrono::steady_clock::now() + options_.keymap_restore_delay));
      }
    }
    restore_locked();
  }

  SendResult send(std::span<const KeyEvent> events, std::span<const std::uint16_t> guard) override {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (!display) return {};
    auto map = read_map(display);
    if (!map) return {};

    // Plan the actions; an unknown virtual key ends the plan there.
    std::vector<Action> actions;
    actions.reserve(events.size());
    std::uint32_t planned = 0;
    char16_t high = 0;
    bool unknown_key = false;
    for (const KeyEvent& event : events) {
      Action action;
      bool emit = true;
      switch (event.action) {
        case KeyAction::VkDown:
        case KeyAction::VkUp: {
          auto sym = keysym_of_virtual_key(event.value);
          KeyCode code = sym ? XKeysymToKeycode(display, *sym) : 0;
          if (code == 0) unknown_key = true;
          action.code = code;
          action.press = event.action == KeyAction::VkDown;
          break;
        }
        case KeyAction::UnicodeDown:
        case KeyAction::UnicodeUp: {
          char16_t unit = event.value;
          bool press = event.action == KeyAction::UnicodeDown;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The high half of a pair: the character is known with the low half.
            if (press) high = unit;
            emit = false;
            break;
          }
          char32_t c = unit;
          if (unit >= 0xDC00 && unit <= 0xDFFF) {
            c = high ? 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD;
            if (!press) high = 0;
          }
          action.character = keysym_of_character(c);
          action.press = press;
          break;
        }
      }
      if (unknown_key) break;
      ++planned;
      if (emit) {
        action.events_done = planned;
        actions.push_back(action);
      } else if (!actions.empty()) {
        actions.back().events_done = planned;
      }
    }
    std::uint32_t accepted = actions.empty() ? planned : 0;

    // Caps Lock would turn typed letters into capitals: it is released for
    // the burst (the events carry the state they were sent with) and locked
    // again right after it.
    const bool typing =
        std::any_of(actions.begin(), actions.end(), [](const Action& a) { return a.character != NoSymbol; });
    bool caps_locked = false;
    Window receiver = None;
    std::optional<CodePool> pool;
    if (typing) {
      XkbStateRec xkb{};
      if (XkbGetState(display, XkbUseCoreKbd, &xkb) == Success) caps_locked = (xkb.locked_mods & LockMask) != 0;
      if (caps_locked) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
      receiver = x11_ping_receiver(display, atoms_, x11_focus_window(display));
      pool.emplace(typing_codes(display, *map));
    }
    bool receiver_answers = receiver != None;

    // The receiver has taken everything sent so far, or had its pause.
    auto catch_up = [&] {
      XFlush(display);
      if (receiver_answers) {
        const auto deadline = std::chrono::steady_clock::now() + options_.receiver_sync_timeout;
        receiver_answers = ping_and_wait(display, atoms_, receiver, next_x11_ping_token(), deadline);
      } else {
        XSync(display, False);
        std::this_thread::sleep_for(options_.chunk_switch_delay);
      }
      pool->caught_up();
    };

    // One chunk at a time: as far as the free codes reach, its new mappings
    // in as few requests as possible, then its key events; the check of the
    // guard, the chunk and the check after it under one server grab.
    std::size_t next = 0;
    bool failed = false;
    std::vector<std::uint16_t> held;
    std::optional<std::vector<bool>> modifiers;  // read under each grab once
    std::set<KeyCode> kept;                      // pressed already by someone else: neither pressed nor released by us
    while (next < actions.size() && !failed && held.empty()) {
      std::vector<CodePool::Remap> remaps;
      std::size_t end = next;
      for (; end < actions.size(); ++end) {
        Action& action = actions[end];
        if (action.character == NoSymbol) continue;
        auto code = pool->take(action.character, remaps);
        if (!code) break;
        action.code = *code;
      }
      if (end == next) {
        if (pool->empty()) break;  // no code to type through at all
        catch_up();
        continue;
      }
      {
        ServerGrab grab(display);
        modifiers.reset();
        held = held_keys(display, *map, guard, modifiers);
        if (!held.empty()) break;
        lend(display, *map, remaps);
        // A round trip under the grab: from here on the server takes no
        // other client's requests, so the journal's order is the server's.
        XTestKeys xtest = xtest_keys(display);
        std::vector<const Action*> out;
        std::vector<InjectedKey> records;
        for (std::size_t i = next; i < end; ++i) {
          const Action& action = actions[i];
          if (!xtest.goes_out(action.code, action.press, kept)) continue;
          out.push_back(&action);
          records.push_back({action.code, action.press});
        }
        const auto burst = injected_key_journal().record_burst(records, std::chrono::steady_clock::now());
        std::size_t sent = 0;
        for (; next < end; ++next) {
          const Action& action = actions[next];
          if (sent < out.size() && out[sent] == &action) {
            if (!XTestFakeKeyEvent(display, action.code, action.press ? True : False, CurrentTime)) {
              failed = true;
              break;
            }
            ++sent;
          }
          accepted = action.events_done;
        }
        if (failed) injected_key_journal().withdraw(burst, sent);
        // The round trip lets the server handle our events, and every device
        // event queued before them, before it answers.
        if (!failed) held = held_keys(display, *map, guard, modifiers);
      }
      if (!failed && held.empty() && next < actions.size()) catch_up();
    }
    if (caps_locked) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
    // The check after the events was the burst's last round trip: what
    // follows only needs to go out.
    XFlush(display);
    if (x11_connection_broken(display)) accepted = 0;
    // Keymap notifications and the like: nothing to do with them.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
    if (typing && !lent_.empty()) schedule_restore(receiver_answers ? receiver : None);
    return SendResult{accepted, 0, std::move(held)};
  }

  std::vector<std::string> held_key_names() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    Display* display = connection();
    if (!display) return names;
    auto map = read_map(display);
    if (!map) return names;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    const std::vector<bool> modifier = modifier_codes(display);
    for (int code = map->min_code; code <= map->max_code && code < 256; ++code) {
      if (!(keys[code / 8] & (1 << (code % 8))) || modifier[static_cast<std::size_t>(code)]) continue;
      names.push_back(key_name(map->at(code, 0)));
    }
    return names;
  }

  std::vector<std::uint16_t> held_keys(std::span<const std::uint16_t> virtual_keys) override {
    std::lock_guard lock(mutex_);
    if (virtual_keys.empty()) return {};
    Display* display = connection();
    if (!display) return {};
    auto map = read_map(display);
    if (!map) return {};
    std::optional<std::vector<bool>> modifiers;
    return held_keys(display, *map, virtual_keys, modifiers);
  }

 private:
  // The keys of `virtual_keys` that are down now, in their order (one round
  // trip, and one more for the modifier codes the first time a check needs
  // them: `modifiers` keeps them for the caller's next check; none asked,
  // none made).
  static std::vector<std::uint16_t> held_keys(Display* display, const KeyboardMap& map,
                                              std::span<const std::uint16_t> virtual_keys,
                                              std::optional<std::vector<bool>>& modifiers) {
    std::vector<std::uint16_t> held;
    if (virtual_keys.empty()) return held;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    auto is_down = [&](int code) { return (keys[code / 8] & (1 << (code % 8))) != 0; };
    for (std::uint16_t vk : virtual_keys) {
      bool down = false;
      if (vk == kAnyNonModifierKey) {
        if (!modifiers) modifiers = modifier_codes(display);
        const std::vector<bool>& modifier = *modifiers;
        for (int code = map.min_code; code <= map.max_code && code < 256 && !down; ++code) {
          down = is_down(code) && !modifier[static_cast<std::size_t>(code)];
        }
      } else {
        const auto wanted = held_keysyms(vk);
        for (int code = map.min_code; code <= map.max_code && code < 256 && !down; ++code) {
          if (!is_down(code)) continue;
          for (int i = 0; i < map.per_code && !down; ++i) {
            down = std::find(wanted.begin(), wanted.end(), map.at(code, i)) != wanted.end();
          }
        }
      }
      if (down) held.push_back(vk);
    }
    return held;
  }

  // The keys the XTest device holds now (one round trip); none known when
  // the server has no such device.
  XTestKeys xtest_keys(Display* display) {
    XTestKeys keys;
    keys.display = display;
    if (!xtest_device_) {
      int count = 0;
      if (XDeviceInfo* devices = XListInputDevices(display, &count)) {
        for (int i = 0; i < count && !xtest_device_; ++i) {
          if (devices[i].name && kXTestKeyboardDeviceName == devices[i].name) {
            X11ErrorTrap trap(display);
            xtest_device_ = XOpenDevice(display, devices[i].id);
          }
        }
        XFreeDeviceList(devices);
      }
    }
    XDeviceState* state = xtest_device_ ? XQueryDeviceState(display, xtest_device_) : nullptr;
    if (!state) {
      XSync(display, False);  // the round trip all the same
      return keys;
    }
    const XInputClass* item = state->data;
    for (int i = 0; i < state->num_classes; ++i) {
      if (item->c_class == KeyClass) {
        const auto* key_state = reinterpret_cast<const XKeyState*>(item);
        std::memcpy(keys.down, key_state->keys, sizeof keys.down);
      }
      item = reinterpret_cast<const XInputClass*>(reinterpret_cast<const char*>(item) + item->length);
    }
    XFreeDeviceState(state);
    return keys;
  }

  Display* connection() {
    if (display_ && x11_connection_broken(display_.get())) {
      xtest_device_ = nullptr;  // went with its connection
      display_.reset();
      lent_.clear();  // that server and its keymap are gone
    }
    if (!display_) {
      std::string error;
      display_ = open_x11_display(error);
      if (!display_) return nullptr;
      int event = 0, err = 0, major = 0, minor = 0;
      int xkb_opcode = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
      if (!XTestQueryExtension(display_.get(), &event, &err, &major, &minor) ||
          !XkbQueryExtension(display_.get(), &xkb_opcode, &event, &err, &xkb_major, &xkb_minor)) {
        display_.reset();
        return nullptr;
      }
      atoms_ = x11_ping_atoms(display_.get());
    }
    return display_.get();
  }

  // The codes text can be typed through: those still lent from an earlier
  // burst (pending: the receiver may not have taken those events yet), spare
  // codes and multimedia-only codes, without modifiers, held keys and keys
  // that another client has grabbed (its grab would take the typed key).
  std::vector<CodePool::Slot> typing_codes(Display* display, const KeyboardMap& map) {
    std::vector<CodePool::Slot> slots;
    for (const auto& [code, lent] : lent_) slots.push_back({code, lent.symbol, true, 0});
    std::vector<bool> excluded = modifier_codes(display);
    char held[32] = {};
    XQueryKeymap(display, held);
    std::vector<KeyCode> candidates;
    for (int code = map.min_code; code <= map.max_code && code < 256; ++code) {
      if (excluded[static_cast<std::size_t>(code)] || lent_.count(static_cast<KeyCode>(code))) continue;
      if (held[code / 8] & (1 << (code % 8))) continue;
      bool usable = true;
      for (int i = 0; i < map.per_code && usable; ++i) {
        const KeySym sym = map.at(code, i);
        usable = sym == NoSymbol || is_multimedia_keysym(sym);
      }
      if (usable) candidates.push_back(static_cast<KeyCode>(code));
    }
    // A grab on every modifier combination fails where another client holds
    // any grab of the key; ours is released at once.
    const Window root = DefaultRootWindow(display);
    X11ErrorTrap trap(display);
    std::vector<std::pair<unsigned long, unsigned long>> serials;
    for (KeyCode code : candidates) {
      const unsigned long first = NextRequest(display);
      XGrabKey(display, code, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
      serials.emplace_back(first, NextRequest(display));
      XUngrabKey(display, code, AnyModifier, root);
    }
    XSync(display, False);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (slots.size() >= options_.max_typing_codes) break;
      if (trap.error_code_between(serials[i].first, serials[i].second) != 0) continue;
      slots.push_back({candidates[i], map.at(candidates[i], 0), false, 0});
    }
    if (slots.size() > options_.max_typing_codes) slots.resize(options_.max_typing_codes);
    return slots;
  }

  // Gives codes their new characters, saving what a code carried before it
  // was first lent.
  void lend(Display* display, const KeyboardMap& map, const std::vector<CodePool::Remap>& remaps) {
    if (remaps.empty()) return;
    const int width = std::max(map.per_code, 2);
    std::map<KeyCode, std::vector<KeySym>> rows;
    for (const auto& remap : remaps) {
      auto [it, first_time] = lent_.try_emplace(remap.code);
      if (first_time) it->second.original = map.row(remap.code);
      it->second.symbol = remap.symbol;
      std::vector<KeySym> row(static_cast<std::size_t>(width), NoSymbol);
      row[0] = row[1] = remap.symbol;  // Shift and Caps Lock change nothing
      rows[remap.code] = std::move(row);
    }
    write_rows(display, rows, width);
  }

  // The lent codes are given back a while after the last burst, on a thread
  // of their own, so typing never waits for it and a later burst can still
  // use the characters already mapped.
  void schedule_restore(Window receiver) {
    ++burst_;
    restore_due_ = std::chrono::steady_clock::now() + options_.keymap_restore_delay;
    if (receiver != None &&
        std::find(restore_receivers_.begin(), restore_receivers_.end(), receiver) == restore_receivers_.end()) {
      restore_receivers_.push_back(receiver);
    }
    if (!restorer_.joinable()) {
      auto thread = NamedThread::spawn("voxmerin-keymap-restore", [this] { run_restorer(); });
      if (!thread) {
        // No thread: give them back now, after the wait the receivers need.
        std::this_thread::sleep_for(options_.keymap_restore_delay);
        catch_up_all(display_.get(), atoms_, restore_receivers_);
        restore_locked();
        return;
      }
      restorer_ = std::move(thread).value();
    }
    restore_changed_.notify_all();
  }

  // Pings every receiver of the bursts since the last restore, each wait
  // bounded (the restorer calls it without the lock, on its own connection).
  void catch_up_all(Display* display, const X11PingAtoms& atoms, const std::vector<Window>& receivers,
                    const std::atomic<bool>* stop = nullptr) {
    for (Window receiver : receivers) {
      ping_and_wait(display, atoms, receiver, next_x11_ping_token(),
                    std::chrono::steady_clock::now() + options_.receiver_sync_timeout, stop);
    }
  }

  void run_restorer() {
    // Its own connection for the ping, so a slow receiver holds up no burst.
    X11Display own;
    X11PingAtoms own_atoms;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!restore_due_) {
        restore_changed_.wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() < *restore_due_) {
        restore_changed_.wait_until(lock, *restore_due_);
        continue;
      }
      const std::uint64_t burst = burst_;
      const std::vector<Window> receivers = restore_receivers_;
      if (!receivers.empty()) {
        lock.unlock();
        if (!own) {
          std::string error;
          own = open_x11_display(error);
          if (own) own_atoms = x11_ping_atoms(own.get());
        }
        if (own) {
          catch_up_all(own.get(), own_atoms, receivers, &stopping_);
          if (x11_connection_broken(own.get())) own.reset();
        }
        lock.lock();
        // Stopping: the destructor gives the codes back. A later burst has
        // scheduled its own restore.
        if (stopping_ || burst != burst_) continue;
      }
      restore_locked();
    }
  }

  void restore_locked() {
    restore_due_.reset();
    restore_receivers_.clear();
    if (lent_.empty() || !display_ || x11_connection_broken(display_.get())) {
      lent_.clear();
      return;
    }
    std::map<KeyCode, std::vector<KeySym>> rows;
    std::size_t width = 0;
    for (const auto& [code, lent] : lent_) width = std::max(width, lent.original.size());
    for (const auto& [code, lent] : lent_) {
      std::vector<KeySym> row = lent.original;
      row.resize(width, NoSymbol);
      rows[code] = std::move(row);
    }
    write_rows(display_.get(), rows, static_cast<int>(width));
    XSync(display_.get(), False);
    while (XPending(display_.get()) > 0) {
      XEvent event;
      XNextEvent(display_.get(), &event);
    }
    lent_.clear();
  }

  static std::optional<KeyboardMap> read_map(Display* display) {
    KeyboardMap map;
    XDisplayKeycodes(display, &map.min_code, &map.max_code);
    int count = map.max_code - map.min_code + 1;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(map.min_code), count, &map.per_code);
    if (!syms) return std::nullopt;
    map.syms.assign(syms, syms + static_cast<std::size_t>(count * map.per_code));
    XFree(syms);
    return map;
  }

  X11InjectorOptions options_;
  std::mutex mutex_;
  X11Display display_;
  XDevice* xtest_device_ = nullptr;  // the XTest keyboard, opened on display_
  X11PingAtoms atoms_;
  std::map<KeyCode, Lent> lent_;  // codes carrying our characters until the restore
  std::uint64_t burst_ = 0;
  std::optional<MonotonicTime> restore_due_;
  std::vector<Window> restore_receivers_;  // pinged before the restore
  std::condition_variable restore_changed_;
  std::atomic<bool> stopping_ = false;
  NamedThread restorer_;
};

}  // namespace

std::unique_ptr<KeyboardInjector> make_x11_keyboard_injector(X11InjectorOptions options) {
  return std::make_unique<X11KeyboardInjector>(options);
}

}  // namespace voxmerin::platform
