#pragma once

// AudioInputError: every failure of the audio capture library, with its two
// kind enumerations, their names and the one text form that other parts of
// the program read back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/json/enum_traits.hpp"
#include "voxmerin/platform/audio.hpp"

namespace voxmerin {

// The two kind enumerations with their JSON names (declaration order = stored
// ordinal); the JSON module reads and writes them, refusing any other name
// with the list of the accepted ones.
#define VOXMERIN_AUDIO_INPUT_ERROR_KIND(X)              \
  X(NoMicrophone, "no_microphone")                      \
  X(MicrophoneNotFound, "microphone_not_found")         \
  X(PermissionDenied, "permission_denied")              \
  X(DeviceBusy, "device_busy")                          \
  X(UnsupportedFormat, "unsupported_format")            \
  X(InvalidAudioData, "invalid_audio_data")             \
  X(RecordingStartFailed, "recording_start_failed")     \
  X(RecordingRuntimeFailed, "recording_runtime_failed") \
  X(RecordingLimitExceeded, "recording_limit_exceeded") \
  X(DeviceEnumerationFailed, "device_enumeration_failed")
VOXMERIN_JSON_ENUM(AudioInputErrorKind, VOXMERIN_AUDIO_INPUT_ERROR_KIND);

#define VOXMERIN_AUDIO_BACKEND_ERROR_KIND(X)                 \
  X(DeviceNotAvailable, "device_not_available")              \
  X(InvalidArgument, "invalid_argument")                     \
  X(StreamIdOverflow, "stream_id_overflow")                  \
  X(StreamConfigNotSupported, "stream_config_not_supported") \
  X(StreamTypeNotSupported, "stream_type_not_supported")     \
  X(UnsupportedPlatform, "unsupported_platform")             \
  X(BackendSpecific, "backend_specific")                     \
  X(StreamInvalidated, "stream_invalidated")                 \
  X(BufferUnderrun, "buffer_underrun")
VOXMERIN_JSON_ENUM(AudioBackendErrorKind, VOXMERIN_AUDIO_BACKEND_ERROR_KIND);

struct AudioInputError {
  AudioInputErrorKind kind = AudioInputErrorKind::InvalidAudioData;
  std::string message;
  std::optional<std::int32_t> os_code;
  std::optional<AudioBackendErrorKind> backend_kind;
  bool operator==(const AudioInputError&) const = default;
};

// An error with neither OS code nor backend kind.
AudioInputError audio_error(AudioInputErrorKind kind, std::string message);

// Text names: "NoMicrophone", "DeviceNotAvailable", ...
std::string audio_input_error_kind_text_name(AudioInputErrorKind kind);
std::string audio_backend_error_kind_text_name(AudioBackendErrorKind kind);

// "Kind: message" + " (audio backend Kind)" + " (os error N)".
std::string format_audio_input_error(const AudioInputError& error);
void append_audio_input_error(std::string& out, const AudioInputError& error);

// AudioInputError { kind: ..., message: "...", os_code: ..., backend_kind: ... }
std::string debug_audio_input_error(const AudioInputError& error);

// The failures that come from the microphone or its use rather than from a
// fault: none or not found, access denied, busy, an unsupported format, the
// recording length limit. They are shown to the user and logged, never
// reported as errors; every other kind is a fault.
bool is_expected_audio_input_failure(AudioInputErrorKind kind);

// Permission words win over busy words; otherwise the fallback.
AudioInputErrorKind classify_audio_backend_error(AudioInputErrorKind fallback, std::string_view text);

AudioBackendErrorKind audio_backend_error_kind_of(platform::AudioFailureKind kind);

AudioInputError audio_input_error_from_backend(const platform::AudioFailure& failure, AudioInputErrorKind fallback);

}  // namespace voxmerin
