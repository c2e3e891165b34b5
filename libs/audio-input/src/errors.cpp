#include "voxmerin/audio_input/errors.hpp"

#include <fmt/format.h>

namespace voxmerin {
namespace {

constexpr std::array<std::string_view, 10> kKindJson = {
    "no_microphone",         "microphone_not_found",     "permission_denied",        "device_busy",
    "unsupported_format",    "invalid_audio_data",       "recording_start_failed",   "recording_runtime_failed",
    "recording_limit_exceeded", "device_enumeration_failed",
};
constexpr std::array<std::string_view, 10> kKindText = {
    "NoMicrophone",       "MicrophoneNotFound",   "PermissionDenied",       "DeviceBusy",
    "UnsupportedFormat",  "InvalidAudioData",     "RecordingStartFailed",   "RecordingRuntimeFailed",
    "RecordingLimitExceeded", "DeviceEnumerationFailed",
};
constexpr std::array<std::string_view, 9> kBackendJson = {
    "device_not_available",       "invalid_argument",         "stream_id_overflow",
    "stream_config_not_supported", "stream_type_not_supported", "unsupported_platform",
    "backend_specific",           "stream_invalidated",       "buffer_underrun",
};
constexpr std::array<std::string_view, 9> kBackendText = {
    "DeviceNotAvailable",       "InvalidArgument",        "StreamIdOverflow",
    "StreamConfigNotSupported", "StreamTypeNotSupported", "UnsupportedPlatform",
    "BackendSpecific",          "StreamInvalidated",      "BufferUnderrun",
};

template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

AudioInputError audio_error(AudioInputErrorKind kind, std::string message) {
  return AudioInputError{kind, std::move(message), std::nullopt, std::nullopt};
}

std::string_view audio_input_error_kind_json_name(AudioInputErrorKind kind) {
  return kKindJson[static_cast<std::size_t>(kind)];
}
std::string_view audio_input_error_kind_text_name(AudioInputErrorKind kind) {
  return kKindText[static_cast<std::size_t>(kind)];
}
std::string_view audio_backend_error_kind_json_name(AudioBackendErrorKind kind) {
  return kBackendJson[static_cast<std::size_t>(kind)];
}
std::string_view audio_backend_error_kind_text_name(AudioBackendErrorKind kind) {
  return kBackendText[static_cast<std::size_t>(kind)];
}
const std::array<std::string_view, 10>& audio_input_error_kind_json_names() { return kKindJson; }
const std::array<std::string_view, 9>& audio_backend_error_kind_json_names() { return kBackendJson; }

std::optional<AudioInputErrorKind> audio_input_error_kind_from_json_name(std::string_view name) {
  return find_name<AudioInputErrorKind>(kKindJson, name);
}
std::optional<AudioBackendErrorKind> audio_backend_error_kind_from_json_name(std::string_view name) {
  return find_name<AudioBackendErrorKind>(kBackendJson, name);
}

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
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\", os_code: ";
  out += error.os_code ? fmt::format("Some({})", *error.os_code) : std::string("None");
  out += ", backend_kind: ";
  out += error.backend_kind
             ? fmt::format("Some({})", audio_backend_error_kind_text_name(*error.backend_kind))
             : std::string("None");
  out += " }";
  return out;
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
  return AudioBackendErrorKind::BackendSpecific;
}

AudioInputError audio_input_error_from_backend(const platform::AudioFailure& failure,
                                               AudioInputErrorKind fallback) {
  return AudioInputError{classify_audio_backend_error(fallback, failure.message), failure.message, std::nullopt,
                         audio_backend_error_kind_of(failure.kind)};
}

}  // namespace voxmerin
