/*
 * Turns hotkey text such as "ctrl+shift+a" into a HotkeyBinding and back, and checks single
 * bindings and sets of up to three. Parsing ignores ASCII case and stores one canonical spelling
 * per key. Validation compares key names exactly, so a binding built without the parser must
 * already use that spelling. The parser ends by running the same validation, and no state is kept
 * between calls.
 */
#include "voxmerin/hotkey_listener/hotkey_text.hpp"
#include "voxmerin/common/result.hpp"

#include <cstdint>

#include "voxmerin/common/shared_helpers.hpp"

namespace voxmerin {
namespace {

constexpr std::string_view kNeedsModifierOrKey = "hotkey requires at least one modifier or key";
constexpr std::string_view kOneKeyOnly = "hotkey can contain only one non-modifier key";
constexpr std::string_view kBindingsConflict = "hotkey bindings must differ and cannot have a modifier-only prefix";

HotkeyListenerError unsupported_key(std::string_view key) {
  return invalid_hotkey_error("unsupported hotkey key: " + std::string(key));
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_ascii_letter(char c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes outside the ASCII letters must match exactly, because no locale or Unicode folding takes
// part.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A decimal number that fits into 8 bits ("+" and leading zeros allowed).
std::optional<unsigned> parse_u8(std::string_view digits) {
  // The sign can only come from a key that was not split at '+', since parse_hotkey cuts the text
  // there.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the sum at 2559 (255 * 10 + 9) or less, so a long digit
    // string cannot overflow it.
    if (value > 255) return std::nullopt;
  }
  return value;
}

// The function-key number of "F<n>"/"f<n>" (any n that fits into 8 bits).
std::optional<unsigned> function_key_number(std::string_view piece, bool any_case) {
  if (piece.size() < 2) return std::nullopt;
  if (piece.front() != 'F' && !(any_case && piece.front() == 'f')) return std::nullopt;
  return parse_u8(piece.substr(1));
}

bool is_function_key_number(unsigned n) { return n >= 1 && n <= 24; }

enum class Modifier { Ctrl, Alt, Shift, Win };

std::optional<Modifier> modifier_of(std::string_view piece) {
  struct Alias {
    std::string_view name;
    Modifier modifier;
  };
  // "cmdorctrl" and "commandorcontrol" select Ctrl, whereas plain "cmd" and "command" select Win.
  static constexpr Alias aliases[] = {{"ctrl", Modifier::Ctrl},      {"control", Modifier::Ctrl},
                                      {"cmdorctrl", Modifier::Ctrl}, {"commandorcontrol", Modifier::Ctrl},
                                      {"alt", Modifier::Alt},        {"option", Modifier::Alt},
                                      {"shift", Modifier::Shift},    {"win", Modifier::Win},
                                      {"cmd", Modifier::Win},        {"command", Modifier::Win},
                                      {"meta", Modifier::Win},       {"super", Modifier::Win}};
  for (const auto& alias : aliases) {
    if (equals_ignoring_ascii_case(piece, alias.name)) return alias.modifier;
  }
  return std::nullopt;
}

// The canonical key name of a piece, or nothing.
std::optional<std::string> key_of(std::string_view piece) {
  if (piece.size() == 1) {
    const char c = piece.front();
    if (is_ascii_letter(c)) return std::string(1, ascii_upper(c));
    if (is_ascii_digit(c)) return std::string(1, c);
  }
  for (std::string_view name : kHotkeyKeyNames) {
    if (equals_ignoring_ascii_case(piece, name)) return std::string(name);
  }
  // The number is printed anew, so "f05" becomes "F5". "F25" parses as a number but is out of
  // range and ends as an unsupported key.
  if (auto n = function_key_number(piece, true); n && is_function_key_number(*n)) {
    return "F" + std::to_string(*n);
  }
  return std::nullopt;
}

// True when the modifiers of inner are a subset of those of outer: Ctrl lies within Ctrl+Shift,
// but not the other way round. An inner binding without modifiers lies within every outer one.
bool modifiers_within(const HotkeyBinding& inner, const HotkeyBinding& outer) {
  return (!inner.ctrl || outer.ctrl) && (!inner.alt || outer.alt) && (!inner.shift || outer.shift) &&
         (!inner.win || outer.win);
}

}  // namespace

Result<HotkeyBinding, HotkeyListenerError> parse_hotkey(std::string_view text) {
  HotkeyBinding binding;
  std::size_t start = 0;
  // For "a+b" start goes 0, 2, 4 and the loop ends as 4 exceeds the size 3. The `<=` gives empty
  // text and a trailing '+' one last, empty piece.
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = trim_unicode_white_space(text.substr(start, end - start));
    start = end + 1;
    // Stray separators are ignored, so "Ctrl++A" reads as Ctrl+A.
    if (piece.empty()) continue;
    // Modifiers are tried before keys. Repeating one only sets its flag again, while a second key
    // is an error even if it is the same one, as in "A+A".
    if (auto modifier = modifier_of(piece)) {
      switch (*modifier) {
        case Modifier::Ctrl: binding.ctrl = true; break;
        case Modifier::Alt: binding.alt = true; break;
        case Modifier::Shift: binding.shift = true; break;
        case Modifier::Win: binding.win = true; break;
      }
      continue;
    }
    auto key = key_of(piece);
    if (!key) return Err(unsupported_key(piece));
    if (binding.key) return Err(invalid_hotkey_error(std::string(kOneKeyOnly)));
    binding.key = std::move(key);
  }
  // Catches text that left nothing behind, such as "" or "+".
  VOXMERIN_TRY(validate_hotkey_binding(binding));
  return binding;
}

Result<void, HotkeyListenerError> validate_hotkey_binding(const HotkeyBinding& binding) {
  if (!binding.key) {
    if (binding.ctrl || binding.alt || binding.shift || binding.win) return Ok{};
    return Err(invalid_hotkey_error(std::string(kNeedsModifierOrKey)));
  }
  const std::string& key = *binding.key;
  // Letters must be upper case here, as key_of produces them.
  if (key.size() == 1 && ((key[0] >= 'A' && key[0] <= 'Z') || is_ascii_digit(key[0]))) return Ok{};
  // A number after 'F' settles the matter: "F24" passes and "F25" fails at once. A key without
  // such a number goes on to the name list.
  if (auto n = function_key_number(key, false)) {
    if (is_function_key_number(*n)) return Ok{};
    return Err(unsupported_key(key));
  }
  for (std::string_view name : kHotkeyKeyNames) {
    if (key == name) return Ok{};
  }
  return Err(unsupported_key(key));
}

// A binding without a key is already complete while a larger one is still being pressed, so Ctrl
// conflicts with Ctrl+A. Two bindings that both have keys conflict only when equal: Ctrl+A and
// Ctrl+Shift+A may coexist.
bool hotkey_bindings_conflict(const HotkeyBinding& a, const HotkeyBinding& b) {
  return a == b || (!a.key && modifiers_within(a, b)) || (!b.key && modifiers_within(b, a));
}

Result<void, HotkeyListenerError> validate_hotkey_binding_set(const HotkeyBinding& primary,
                                                              const std::optional<HotkeyBinding>& first_extra,
                                                              const std::optional<HotkeyBinding>& second_extra) {
  const HotkeyBinding* bindings[] = {&primary, first_extra ? &*first_extra : nullptr,
                                     second_extra ? &*second_extra : nullptr};
  // Single bindings are checked before pairs, so an invalid key is reported ahead of a conflict.
  for (const HotkeyBinding* b : bindings) {
    if (!b) continue;
    if (auto valid = validate_hotkey_binding(*b); !valid) return valid;
  }
  constexpr std::pair<int, int> pairs[] = {{0, 1}, {0, 2}, {1, 2}};
  for (auto [i, j] : pairs) {
    if (bindings[i] && bindings[j] && hotkey_bindings_conflict(*bindings[i], *bindings[j])) {
      return Err(invalid_hotkey_error(std::string(kBindingsConflict)));
    }
  }
  return Ok{};
}

// The modifier order is fixed, so "shift+ctrl+a" comes back as "Ctrl+Shift+A". An empty binding
// gives an empty string.
std::string format_hotkey_binding(const HotkeyBinding& binding) {
  std::string out;
  const auto add = [&out](std::string_view part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  if (binding.ctrl) add("Ctrl");
  if (binding.alt) add("Alt");
  if (binding.shift) add("Shift");
  if (binding.win) add("Win");
  if (binding.key) add(*binding.key);
  return out;
}

}  // namespace voxmerin
