#pragma once

// Classification: from a failed operation to a Diagnostic.
//
// diagnostic_from_error walks the chain of a typed error (AnyError) and
// turns each link into causes; diagnostic_from_message recovers causes from
// an error already turned into text, by the tokens that the error records'
// display texts carry. Both are pure and may run on any thread; the caller's
// file and line are taken where the call is written.
//
//   auto d = diagnostic_from_error("settings_save", IoError::from_errno(ENOENT));
//   auto m = diagnostic_from_message("recording_start", "DeviceBusy: ... (os error 16)");

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include "voxmerin/audio_input/errors.hpp"
#include "voxmerin/common/io_error.hpp"
#include "voxmerin/hotkey_listener/listener_binding.hpp"
#include "voxmerin/diagnostic_model/diagnostic.hpp"

namespace voxmerin {

class AnyError;

// ---- texts of the layers below, which classification matches exactly ----

// The application shell's failures.
inline constexpr std::string_view kShellWindowCreateFailed = "failed to create window";
inline constexpr std::string_view kShellWebviewRuntimeMissing =
    "Could not find the webview runtime, make sure it is installed";
inline constexpr std::string_view kShellSendToWebviewFailed = "failed to send message to the webview";
inline constexpr std::string_view kShellReceiveFromWebviewFailed = "failed to receive message from webview";
inline constexpr std::string_view kShellHandleUnavailable = "the underlying handle is not available";
// The prefix the shell puts before the texts of failures raised at run time.
inline constexpr std::string_view kShellRuntimeErrorPrefix = "runtime error: ";

// ---- OS codes ----

// The Windows error-code table (2, 3, 15, 53, 67 not_found; 5, 10013
// permission_denied; ...), kept for codes that come from Windows.
IoKind io_kind_from_windows_code(std::int32_t code);
// The class a diagnostic carries for an I/O error kind: ten kinds keep their
// name, every other one is `other`.
IoKind io_kind_of(IoErrorKind kind);
// The class of an OS code met on its own on this platform: an errno, sorted
// by io_error_kind_from_errno.
inline IoKind io_kind_from_os_code(std::int32_t code) { return io_kind_of(io_error_kind_from_errno(code)); }

// The hand-off step of the same name; any other text gives unknown.
HandoffStep handoff_step_from_name(std::string_view name);

// ---- platform errors ----

// I/O errors are IoError (voxmerin/common/io_error.hpp): its kind (as
// io_kind_of classes it), its message and the errno it was made from. An I/O
// error that wraps another error has that error as its source.

// A base64 decoding failure: which of its four cases it is.
struct Base64Error {
  EncodingKind kind = EncodingKind::InvalidByte;
};

// An error that carries a Windows HRESULT (none when it holds none).
struct WindowsError {
  std::optional<std::int32_t> hresult{};
};

// A failure of the application shell, by its display text.
struct ShellError {
  std::string text{};
};

// An error of a type that classification does not know.
struct OpaqueError {
  std::string text{};
};

// ---- error records of other subsystems, the fields classification reads ----
// AudioInputError, HotkeyListenerError and KeyOutputError are their
// libraries' own records; a KeyOutputError's own `cause` chain is walked
// before the AnyError's source.

struct UpdateFailure {
  UpdateFailureKind kind;
  std::string message{};
  CauseList causes{};
};

struct AdminRestartError {
  enum class Case : std::uint8_t {
    UacCancelled,
    LaunchFailed,
    HandoffIo,
    InvalidToken,
    InvalidDecision,
    ChildExitedBeforeReady,
    StartupTimedOut,
    MissingProcessHandle,
    ProcessWaitFailed,
    AbortCleanupTimedOut,
  };
  Case which = Case::UacCancelled;
  std::int32_t code = 0;                  // LaunchFailed, ProcessWaitFailed
  std::string operation{};                // HandoffIo: the failed hand-off step
  IoKind kind = IoKind::Other;            // HandoffIo
  std::optional<std::int32_t> os_code{};  // HandoffIo
  std::string message{};                  // HandoffIo
};

struct WidgetCreationError {
  std::string stage{};  // "monitor", "webview_build", ...
  std::string source{};
  CauseList runtime_causes{};
};

// The window reports carry a finished Diagnostic, which classification copies.
struct NotificationReport {
  Diagnostic diagnostic;
  std::string detail{};
};
struct WidgetReport {
  Diagnostic diagnostic;
  std::string local_details{};
};

// ---- an error value with the error under it ----

class AnyError {
 public:
  using Variant = std::variant<Base64Error, HotkeyListenerError, KeyOutputError, UpdateFailure, AudioInputError,
                               WindowsError, AdminRestartError, IoError, json::ReadError, WidgetCreationError,
                               ShellError, NotificationReport, WidgetReport, OpaqueError>;

  template <class E, class = std::enable_if_t<std::is_constructible_v<Variant, E&&>>>
  AnyError(E&& error) : value_(std::forward<E>(error)) {}
  template <class E>
  AnyError(E&& error, AnyError source)
      : value_(std::forward<E>(error)), source_(std::make_shared<AnyError>(std::move(source))) {}

  const Variant& value() const { return value_; }
  template <class E>
  const E* get_if() const {
    return std::get_if<E>(&value_);
  }
  // The error underneath, or nullptr.
  const AnyError* source() const { return source_.get(); }

 private:
  Variant value_;
  std::shared_ptr<const AnyError> source_{};
};

// ---- classification ----

Diagnostic diagnostic_from_error(std::string_view operation, const AnyError& error,
                                 std::source_location where = std::source_location::current());

Diagnostic diagnostic_from_message(std::string_view operation, std::string_view message,
                                   std::source_location where = std::source_location::current());

}  // namespace voxmerin
