/*
 * Builds audio input errors, turns failures of the platform audio layer into them and renders them
 * as text. A backend failure enters through audio_input_error_from_backend, which picks the error
 * kind from the wording of the message and maps the platform's own failure kind separately, so
 * both survive in the result. Rendering comes in two forms, a readable line and a struct-like
 * debug dump. The functions share no state.
 */
#include "voxmerin/audio_input/errors.hpp"

#include <fmt/format.h>

namespace voxmerin {
AudioInputError audio_error(AudioInputErrorKind kind, std::string message) {
  return AudioInputError{kind, std::move(message), std::nullopt, std::nullopt};
}

std::string audio_input_error_kind_text_name(AudioInputErrorKind kind) { return json::enum_debug_name(kind); }
std::string audio_backend_error_kind_text_name(AudioBackendErrorKind kind) { return json::enum_debug_name(kind); }

// Appends to whatever out already holds, so a caller can put its own prefix first. Unset optional
// parts leave no trace: with OS code 5 and no backend kind, the text ends in " (os error 5)" right
// after the message.
void append_audio_input_error(std::string& out, const AudioInputError& error) {
  out += audio_input_error_kind_text_name(error.kind);
  out += ": ";
  out += error.message;
  if (error.backend_kind) {
    out += " (audio backend ";
    out += audio_backend_error_kind_text_name(*error.backend_kind);
    out += ')';
  }
  if (error.os_code) out += fmt::format(" (os error {})", *error.os_code);
}

std::string format_audio_input_error(const AudioInputError& error) {
  std::string out;
  append_audio_input_error(out, error);
  return out;
}

std::string debug_audio_input_error(const AudioInputError& error) {
  std::string out = "AudioInputError { kind: ";
  out += audio_input_error_kind_text_name(error.kind);
  out += ", message: \"";
  for (char c : error.message) {
    // Quotes and backslashes get a backslash in front, so a quote inside the message cannot be
    // taken for the closing one.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\", os_code: ";
  out += error.os_code ? fmt::format("Some({})", *error.os_code) : std::string("None");
  out += ", backend_kind: ";
  out += error.backend_kind ? fmt::format("Some({})", audio_backend_error_kind_text_name(*error.backend_kind))
                            : std::string("None");
  out += " }";
  return out;
}

bool is_expected_audio_input_failure(AudioInputErrorKind kind) {
  // The switch has no default, so a compiler that warns about unhandled enumerators can point at a
  // new kind; the return after it covers values outside the enumeration.
  switch (kind) {
    case AudioInputErrorKind::NoMicrophone:
    case AudioInputErrorKind::MicrophoneNotFound:
    case AudioInputErrorKind::PermissionDenied:
    case AudioInputErrorKind::DeviceBusy:
    case AudioInputErrorKind::UnsupportedFormat:
    case AudioInputErrorKind::RecordingLimitExceeded: return true;
    case AudioInputErrorKind::InvalidAudioData:
    case AudioInputErrorKind::RecordingStartFailed:
    case AudioInputErrorKind::RecordingRuntimeFailed:
    case AudioInputErrorKind::DeviceEnumerationFailed: return false;
  }
  return false;
}

AudioInputErrorKind classify_audio_backend_error(AudioInputErrorKind fallback, std::string_view text) {
  // Lower-casing ASCII letters only gives the same matches as full Unicode
  // lower-casing here: the only other characters whose lower case contains an
  // ASCII letter are the Kelvin sign (k, in no search word) and the dotted
  // capital I (i followed by a combining dot, which cannot complete "in use").
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Permission words are tried before the busy words, and the first match wins: "Exclusive access
  // denied" gives PermissionDenied although it also contains "exclusive".
  for (std::string_view word : {"permission", "access", "denied", "unauthorized"}) {
    if (lower.find(word) != std::string::npos) return AudioInputErrorKind::PermissionDenied;
  }
  for (std::string_view word : {"busy", "exclusive", "in use"}) {
    if (lower.find(word) != std::string::npos) return AudioInputErrorKind::DeviceBusy;
  }
  return fallback;
}

AudioBackendErrorKind audio_backend_error_kind_of(platform::AudioFailureKind kind) {
  using F = platform::AudioFailureKind;
  switch (kind) {
    case F::DeviceNotAvailable: return AudioBackendErrorKind::DeviceNotAvailable;
    case F::InvalidArgument: return AudioBackendErrorKind::InvalidArgument;
    case F::StreamIdOverflow: return AudioBackendErrorKind::StreamIdOverflow;
    case F::StreamConfigNotSupported: return AudioBackendErrorKind::StreamConfigNotSupported;
    case F::StreamTypeNotSupported: return AudioBackendErrorKind::StreamTypeNotSupported;
    case F::UnsupportedPlatform: return AudioBackendErrorKind::UnsupportedPlatform;
    case F::BackendSpecific: return AudioBackendErrorKind::BackendSpecific;
    case F::StreamInvalidated: return AudioBackendErrorKind::StreamInvalidated;
    case F::BufferUnderrun: return AudioBackendErrorKind::BufferUnderrun;
  }
  // Reached only by a value that matches no case above; it is reported as BackendSpecific.
  return AudioBackendErrorKind::BackendSpecific;
}

AudioInputError audio_input_error_from_backend(const platform::AudioFailure& failure, AudioInputErrorKind fallback) {
  // The message keeps its original letter case, since classification lowers a copy. The OS code
  // stays unset here.
  return AudioInputError{classify_audio_backend_error(fallback, failure.message), failure.message, std::nullopt,
                         audio_backend_error_kind_of(failure.kind)};
}

}  // namespace voxmerin
