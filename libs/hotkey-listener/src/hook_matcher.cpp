/*
 * Decides, from a stream of key and button transitions, when a hotkey goes down or up and whether
 * the input should be swallowed. Key names are first converted to virtual-key codes; after that
 * each binding keeps its own record of held modifiers, its key or button, and whether it is
 * active. Input is run against these records, and changes go out through the caller's event sink.
 * A matcher built for capture reports one combination instead. Nothing here locks, so a matcher
 * must be fed from one thread at a time.
 */
#include "voxmerin/hotkey_listener/hook_matcher.hpp"

#include <charconv>

namespace voxmerin {
namespace {

struct KeyRow {
  std::string_view name;
  std::uint32_t code;
};

// Several names share a code, and the reverse lookup in capture_key_name takes the first row that
// fits. The plain navigation rows must therefore stay above their Numpad twins: 0x25 has to find
// ArrowLeft, to which the lookup adds the prefix itself.
constexpr KeyRow kKeyTable[] = {
    {"Backspace", 0x08},
    {"Tab", 0x09},
    {"Enter", 0x0D},
    {"CapsLock", 0x14},
    {"Escape", 0x1B},
    {"Space", 0x20},
    {"PageUp", 0x21},
    {"PageDown", 0x22},
    {"End", 0x23},
    {"Home", 0x24},
    {"ArrowLeft", 0x25},
    {"ArrowUp", 0x26},
    {"ArrowRight", 0x27},
    {"ArrowDown", 0x28},
    {"Insert", 0x2D},
    {"Delete", 0x2E},
    {"NumLock", 0x90},
    {"ScrollLock", 0x91},
    {"PrintScreen", 0x2C},
    {"Pause", 0x13},
    {"Semicolon", 0xBA},
    {"Equal", 0xBB},
    {"Comma", 0xBC},
    {"Minus", 0xBD},
    {"Period", 0xBE},
    {"Slash", 0xBF},
    {"Backquote", 0xC0},
    {"BracketLeft", 0xDB},
    {"Backslash", 0xDC},
    {"BracketRight", 0xDD},
    {"Quote", 0xDE},
    {"Numpad0", 0x60},
    {"Numpad1", 0x61},
    {"Numpad2", 0x62},
    {"Numpad3", 0x63},
    {"Numpad4", 0x64},
    {"Numpad5", 0x65},
    {"Numpad6", 0x66},
    {"Numpad7", 0x67},
    {"Numpad8", 0x68},
    {"Numpad9", 0x69},
    {"NumpadMultiply", 0x6A},
    {"NumpadAdd", 0x6B},
    {"NumpadSubtract", 0x6D},
    {"NumpadDecimal", 0x6E},
    {"NumpadDivide", 0x6F},
    {"NumpadEnter", 0x0D},
    {"NumpadEnd", 0x23},
    {"NumpadArrowDown", 0x28},
    {"NumpadPageDown", 0x22},
    {"NumpadArrowLeft", 0x25},
    {"NumpadArrowRight", 0x27},
    {"NumpadHome", 0x24},
    {"NumpadArrowUp", 0x26},
    {"NumpadPageUp", 0x21},
    {"NumpadInsert", 0x2D},
    {"NumpadDelete", 0x2E},
};

// Indexes into HookBindingEntry::held.
enum Held { kLCtrl, kRCtrl, kCtrl, kLAlt, kRAlt, kAlt, kLShift, kRShift, kShift, kLWin, kRWin };

// Gives Ctrl and Alt a side from the extended flag, so the side flags can be kept apart even when
// the input carries just the generic code.
std::uint32_t normalise(const HookKeyInput& input) {
  switch (input.vk) {
    case vk::kMenu: return input.extended ? vk::kRMenu : vk::kLMenu;
    case vk::kControl: return input.extended ? vk::kRControl : vk::kLControl;
    default: return input.vk;  // Shift arrives with its side already resolved, or stays unresolved
  }
}

// The generic flag follows the latest event of either side. With both Ctrl keys down, letting the
// left one go clears kCtrl but leaves kRCtrl set, which is why readers must test the side flags
// and the generic one together.
void track_modifier(HookBindingEntry& e, std::uint32_t k, bool down) {
  switch (k) {
    case vk::kLWin: e.held[kLWin] = down; break;
    case vk::kRWin: e.held[kRWin] = down; break;
    case vk::kLShift:
    case vk::kRShift:
      e.held[k == vk::kLShift ? kLShift : kRShift] = down;
      e.held[kShift] = down;
      break;
    case vk::kLControl:
    case vk::kRControl:
      e.held[k == vk::kLControl ? kLCtrl : kRCtrl] = down;
      e.held[kCtrl] = down;
      break;
    case vk::kLMenu:
    case vk::kRMenu:
      e.held[k == vk::kLMenu ? kLAlt : kRAlt] = down;
      e.held[kAlt] = down;
      break;
    case vk::kShift: e.held[kLShift] = e.held[kRShift] = e.held[kShift] = down; break;
    default: break;
  }
}

bool is_required_modifier(const HookBindingEntry& e, std::uint32_t k) {
  const auto& r = e.required;
  return (r.ctrl && (k == vk::kLControl || k == vk::kRControl || k == vk::kControl)) ||
         (r.alt && (k == vk::kLMenu || k == vk::kRMenu || k == vk::kMenu)) ||
         (r.shift && (k == vk::kLShift || k == vk::kRShift || k == vk::kShift)) ||
         (r.win && (k == vk::kLWin || k == vk::kRWin));
}

// Exact entries refuse additional modifiers, the others just need the required ones. With Ctrl
// required and Ctrl+Shift held, an exact entry does not match and a loose one does.
bool modifiers_match(const HookBindingEntry& e) {
  const bool ctrl = e.held[kLCtrl] || e.held[kRCtrl] || e.held[kCtrl];
  const bool alt = e.held[kLAlt] || e.held[kRAlt] || e.held[kAlt];
  const bool shift = e.held[kLShift] || e.held[kRShift] || e.held[kShift];
  const bool win = e.held[kLWin] || e.held[kRWin];
  const auto& r = e.required;
  if (e.exact) return ctrl == r.ctrl && alt == r.alt && shift == r.shift && win == r.win;
  return (!r.ctrl || ctrl) && (!r.alt || alt) && (!r.shift || shift) && (!r.win || win);
}

bool any_modifier_held(const HookBindingEntry& e) {
  return e.held[kLCtrl] || e.held[kRCtrl] || e.held[kCtrl] || e.held[kLAlt] || e.held[kRAlt] || e.held[kAlt] ||
         e.held[kLShift] || e.held[kRShift] || e.held[kShift] || e.held[kLWin] || e.held[kRWin];
}

}  // namespace

bool is_modifier_key(std::uint32_t k) {
  switch (k) {
    case vk::kShift:
    case vk::kControl:
    case vk::kMenu:
    case vk::kLWin:
    case vk::kRWin:
    case vk::kLShift:
    case vk::kRShift:
    case vk::kLControl:
    case vk::kRControl:
    case vk::kLMenu:
    case vk::kRMenu: return true;
    default: return false;
  }
}

Result<std::uint32_t, HotkeyListenerError> windows_virtual_key_from_name(std::string_view name) {
  if (name.size() == 1 && ((name[0] >= '0' && name[0] <= '9') || (name[0] >= 'A' && name[0] <= 'Z')))
    return static_cast<std::uint32_t>(name[0]);
  // F13 gives 0x6F + 13 = 0x7C. from_chars takes no plus sign, so one is stripped first; F0, F25
  // or trailing characters fall through to the table and end in the error.
  if (name.size() > 1 && name[0] == 'F') {
    std::string_view rest = name.substr(1);
    if (rest[0] == '+') rest.remove_prefix(1);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (!rest.empty() && ec == std::errc() && end == rest.data() + rest.size() && n >= 1 && n <= 24) return 0x6Fu + n;
  }
  for (const auto& row : kKeyTable) {
    if (row.name == name) return row.code;
  }
  return Err(invalid_hotkey_error("unsupported Windows hotkey key: " + std::string(name)));
}

// A modifier-only binding returns early and leaves the key at its default. Mouse buttons have no
// row in the key table, so they must be handled before the name lookup, which would refuse them.
Result<HookKeyBinding, HotkeyListenerError> hook_key_from_binding(const HotkeyBinding& binding) {
  VOXMERIN_TRY(validate_hotkey_binding(binding));
  HookKeyBinding out;
  out.required = {binding.ctrl, binding.alt, binding.shift, binding.win};
  if (!binding.key) return out;
  const std::string& key = *binding.key;
  if (key == "MouseMiddle" || key == "Mouse4" || key == "Mouse5") {
    out.key.kind = HookKey::Kind::mouse;
    out.key.button = key == "MouseMiddle" ? HookMouseButton::middle
                     : key == "Mouse4"    ? HookMouseButton::x1
                                          : HookMouseButton::x2;
    return out;
  }
  auto code = windows_virtual_key_from_name(key);
  if (!code) return Err(code.error());
  out.key.kind = HookKey::Kind::keyboard;
  out.key.code = *code;
  return out;
}

// The extended flag tells the keypad from the main block, with opposite meanings for Enter and
// navigation: Enter with the flag is NumpadEnter, while 0x25 without it is NumpadArrowLeft.
std::optional<std::string> capture_key_name(std::uint32_t v, bool extended) {
  if ((v >= 'A' && v <= 'Z') || (v >= '0' && v <= '9')) return std::string(1, static_cast<char>(v));
  if (v == vk::kReturn) return std::string(extended ? "NumpadEnter" : "Enter");
  if (v >= vk::kF1 && v <= vk::kF24) return "F" + std::to_string(v - 0x6F);
  for (const auto& row : kKeyTable) {
    if (row.code != v) continue;
    std::string name(row.name);
    const bool navigation = (v >= 0x21 && v <= 0x28) || v == 0x2D || v == 0x2E;
    if (navigation && !extended) {
      // "Numpad" + the plain name, with the arrows as the keypad rows spell them
      return "Numpad" + name;
    }
    return name;
  }
  return std::nullopt;
}

Result<HookMatcher, HotkeyListenerError> HookMatcher::listening(const HotkeyBinding& primary,
                                                                const std::optional<HotkeyBinding>& first_extra,
                                                                const std::optional<HotkeyBinding>& second_extra) {
  HookMatcher matcher;
  const std::optional<HotkeyBinding>* slots[] = {nullptr, &first_extra, &second_extra};
  // Once an extra exists, all entries match exactly. Otherwise pressing an extra Ctrl+Shift+Space
  // would also set off a Ctrl+Space primary.
  const bool exact = first_extra.has_value() || second_extra.has_value();
  for (int slot = 0; slot < 3; ++slot) {
    const HotkeyBinding* binding = slot == 0 ? &primary : (slots[slot]->has_value() ? &**slots[slot] : nullptr);
    if (!binding) continue;
    auto converted = VOXMERIN_TRY(hook_key_from_binding(*binding));
    HookBindingEntry entry;
    entry.key = converted.key;
    entry.required = converted.required;
    entry.exact = exact;
    // The slot comes from the argument position, so an absent first extra does not turn the second
    // one into slot 1.
    entry.slot = slot;
    matcher.entries_.push_back(entry);
  }
  return matcher;
}

HookMatcher HookMatcher::capturing(HookModifiers held) {
  HookMatcher matcher;
  matcher.capture_ = CaptureProgress{held, false, std::nullopt};
  return matcher;
}

// Returns whether to swallow the input; one entry wanting that is enough. Modifier flags are
// updated before matching, so a modifier's own down event can complete a modifier-only binding.
bool HookMatcher::on_key(const HookKeyInput& input, MonotonicTime now, const HookEventSink& offer) {
  if (capture_) return capture_key(input, offer);
  const std::uint32_t k = normalise(input);
  const std::uint32_t v = input.vk;
  bool swallow = false;
  for (auto& e : entries_) {
    e.last_input = now;
    track_modifier(e, k, input.down);
    // Letting go of a required modifier ends the binding even while its key or button is still
    // down. All held flags are cleared too, so a modifier that stays down counts again only after
    // another down event.
    if (!input.down && is_required_modifier(e, k)) {
      if (e.active) {
        // Must be read before button_held is cleared below. When Ctrl goes up first in
        // Ctrl+Mouse4, the release is reported here, and the later button-up is swallowed without
        // a second event.
        e.swallow_next_button_up = e.key.kind == HookKey::Kind::mouse && e.button_held;
        e.active = false;
        e.held.fill(false);
        e.key_held = e.button_held = false;
        offer(HookEvent::released(e.slot));
      } else {
        e.held.fill(false);
        e.key_held = e.button_held = e.swallow_next_button_up = false;
      }
      continue;
    }
    if (e.key.kind == HookKey::Kind::keyboard) {
      if (v != e.key.code) continue;
      if (input.down) {
        e.key_held = true;
        // Auto-repeat sends more down events for an active key; they are swallowed without a new
        // press.
        if (e.active) {
          swallow = true;
        } else if (modifiers_match(e)) {
          e.active = true;
          offer(HookEvent::pressed(e.slot));
          swallow = true;
        }
      } else {
        e.key_held = false;
        if (e.active) {
          e.active = false;
          offer(HookEvent::released(e.slot));
        }
      }
    } else if (e.key.kind == HookKey::Kind::none) {
      // Handles just the press of a modifier-only binding; its release comes from the
      // required-modifier branch above.
      if (input.down && is_required_modifier(e, k) && !e.active && modifiers_match(e)) {
        e.active = true;
        offer(HookEvent::pressed(e.slot));
        swallow = true;
      }
    }
  }
  return swallow;
}

bool HookMatcher::on_mouse(const HookMouseInput& input, MonotonicTime now, const HookEventSink& offer) {
  if (capture_) return capture_mouse(input, offer);
  bool swallow = false;
  for (auto& e : entries_) {
    e.last_input = now;
    // Input without a button still counts as activity for the idle check in on_heartbeat.
    if (!input.button) continue;
    if (e.key.kind != HookKey::Kind::mouse || e.key.button != *input.button) continue;
    e.button_held = input.down;
    if (!input.down && e.swallow_next_button_up) {
      e.swallow_next_button_up = false;
      swallow = true;
    } else if (input.down && !e.active && modifiers_match(e)) {
      e.active = true;
      e.swallow_next_button_up = false;
      offer(HookEvent::pressed(e.slot));
      swallow = true;
    } else if (!input.down && e.active) {
      e.active = false;
      offer(HookEvent::released(e.slot));
      swallow = true;
    }
  }
  return swallow;
}

void HookMatcher::on_heartbeat(MonotonicTime now, const HookEventSink& offer) {
  if (!capture_) {
    for (auto& e : entries_) {
      // If a modifier's up event never arrived, its flag would let a later plain key match. An
      // entry with nothing active or pressed is therefore reset after 5 seconds without input.
      if (e.active || e.key_held || e.button_held || !any_modifier_held(e)) continue;
      if (!e.last_input || now - *e.last_input < std::chrono::seconds(5)) continue;
      e.held.fill(false);
      e.swallow_next_button_up = false;
      e.last_input = now;
    }
  }
  offer(HookEvent::heartbeat());
}

// A modifier going down is at first a candidate, since a key may follow. Ctrl, Shift, then Ctrl up
// captures Ctrl+Shift from the candidate, because held has lost Ctrl by then. A modifier already
// down at the start makes no candidate, so letting it go captures nothing by itself.
bool HookMatcher::capture_key(const HookKeyInput& input, const HookEventSink& offer) {
  auto& c = *capture_;
  const std::uint32_t k = normalise(input);
  const bool modifier = is_modifier_key(k);
  switch (k) {
    case vk::kLControl:
    case vk::kRControl:
    case vk::kControl: c.held.ctrl = input.down; break;
    case vk::kLMenu:
    case vk::kRMenu:
    case vk::kMenu: c.held.alt = input.down; break;
    case vk::kLShift:
    case vk::kRShift:
    case vk::kShift: c.held.shift = input.down; break;
    case vk::kLWin:
    case vk::kRWin: c.held.win = input.down; break;
    default: break;
  }
  if (input.down) {
    if (modifier) {
      c.candidate = c.held;
      return true;
    }
    auto name = capture_key_name(input.vk, input.extended);
    // A key without a canonical name passes through and the capture goes on.
    if (!name) return false;
    finish_capture(std::move(name), c.held, offer);
    return true;
  }
  if (modifier && c.candidate) {
    const auto& cand = *c.candidate;
    const bool in_candidate = ((k == vk::kLControl || k == vk::kRControl || k == vk::kControl) && cand.ctrl) ||
                              ((k == vk::kLMenu || k == vk::kRMenu || k == vk::kMenu) && cand.alt) ||
                              ((k == vk::kLShift || k == vk::kRShift || k == vk::kShift) && cand.shift) ||
                              ((k == vk::kLWin || k == vk::kRWin) && cand.win);
    if (in_candidate) {
      finish_capture(std::nullopt, cand, offer);
    } else {
      c.candidate.reset();
    }
  }
  return false;
}

bool HookMatcher::capture_mouse(const HookMouseInput& input, const HookEventSink& offer) {
  if (!input.button || !input.down) return false;
  const char* name = *input.button == HookMouseButton::middle ? "MouseMiddle"
                     : *input.button == HookMouseButton::x1   ? "Mouse4"
                                                              : "Mouse5";
  finish_capture(std::string(name), capture_->held, offer);
  return true;
}

void HookMatcher::finish_capture(std::optional<std::string> key, HookModifiers modifiers, const HookEventSink& offer) {
  // The first combination wins; later input sends no second event.
  if (capture_->captured) return;
  capture_->captured = true;
  offer(HookEvent::captured(std::move(key), modifiers));
}

}  // namespace voxmerin
