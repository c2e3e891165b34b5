#pragma once

// AudioInputError: every failure of the audio capture library, with its two
// kind enumerations, their names and the one text form that other parts of
// the program read back.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/platform/audio.hpp"

namespace voxmerin {

// The ordinal is the stored small-integer form: keep the order.
enum class AudioInputErrorKind : std::uint8_t {
  NoMicrophone = 0,
  MicrophoneNotFound = 1,
  PermissionDenied = 2,
  DeviceBusy = 3,
  UnsupportedFormat = 4,
  InvalidAudioData = 5,
  RecordingStartFailed = 6,
  RecordingRuntimeFailed = 7,
  RecordingLimitExceeded = 8,
  DeviceEnumerationFailed = 9,
};

enum class AudioBackendErrorKind : std::uint8_t {
  DeviceNotAvailable = 0,
  InvalidArgument = 1,
  StreamIdOverflow = 2,
  StreamConfigNotSupported = 3,
  StreamTypeNotSupported = 4,
  UnsupportedPlatform = 5,
  BackendSpecific = 6,
  StreamInvalidated = 7,
  BufferUnderrun = 8,
};

struct AudioInputError {
  AudioInputErrorKind kind = AudioInputErrorKind::InvalidAudioData;
  std::string message;
  std::optional<std::int32_t> os_code;
  std::optional<AudioBackendErrorKind> backend_kind;
  bool operator==(const AudioInputError&) const = default;
};

// An error with neither OS code nor backend kind.
AudioInputError audio_error(AudioInputErrorKind kind, std::string message);

// JSON names ("no_microphone", ...) and text names ("NoMicrophone", ...).
std::string_view audio_input_error_kind_json_name(AudioInputErrorKind kind);
std::string_view audio_input_error_kind_text_name(AudioInputErrorKind kind);
std::string_view audio_backend_error_kind_json_name(AudioBackendErrorKind kind);
std::string_view audio_backend_error_kind_text_name(AudioBackendErrorKind kind);

// All JSON names in declaration order: the accepted names a JSON reader lists
// when it meets an unknown one.
const std::array<std::string_view, 10>& audio_input_error_kind_json_names();
const std::array<std::string_view, 9>& audio_backend_error_kind_json_names();

// Exact, case-sensitive match of the JSON name.
std::optional<AudioInputErrorKind> audio_input_error_kind_from_json_name(std::string_view name);
std::optional<AudioBackendErrorKind> audio_backend_error_kind_from_json_name(std::string_view name);

// "Kind: message" + " (audio backend Kind)" + " (os error N)".
std::string format_audio_input_error(const AudioInputError& error);
void append_audio_input_error(std::string& out, const AudioInputError& error);

// AudioInputError { kind: ..., message: "...", os_code: ..., backend_kind: ... }
std::string debug_audio_input_error(const AudioInputError& error);

// Permission words win over busy words; otherwise the fallback.
AudioInputErrorKind classify_audio_backend_error(AudioInputErrorKind fallback, std::string_view text);

AudioBackendErrorKind audio_backend_error_kind_of(platform::AudioFailureKind kind);

AudioInputError audio_input_error_from_backend(const platform::AudioFailure& failure,
                                               AudioInputErrorKind fallback);

}  // namespace voxmerin
