/*
 * Turns shortcuts and text into key events and sends them through the injector, with a guard of
 * keys that must not be held. Each burst passes through send_checked, which sorts the outcome into
 * success, refusal for held keys, partial sending or no sending at all. Because a burst may stop
 * halfway, the events taken so far are replayed to find the keys still down, and these are
 * released. A locked session is treated as an injector that accepts nothing.
 */
#include "voxmerin/key_output/keyboard_output.hpp"
#include "voxmerin/common/result.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "voxmerin/common/utf.hpp"

namespace voxmerin {
namespace {

constexpr std::string_view kNothingSent = "SendInput did not send any input events";

std::string partial_message(std::uint32_t accepted, std::size_t expected) {
  return fmt::format("SendInput sent {} of {} input events", accepted, expected);
}

// Named keys index the table, so its order must match ShortcutKey::Named. Digits and capitals are
// their own key codes and small letters are folded: 'c' is 0x63 - 0x61 + 0x41 = 0x43. Other
// characters have no code, which shortcut_events reports as an invalid shortcut.
std::optional<std::uint16_t> virtual_key_of(const ShortcutKey& key) {
  if (const auto* named = std::get_if<ShortcutKey::Named>(&key.value)) {
    static constexpr std::uint16_t keys[] = {0x0D, 0x08, 0x09, 0x1B, 0x20, 0x2E, 0x25, 0x27, 0x26, 0x28, 0x24, 0x23};
    return keys[static_cast<std::size_t>(*named)];
  }
  char32_t c = std::get<char32_t>(key.value);
  if (c >= U'0' && c <= U'9') return static_cast<std::uint16_t>(c);
  if (c >= U'A' && c <= U'Z') return static_cast<std::uint16_t>(c);
  if (c >= U'a' && c <= U'z') return static_cast<std::uint16_t>(c - U'a' + U'A');
  return std::nullopt;
}

// key_output_refused_for_held_keys compares against this text, so it serves as a marker as well as
// a message.
constexpr std::string_view kInsertionModifiersHeld = "insertion modifiers are held";
constexpr std::string_view kAnyModifierHeld = "Ctrl, Alt, Shift, or Win is already pressed";

// The keys whose being held refuses an insertion: a paste minds Alt, Shift
// (Ctrl+Shift+V is another shortcut on X11) and either Win key, typing Ctrl
// and Alt. Ctrl does not block a paste, which presses Ctrl itself; Shift does
// not block typing, whose characters Shift does not change. Both mind a held
// key that is no modifier: the next dictation's hotkey, whose grab would
// take the keys from the focused window, or the user's own typing.
std::vector<std::uint16_t> insertion_guard(InsertionStrategy strategy) {
  if (strategy == InsertionStrategy::ClipboardOnly) {
    return {kVkAlt, kVkShift, kVkLeftWin, kVkRightWin, platform::kAnyNonModifierKey};
  }
  return {kVkCtrl, kVkAlt, platform::kAnyNonModifierKey};
}

// A shortcut (Ctrl+C included) minds every modifier.
const std::vector<std::uint16_t> kShortcutGuard = {kVkCtrl, kVkAlt, kVkShift, kVkLeftWin, kVkRightWin};

// The modifiers of held virtual keys, in their order; either Win key is Win.
// Another key held names no modifier (the hotkey is still held).
std::vector<Modifier> modifiers_of(std::span<const std::uint16_t> held) {
  // Win is the starting value, so both Win keys need no case of their own. Left Win, right Win and
  // Alt held together give Win, Alt.
  std::vector<Modifier> out;
  for (std::uint16_t vk : held) {
    Modifier m = Modifier::Win;
    switch (vk) {
      case platform::kAnyNonModifierKey: continue;
      case kVkCtrl: m = Modifier::Ctrl; break;
      case kVkAlt: m = Modifier::Alt; break;
      case kVkShift: m = Modifier::Shift; break;
      default: break;  // either Win key
    }
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  return out;
}

void set_os_code(KeyOutputError& error, std::uint32_t code) {
  // Zero means that no code was given, and os_code stays unset.
  if (code != 0) error.os_code = static_cast<std::int32_t>(code);
}

}  // namespace

// The kind alone is not enough: a refused shortcut and keys pressed during sending are
// input_state_conflict too. The message singles out the refusal in which no key was sent.
bool key_output_refused_for_held_keys(const KeyOutputError& error) {
  return error.kind == KeyOutputErrorKind::input_state_conflict && error.message == kInsertionModifiersHeld;
}

std::uint16_t modifier_virtual_key(Modifier modifier) {
  switch (modifier) {
    case Modifier::Ctrl: return kVkCtrl;
    case Modifier::Alt: return kVkAlt;
    case Modifier::Shift: return kVkShift;
    // Win is pressed as the left key, although the guards watch both.
    case Modifier::Win: return kVkLeftWin;
  }
  return kVkCtrl;
}

// Modifiers go down in order and come up in reverse around the key, so every press has its
// release. Ctrl+Shift+V gives 2 * 2 + 2 = 6 events: Ctrl, Shift and V down, then V, Shift and Ctrl
// up.
Result<std::vector<KeyEvent>, KeyOutputError> shortcut_events(const KeyShortcut& shortcut) {
  VOXMERIN_TRY(validate_shortcut(shortcut));
  auto vk = virtual_key_of(*shortcut.key);
  if (!vk) {
    // Named keys have a code from the table, so the key must be a character here and std::get
    // cannot throw.
    return Err(KeyOutputError(KeyOutputErrorKind::invalid_shortcut,
                              "unsupported shortcut character: " + utf8_of(std::get<char32_t>(shortcut.key->value))));
  }
  std::vector<KeyEvent> events;
  events.reserve(shortcut.modifiers.size() * 2 + 2);
  for (Modifier m : shortcut.modifiers) events.push_back({KeyAction::VkDown, modifier_virtual_key(m)});
  events.push_back({KeyAction::VkDown, *vk});
  events.push_back({KeyAction::VkUp, *vk});
  for (auto it = shortcut.modifiers.rbegin(); it != shortcut.modifiers.rend(); ++it) {
    events.push_back({KeyAction::VkUp, modifier_virtual_key(*it)});
  }
  return events;
}

// A line break becomes Shift+Enter, with CR LF counted as one: "a\r\nb" gives 2 + 4 + 2 = 8
// events. A character outside the basic plane is two UTF-16 units and thus four events.
std::vector<KeyEvent> typing_events(std::string_view text) {
  std::u16string units = utf8_to_utf16(text);
  std::vector<KeyEvent> events;
  // An estimate: UTF-8 never has fewer bytes than UTF-16 has units, but a line break takes four
  // events, so the vector may still grow.
  events.reserve(text.size() * 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t unit = units[i];
    if (unit == u'\n' || unit == u'\r') {
      if (unit == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n') ++i;
      events.push_back({KeyAction::VkDown, kVkShift});
      events.push_back({KeyAction::VkDown, kVkEnter});
      events.push_back({KeyAction::VkUp, kVkEnter});
      events.push_back({KeyAction::VkUp, kVkShift});
      continue;
    }
    events.push_back({KeyAction::UnicodeDown, unit});
    events.push_back({KeyAction::UnicodeUp, unit});
  }
  return events;
}

// The given kind is used when nothing was accepted; a partial count has its own kind, whatever the
// caller passed. With 4 expected and 2 accepted the message is "SendInput sent 2 of 4 input
// events".
KeyOutputResult check_send_result(std::uint32_t expected, std::uint32_t accepted, KeyOutputErrorKind kind) {
  if (accepted == expected) return Ok{};
  if (accepted != 0) {
    return Err(KeyOutputError(KeyOutputErrorKind::partial_send_input, partial_message(accepted, expected)));
  }
  KeyOutputError error(kind, std::string(kNothingSent));
  return Err(
      append_cause(std::move(error), KeyOutputError(KeyOutputErrorKind::send_input_failed, std::string(kNothingSent))));
}

KeyboardOutput::KeyboardOutput(std::shared_ptr<platform::KeyboardInjector> injector,
                               std::shared_ptr<const platform::SessionLockState> session_lock)
    : injector_(std::move(injector)), session_lock_(std::move(session_lock)) {}

// Sends nothing and holds no key back. A key can come down right after it, which is why the
// sending methods pass the same guard to the injector again.
KeyOutputResult KeyboardOutput::check_modifiers(InsertionStrategy strategy) {
  const std::vector<std::uint16_t> held = injector_->held_keys(insertion_guard(strategy));
  if (held.empty()) return Ok{};
  return Err(held_conflict(kInsertionModifiersHeld, held));
}

KeyOutputError KeyboardOutput::held_conflict(std::string_view message, std::span<const std::uint16_t> held,
                                             bool names_held) {
  KeyOutputError error(KeyOutputErrorKind::input_state_conflict, std::string(message));
  if (!names_held) return error;
  error.held_modifiers = modifiers_of(held);
  // The marker says that some other key is down but not which, so the injector is asked for names
  // at this point.
  if (std::find(held.begin(), held.end(), platform::kAnyNonModifierKey) != held.end()) {
    error.held_keys = injector_->held_key_names();
  }
  return error;
}

platform::SendResult KeyboardOutput::send_input_events(std::span<const KeyEvent> events,
                                                       std::span<const std::uint16_t> guard) {
  // A locked session takes no synthetic input: nothing is sent, as when the
  // system refuses it.
  if (session_lock_ && session_lock_->is_locked()) return platform::SendResult{0, EACCES};
  return injector_->send(events, guard);
}

// The two tests for held keys must come before the count is judged: otherwise a full count would
// pass as success, and a refusal would look like a failed send.
KeyOutputResult KeyboardOutput::send_checked(std::span<const KeyEvent> events, KeyOutputErrorKind kind,
                                             const SendGuard& guard) {
  auto sent = send_input_events(events, guard.keys);
  const auto expected = static_cast<std::uint32_t>(events.size());
  // A guard key held before the first event: nothing was sent.
  if (sent.accepted == 0 && !sent.held.empty()) return Err(held_conflict(guard.refused, sent.held, guard.names_held));
  // All sent, but a guard key came down meanwhile: the target may have seen
  // another shortcut (Ctrl+Shift+V) or other characters. Never a success.
  if (sent.accepted == expected && !sent.held.empty()) {
    return Err(held_conflict("modifiers were pressed while the input was sent", sent.held));
  }
  auto checked = check_send_result(expected, sent.accepted, kind);
  if (checked) return Ok{};
  KeyOutputError error = std::move(checked).error();
  // The code goes on the outermost error, not on the cause that check_send_result attached.
  set_os_code(error, sent.os_code);
  error.held_modifiers = modifiers_of(sent.held);
  // Keys pressed by a partly taken burst (a shortcut's modifiers included)
  // are released again, so that no key stays held for the whole desktop.
  if (error.kind == KeyOutputErrorKind::partial_send_input) {
    error = release_after_partial_send(std::move(error), events, sent.accepted);
  }
  return Err(std::move(error));
}

KeyOutputResult KeyboardOutput::send_shortcut(const KeyShortcut& shortcut) {
  if (auto valid = validate_shortcut(shortcut); !valid) return valid;
  auto events = shortcut_events(shortcut);
  VOXMERIN_TRY(events);
  // The last argument leaves the held keys out of a refusal, which then carries the message alone.
  return send_checked(*events, KeyOutputErrorKind::send_input_failed, {kShortcutGuard, kAnyModifierHeld, false});
}

KeyOutputResult KeyboardOutput::send_ctrl_v() {
  auto events = shortcut_events(ctrl_shortcut(ShortcutKey::character(U'V')));
  // The result is used unchecked: one modifier cannot be a duplicate and V has a key code, so the
  // events exist.
  return send_checked(*events, KeyOutputErrorKind::send_input_failed,
                      {insertion_guard(InsertionStrategy::ClipboardOnly), kInsertionModifiersHeld, true});
}

KeyOutputResult KeyboardOutput::type_text(std::string_view text) {
  if (text.empty()) return Ok{};
  std::vector<KeyEvent> events = typing_events(text);
  auto sent = send_checked(events, KeyOutputErrorKind::unicode_typing_failed,
                           {insertion_guard(InsertionStrategy::UnicodeOnly), kInsertionModifiersHeld, true});
  if (sent) return Ok{};
  KeyOutputError error = std::move(sent).error();
  // These two kinds keep their place at the top of the chain, where
  // key_output_refused_for_held_keys looks for a refusal.
  if (error.kind == KeyOutputErrorKind::input_state_conflict || error.kind == KeyOutputErrorKind::partial_send_input) {
    return Err(std::move(error));
  }
  // Only the message is copied to the wrapper; an OS code stays with the error that becomes its
  // cause.
  KeyOutputError wrapped(KeyOutputErrorKind::unicode_typing_failed, error.message);
  return Err(append_cause(std::move(wrapped), std::move(error)));
}

// Replays the accepted events to learn what is still down. Of the four events of Ctrl+V, two
// accepted leave Ctrl and V down, released as V then Ctrl; three accepted leave Ctrl alone.
// Unicode events press no virtual key and are passed over.
KeyOutputError KeyboardOutput::release_after_partial_send(KeyOutputError error, std::span<const KeyEvent> events,
                                                          std::uint32_t accepted) {
  std::vector<std::uint16_t> down;
  for (std::size_t i = 0; i < events.size() && i < accepted; ++i) {
    const KeyEvent& e = events[i];
    if (e.action == KeyAction::VkDown) {
      down.push_back(e.value);
    } else if (e.action == KeyAction::VkUp) {
      for (auto it = down.rbegin(); it != down.rend(); ++it) {
        if (*it == e.value) {
          // A reverse iterator's base lies one element further on, so next(it).base() is the
          // element that it refers to. The erase invalidates it, hence the break.
          down.erase(std::next(it).base());
          break;
        }
      }
    }
  }
  if (down.empty()) return error;
  std::vector<KeyEvent> release;
  for (auto it = down.rbegin(); it != down.rend(); ++it) release.push_back({KeyAction::VkUp, *it});
  // The guard is empty because the release must go out even while the user holds a key.
  auto sent = send_input_events(release, {});
  if (sent.accepted == release.size()) return error;
  KeyOutputError release_error =
      sent.accepted != 0
          ? KeyOutputError(KeyOutputErrorKind::partial_send_input, partial_message(sent.accepted, release.size()))
          : KeyOutputError(KeyOutputErrorKind::send_input_failed, std::string(kNothingSent));
  set_os_code(release_error, sent.os_code);
  // The error keeps its partial_send_input kind; the failed release is added to the message and to
  // the end of the chain.
  error.message += "; best-effort native key release failed: " + release_error.message;
  return append_cause(std::move(error), std::move(release_error));
}

}  // namespace voxmerin
