#pragma once

// KeyOutputError: the one failure record of the key output (typing,
// shortcuts, paste, selection copy and the clipboard work behind them).
//
// A plain value that owns the chain of errors it grew out of (`cause`). Its
// text form is what logs and reports show:
//
//   KeyOutputError e = key_output_error(KeyOutputErrorKind::send_input_failed, "...");
//   e.os_code = 13;
//   key_output_error_display(e);   // "SendInputFailed: ... (os error 13)"
//
// The enumerations carry their serialised names (snake_case, as stored in
// diagnostics) and, for the kind, the CamelCase name used in the text form.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/json/enum_traits.hpp"

namespace voxmerin {

// KeyOutputErrorKind and the clipboard enumerations with their serialised
// names; their values are also spelt by those names
// (KeyOutputErrorKind::send_input_failed).
#define VOXMERIN_KEY_OUTPUT_ERROR_KIND(X)                        \
  X(ClipboardWindowCreateFailed, clipboard_window_create_failed) \
  X(ClipboardOpenFailed, clipboard_open_failed)                  \
  X(ClipboardSnapshotFailed, clipboard_snapshot_failed)          \
  X(ClipboardEmptyFailed, clipboard_empty_failed)                \
  X(ClipboardAllocFailed, clipboard_alloc_failed)                \
  X(ClipboardLockFailed, clipboard_lock_failed)                  \
  X(ClipboardSetFailed, clipboard_set_failed)                    \
  X(ClipboardVerifyFailed, clipboard_verify_failed)              \
  X(ClipboardRestoreFailed, clipboard_restore_failed)            \
  X(InputStateConflict, input_state_conflict)                    \
  X(SendInputFailed, send_input_failed)                          \
  X(PartialSendInput, partial_send_input)                        \
  X(InvalidShortcut, invalid_shortcut)                           \
  X(EmptyShortcut, empty_shortcut)                               \
  X(UnicodeTypingFailed, unicode_typing_failed)                  \
  X(UnsupportedPlatform, unsupported_platform)
VOXMERIN_JSON_ENUM_SNAKE(KeyOutputErrorKind, VOXMERIN_KEY_OUTPUT_ERROR_KIND);

#define VOXMERIN_CLIPBOARD_STAGE(X)      \
  X(PrepareText, prepare_text)           \
  X(PrepareSelection, prepare_selection) \
  X(ReadSelection, read_selection)       \
  X(Restore, restore)                    \
  X(CleanupMarker, cleanup_marker)
VOXMERIN_JSON_ENUM_SNAKE(ClipboardStage, VOXMERIN_CLIPBOARD_STAGE);

#define VOXMERIN_CLIPBOARD_WORKER_FAILURE(X)   \
  X(ResponseTimeout, response_timeout)         \
  X(ChannelDisconnected, channel_disconnected) \
  X(DeadlineExpired, deadline_expired)
VOXMERIN_JSON_ENUM_SNAKE(ClipboardWorkerFailure, VOXMERIN_CLIPBOARD_WORKER_FAILURE);

#define VOXMERIN_CLIPBOARD_READ_FAILURE(X)   \
  X(UnavailableUnicode, unavailable_unicode) \
  X(InvalidUnicode, invalid_unicode)
VOXMERIN_JSON_ENUM_SNAKE(ClipboardReadFailure, VOXMERIN_CLIPBOARD_READ_FAILURE);

#define VOXMERIN_CLIPBOARD_OPERATION(X) \
  X(TextPaste, text_paste)              \
  X(SelectionCopy, selection_copy)
VOXMERIN_JSON_ENUM_SNAKE(ClipboardOperation, VOXMERIN_CLIPBOARD_OPERATION);

#define VOXMERIN_CLIPBOARD_OUTCOME(X)                 \
  X(FallbackWithoutRestore, fallback_without_restore) \
  X(SnapshotRecovered, snapshot_recovered)            \
  X(PreparationFailed, preparation_failed)
VOXMERIN_JSON_ENUM_SNAKE(ClipboardOutcome, VOXMERIN_CLIPBOARD_OUTCOME);

#define VOXMERIN_CLIPBOARD_SNAPSHOT_FAILURE(X) \
  X(Enumeration, enumeration)                  \
  X(ReadUnavailable, read_unavailable)         \
  X(UnsupportedStorage, unsupported_storage)   \
  X(EmptyData, empty_data)                     \
  X(SizeLimit, size_limit)                     \
  X(Allocation, allocation)                    \
  X(Lock, lock)
VOXMERIN_JSON_ENUM_SNAKE(ClipboardSnapshotFailure, VOXMERIN_CLIPBOARD_SNAPSHOT_FAILURE);

inline constexpr int kKeyOutputErrorKindCount = 16;

// A modifier key of a shortcut, or one found held (`HeldModifier`).
enum class Modifier : std::uint8_t { Ctrl = 0, Alt = 1, Shift = 2, Win = 3 };
using HeldModifier = Modifier;

// One try at saving the clipboard. `format` is the clipboard format (on X11
// the target atom); duration_ms is 0 inside a failure and measured in the
// attempt lists of a ClipboardDiagnostic.
struct ClipboardSnapshotAttempt {
  std::optional<ClipboardSnapshotFailure> failure;
  std::optional<std::uint32_t> format;
  std::uint32_t duration_ms = 0;
  std::optional<std::int32_t> os_code;
  std::optional<std::int32_t> hresult;
  bool operator==(const ClipboardSnapshotAttempt&) const = default;
};

struct ClipboardDiagnostic {
  ClipboardOperation operation = ClipboardOperation::text_paste;
  ClipboardOutcome outcome = ClipboardOutcome::preparation_failed;
  std::vector<ClipboardSnapshotAttempt> attempts;
  bool operator==(const ClipboardDiagnostic&) const = default;
};

struct KeyOutputError {
  KeyOutputErrorKind kind = KeyOutputErrorKind::unsupported_platform;
  std::string message;
  std::optional<std::int32_t> os_code;
  std::optional<std::int32_t> hresult;
  std::vector<Modifier> held_modifiers;
  // The other keys found held with kind input_state_conflict (a letter, the
  // Space of a hotkey), named as the hotkey texts name them ("A", "Space").
  // Not part of the debug or serialised forms.
  std::vector<std::string> held_keys;
  std::unique_ptr<ClipboardDiagnostic> clipboard;
  std::optional<ClipboardSnapshotAttempt> snapshot_attempt;
  std::optional<ClipboardStage> clipboard_stage;
  std::optional<ClipboardReadFailure> read_failure;
  std::optional<ClipboardWorkerFailure> worker_failure;
  std::unique_ptr<KeyOutputError> cause;

  KeyOutputError() = default;
  KeyOutputError(KeyOutputErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
  // Copies are deep: the clipboard details and the whole cause chain.
  KeyOutputError(const KeyOutputError& other);
  KeyOutputError& operator=(const KeyOutputError& other);
  KeyOutputError(KeyOutputError&&) noexcept = default;
  KeyOutputError& operator=(KeyOutputError&&) noexcept = default;

  // Field by field, the cause chain and clipboard details included.
  bool operator==(const KeyOutputError& other) const;
};

inline KeyOutputError key_output_error(KeyOutputErrorKind kind, std::string message) {
  return KeyOutputError(kind, std::move(message));
}

// Attaches `further` at the end of `error`'s cause chain; returns `error`.
KeyOutputError append_cause(KeyOutputError error, KeyOutputError further);
// Replaces the clipboard details of `error`.
void set_clipboard_diagnostic(KeyOutputError& error, ClipboardDiagnostic diagnostic);

// "Kind: message (os error N) (HRESULT N); caused by: ..."
std::string key_output_error_display(const KeyOutputError& error);
// The field-by-field form for debugging: KeyOutputError { kind: ..., ... }.
std::string key_output_error_debug(const KeyOutputError& error);

// Names. The serialised names are those of the diagnostics' JSON form.
std::string_view key_output_error_kind_name(KeyOutputErrorKind kind);       // "send_input_failed"
std::string_view key_output_error_kind_text_name(KeyOutputErrorKind kind);  // "SendInputFailed"
// Exactly one of the sixteen serialised names, or nothing.
std::optional<KeyOutputErrorKind> key_output_error_kind_from_name(std::string_view name);
std::string_view modifier_name(Modifier modifier);  // "Ctrl", "Alt", "Shift", "Win"
std::string_view clipboard_operation_name(ClipboardOperation value);
std::string_view clipboard_outcome_name(ClipboardOutcome value);
std::string_view clipboard_stage_name(ClipboardStage value);
std::string_view clipboard_snapshot_failure_name(ClipboardSnapshotFailure value);
std::string_view clipboard_read_failure_name(ClipboardReadFailure value);
std::string_view clipboard_worker_failure_name(ClipboardWorkerFailure value);

}  // namespace voxmerin
