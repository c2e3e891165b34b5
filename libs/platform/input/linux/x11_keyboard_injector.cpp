// Synthetic keys through XTest.
//
// Virtual keys are pressed on the key codes that carry their key symbols.
// Text is typed through spare key codes (codes without any symbol): before
// a burst they are mapped to the characters it needs and the key events are
// sent; a second after the last burst, when the receiving applications have
// long translated them, a thread of the injector maps the codes back to
// nothing. Text with more distinct characters
// than there are spare codes is sent in chunks: a code gets another
// character only after a pause that lets the receivers translate what was
// sent through it.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/platform/injected_input.hpp"
#include "voxmerin/platform/keyboard_injector.hpp"
#include "voxmerin/platform/x11_connection.hpp"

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

struct KeyboardMap {
  int min_code = 0;
  int max_code = 0;
  int per_code = 0;
  std::vector<KeySym> syms;  // (max - min + 1) * per_code

  KeySym at(int code, int index) const {
    return syms[static_cast<std::size_t>((code - min_code) * per_code + index)];
  }
};

// One key press or release to send: a key code, or a character to be typed
// through a spare code. `events_done` is the number of input events handled
// once this one has been sent.
struct Action {
  KeyCode code = 0;
  KeySym character = NoSymbol;
  bool press = false;
  std::uint32_t events_done = 0;
};

// The spare key codes and the characters they carry during one burst. A code
// may only be given a new character once the characters sent through it have
// been translated by the receivers, that is after a pause; until then the
// burst goes on with codes still free, and codes keep their character for
// later repeats.
class SpareCodes {
 public:
  explicit SpareCodes(std::vector<KeyCode> codes) : codes_(std::move(codes)), symbol_(codes_.size(), NoSymbol),
                                                    used_(codes_.size(), false), last_use_(codes_.size(), 0) {}

  // A code that still carries `sym` from an earlier burst: usable for that
  // character at once, but given another one only after a pause.
  void add_mapped(KeyCode code, KeySym sym) {
    codes_.push_back(code);
    symbol_.push_back(sym);
    used_.push_back(true);
    last_use_.push_back(0);
  }

  template <class Map, class Pause>
  std::optional<KeyCode> code_for(KeySym sym, Map map, Pause pause) {
    if (codes_.empty()) return std::nullopt;
    ++clock_;
    for (std::size_t i = 0; i < codes_.size(); ++i) {
      if (symbol_[i] == sym) return use(i);
    }
    std::optional<std::size_t> pick = reusable();
    if (!pick) {
      pause();
      std::fill(used_.begin(), used_.end(), false);
      pick = reusable();
    }
    symbol_[*pick] = sym;
    map(codes_[*pick], sym);
    if (std::find(touched_.begin(), touched_.end(), codes_[*pick]) == touched_.end()) touched_.push_back(codes_[*pick]);
    return use(*pick);
  }

  const std::vector<KeyCode>& touched() const { return touched_; }

 private:
  KeyCode use(std::size_t i) {
    used_[i] = true;
    last_use_[i] = clock_;
    return codes_[i];
  }
  // A code not used since the last pause, the least recently used one first.
  std::optional<std::size_t> reusable() const {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < codes_.size(); ++i) {
      if (used_[i]) continue;
      if (!best || last_use_[i] < last_use_[*best]) best = i;
    }
    return best;
  }

  std::vector<KeyCode> codes_;
  std::vector<KeySym> symbol_;
  std::vector<bool> used_;
  std::vector<std::uint64_t> last_use_;
  std::vector<KeyCode> touched_;
  std::uint64_t clock_ = 0;
};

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
    std::lock_guard lock(mutex_);
    restore_locked();
  }

  SendResult send(std::span<const KeyEvent> events) override {
    std::lock_guard lock(mutex_);
    InjectedInputScope scope;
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
    const bool typing = std::any_of(actions.begin(), actions.end(),
                                    [](const Action& a) { return a.character != NoSymbol; });
    bool caps_locked = false;
    if (typing) {
      XkbStateRec xkb{};
      if (XkbGetState(display, XkbUseCoreKbd, &xkb) == Success) caps_locked = (xkb.locked_mods & LockMask) != 0;
      if (caps_locked) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
    }
    SpareCodes spare(spare_codes(display, *map));
    for (KeyCode code : mapped_) spare.add_mapped(code, map->at(code, 0));
    for (std::size_t i = 0; i < actions.size(); ++i) {
      Action& action = actions[i];
      if (action.character != NoSymbol) {
        auto code = spare.code_for(action.character, [&](KeyCode c, KeySym sym) {
          KeySym syms[2] = {sym, sym};
          XChangeKeyboardMapping(display, c, 2, syms, 1);
        }, [&] {
          // Every spare code carries a character sent since the last pause:
          // let the applications translate those before one is changed.
          XSync(display, False);
          std::this_thread::sleep_for(options_.chunk_switch_delay);
        });
        if (!code) break;
        action.code = *code;
      }
      if (!XTestFakeKeyEvent(display, action.code, action.press ? True : False, CurrentTime)) break;
      accepted = action.events_done;
    }
    const std::vector<KeyCode> touched = spare.touched();
    if (caps_locked) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
    XSync(display, False);
    if (x11_connection_broken(display)) accepted = 0;
    for (KeyCode code : touched) {
      if (std::find(mapped_.begin(), mapped_.end(), code) == mapped_.end()) mapped_.push_back(code);
    }
    if (!mapped_.empty()) schedule_restore();
    return SendResult{accepted, 0};
  }

  bool is_key_down(std::uint16_t virtual_key) override {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (!display) return false;
    auto map = read_map(display);
    if (!map) return false;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    auto wanted = held_keysyms(virtual_key);
    for (int code = map->min_code; code <= map->max_code; ++code) {
      if (!(keys[code / 8] & (1 << (code % 8)))) continue;
      for (int i = 0; i < map->per_code; ++i) {
        if (std::find(wanted.begin(), wanted.end(), map->at(code, i)) != wanted.end()) return true;
      }
    }
    return false;
  }

 private:
  Display* connection() {
    if (display_ && x11_connection_broken(display_.get())) display_.reset();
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
    }
    return display_.get();
  }

  // The temporary mapping is undone a while after the last burst, on a
  // thread of its own, so typing never waits for it and a later burst can
  // still use the characters already mapped.
  void schedule_restore() {
    restore_due_ = std::chrono::steady_clock::now() + options_.keymap_restore_delay;
    if (!restorer_.joinable()) {
      auto thread = NamedThread::spawn("voxmerin-keymap-restore", [this] { run_restorer(); });
      if (!thread) {
        // No thread: undo it now, after the wait the receivers need.
        std::this_thread::sleep_for(options_.keymap_restore_delay);
        restore_locked();
        return;
      }
      restorer_ = std::move(thread).value();
    }
    restore_changed_.notify_all();
  }

  void run_restorer() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!restore_due_) {
        restore_changed_.wait(lock);
      } else if (std::chrono::steady_clock::now() < *restore_due_) {
        restore_changed_.wait_until(lock, *restore_due_);
      } else {
        restore_locked();
      }
    }
  }

  void restore_locked() {
    restore_due_.reset();
    if (mapped_.empty() || !display_ || x11_connection_broken(display_.get())) {
      mapped_.clear();
      return;
    }
    KeySym none[1] = {NoSymbol};
    for (KeyCode code : mapped_) XChangeKeyboardMapping(display_.get(), code, 1, none, 1);
    XSync(display_.get(), False);
    mapped_.clear();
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

  static std::vector<KeyCode> spare_codes(Display* display, const KeyboardMap& map) {
    std::vector<bool> modifier(256, false);
    if (XModifierKeymap* mods = XGetModifierMapping(display)) {
      for (int i = 0; i < 8 * mods->max_keypermod; ++i) modifier[mods->modifiermap[i]] = true;
      XFreeModifiermap(mods);
    }
    std::vector<KeyCode> spare;
    for (int code = map.min_code; code <= map.max_code; ++code) {
      if (modifier[static_cast<std::size_t>(code)]) continue;
      bool empty = true;
      for (int i = 0; i < map.per_code && empty; ++i) empty = map.at(code, i) == NoSymbol;
      if (empty) spare.push_back(static_cast<KeyCode>(code));
    }
    return spare;
  }

  X11InjectorOptions options_;
  std::mutex mutex_;
  X11Display display_;
  std::vector<KeyCode> mapped_;  // codes carrying our characters until the restore
  std::optional<MonotonicTime> restore_due_;
  std::condition_variable restore_changed_;
  bool stopping_ = false;
  NamedThread restorer_;
};

}  // namespace

std::unique_ptr<KeyboardInjector> make_x11_keyboard_injector(X11InjectorOptions options) {
  return std::make_unique<X11KeyboardInjector>(options);
}

}  // namespace voxmerin::platform
