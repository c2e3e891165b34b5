/*
 * Copies, compares, chains and prints key output errors. An error owns its cause, which may own
 * another, so errors form a singly linked chain that ends at a null cause; copying, comparing and
 * both printed forms go through it to the end. Names come from two sources: the JSON enum traits,
 * and fixed tables in this code that are indexed by enum value.
 */
#include "voxmerin/key_output/key_output_error.hpp"

#include <fmt/format.h>

#include <array>

#include "voxmerin/json/enum_traits.hpp"

namespace voxmerin {
namespace {

// name_of indexes this list by enum value, so the order must match KeyOutputErrorKind. A missing
// entry at the end would compile and print as an empty name.
constexpr std::array<std::string_view, kKeyOutputErrorKindCount> kKindTextNames = {
    "ClipboardWindowCreateFailed",
    "ClipboardOpenFailed",
    "ClipboardSnapshotFailed",
    "ClipboardEmptyFailed",
    "ClipboardAllocFailed",
    "ClipboardLockFailed",
    "ClipboardSetFailed",
    "ClipboardVerifyFailed",
    "ClipboardRestoreFailed",
    "InputStateConflict",
    "SendInputFailed",
    "PartialSendInput",
    "InvalidShortcut",
    "EmptyShortcut",
    "UnicodeTypingFailed",
    "UnsupportedPlatform",
};

// A value outside the table gives "unknown" instead of a read past its end; a negative one becomes
// a huge index and ends there too.
template <class E, std::size_t N>
std::string_view name_of(E value, const std::array<std::string_view, N>& names) {
  auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view("unknown");
}

// An os_code of 13 prints as Some(13), an unset one as None.
template <class T>
std::string debug_optional(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string debug_attempt(const ClipboardSnapshotAttempt& a) {
  return fmt::format(
      "ClipboardSnapshotAttempt {{ failure: {}, format: {}, duration_ms: {}, os_code: {}, hresult: {} }}",
      a.failure ? fmt::format("Some({})", clipboard_snapshot_failure_name(*a.failure)) : "None",
      debug_optional(a.format), a.duration_ms, debug_optional(a.os_code), debug_optional(a.hresult));
}

}  // namespace

// Written by hand because the unique_ptr members cannot be copied. The diagnostic and the whole
// cause chain are duplicated, one recursive call per cause, so the copy shares nothing with the
// source. A new field must be added here and in operator==.
KeyOutputError::KeyOutputError(const KeyOutputError& other)
    : kind(other.kind),
      message(other.message),
      os_code(other.os_code),
      hresult(other.hresult),
      held_modifiers(other.held_modifiers),
      held_keys(other.held_keys),
      clipboard(other.clipboard ? std::make_unique<ClipboardDiagnostic>(*other.clipboard) : nullptr),
      snapshot_attempt(other.snapshot_attempt),
      clipboard_stage(other.clipboard_stage),
      read_failure(other.read_failure),
      worker_failure(other.worker_failure),
      cause(other.cause ? std::make_unique<KeyOutputError>(*other.cause) : nullptr) {}

KeyOutputError& KeyOutputError::operator=(const KeyOutputError& other) {
  // The copy is complete before the old contents go. This keeps the target intact if copying
  // throws, and lets an error be assigned from its own cause.
  if (this != &other) *this = KeyOutputError(other);
  return *this;
}

bool KeyOutputError::operator==(const KeyOutputError& other) const {
  // Owned parts are compared by content, not by address: two nulls are equal, one null is not. For
  // cause this recurses down the chain.
  auto same_ptr = [](const auto& a, const auto& b) { return (!a && !b) || (a && b && *a == *b); };
  return kind == other.kind && message == other.message && os_code == other.os_code && hresult == other.hresult &&
         held_modifiers == other.held_modifiers && held_keys == other.held_keys &&
         same_ptr(clipboard, other.clipboard) && snapshot_attempt == other.snapshot_attempt &&
         clipboard_stage == other.clipboard_stage && read_failure == other.read_failure &&
         worker_failure == other.worker_failure && same_ptr(cause, other.cause);
}

// Attaches at the end, so existing causes stay in place, and further brings its own along: A with
// cause B, given C with cause D, becomes A, B, C, D.
KeyOutputError append_cause(KeyOutputError error, KeyOutputError further) {
  KeyOutputError* link = &error;
  while (link->cause) link = link->cause.get();
  link->cause = std::make_unique<KeyOutputError>(std::move(further));
  return error;
}

void set_clipboard_diagnostic(KeyOutputError& error, ClipboardDiagnostic diagnostic) {
  error.clipboard = std::make_unique<ClipboardDiagnostic>(std::move(diagnostic));
}

// Codes follow the link they belong to, as in "SendInputFailed: SendInput did not send any input
// events (os error 13)". Further links are joined with "; caused by: ".
std::string key_output_error_display(const KeyOutputError& error) {
  std::string text;
  for (const KeyOutputError* link = &error; link; link = link->cause.get()) {
    if (link != &error) text += "; caused by: ";
    text += key_output_error_kind_text_name(link->kind);
    text += ": ";
    text += link->message;
    if (link->os_code) text += fmt::format(" (os error {})", *link->os_code);
    if (link->hresult) text += fmt::format(" (HRESULT {})", *link->hresult);
  }
  return text;
}

// The cause is printed by a recursive call, nested inside its parent's braces. The message is
// quoted and escaped, so quotes or line breaks in it cannot blur the fields around it.
std::string key_output_error_debug(const KeyOutputError& e) {
  std::string held = "[";
  for (std::size_t i = 0; i < e.held_modifiers.size(); ++i) {
    if (i) held += ", ";
    held += modifier_name(e.held_modifiers[i]);
  }
  held += "]";
  std::string clipboard = "None";
  if (e.clipboard) {
    std::string attempts = "[";
    for (std::size_t i = 0; i < e.clipboard->attempts.size(); ++i) {
      if (i) attempts += ", ";
      attempts += debug_attempt(e.clipboard->attempts[i]);
    }
    attempts += "]";
    clipboard = fmt::format("Some(ClipboardDiagnostic {{ operation: {}, outcome: {}, attempts: {} }})",
                            clipboard_operation_name(e.clipboard->operation),
                            clipboard_outcome_name(e.clipboard->outcome), attempts);
  }
  // Prints an optional enum through the name function passed with it, since the enum itself has no
  // formatter here.
  auto named = [](const auto& value, auto name) {
    return value ? fmt::format("Some({})", name(*value)) : std::string("None");
  };
  return fmt::format(
      "KeyOutputError {{ kind: {}, message: {:?}, os_code: {}, hresult: {}, held_modifiers: {}, "
      "clipboard: {}, snapshot_attempt: {}, clipboard_stage: {}, read_failure: {}, "
      "worker_failure: {}, cause: {} }}",
      key_output_error_kind_text_name(e.kind), e.message, debug_optional(e.os_code), debug_optional(e.hresult), held,
      clipboard, e.snapshot_attempt ? fmt::format("Some({})", debug_attempt(*e.snapshot_attempt)) : "None",
      named(e.clipboard_stage, clipboard_stage_name), named(e.read_failure, clipboard_read_failure_name),
      named(e.worker_failure, clipboard_worker_failure_name),
      e.cause ? fmt::format("Some({})", key_output_error_debug(*e.cause)) : "None");
}

std::string_view key_output_error_kind_name(KeyOutputErrorKind kind) { return json::enum_name(kind); }
std::string_view key_output_error_kind_text_name(KeyOutputErrorKind kind) { return name_of(kind, kKindTextNames); }

// Reads the names that key_output_error_kind_name gives, through the same JSON traits. The text
// names used in the printed forms are a separate set.
std::optional<KeyOutputErrorKind> key_output_error_kind_from_name(std::string_view name) {
  return json::enum_from_name<KeyOutputErrorKind>(name);
}

std::string_view modifier_name(Modifier modifier) {
  // The order must match Modifier, whose value is the index.
  static constexpr std::array<std::string_view, 4> names = {"Ctrl", "Alt", "Shift", "Win"};
  return name_of(modifier, names);
}
std::string_view clipboard_operation_name(ClipboardOperation value) { return json::enum_name(value); }
std::string_view clipboard_outcome_name(ClipboardOutcome value) { return json::enum_name(value); }
std::string_view clipboard_stage_name(ClipboardStage value) { return json::enum_name(value); }
std::string_view clipboard_snapshot_failure_name(ClipboardSnapshotFailure value) { return json::enum_name(value); }
std::string_view clipboard_read_failure_name(ClipboardReadFailure value) { return json::enum_name(value); }
std::string_view clipboard_worker_failure_name(ClipboardWorkerFailure value) { return json::enum_name(value); }

}  // namespace voxmerin
