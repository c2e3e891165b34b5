/*
 * Maps sample formats to short names and byte sizes, and builds the audio service's failures with
 * fixed texts. Nothing here keeps state, so calls may come in any order and from any thread.
 * Backends size and divide raw buffers by the byte count, and hand the failures on as the error
 * side of an AudioResult. Equality of failures covers the message as well as the kind, so
 * rewording a text changes which failures compare equal.
 */
#include "voxmerin/platform/audio.hpp"

namespace voxmerin::platform {

std::string_view audio_sample_format_name(AudioSampleFormat format) {
  switch (format) {
    case AudioSampleFormat::I8: return "i8";
    case AudioSampleFormat::I16: return "i16";
    case AudioSampleFormat::I24: return "i24";
    case AudioSampleFormat::I32: return "i32";
    case AudioSampleFormat::I64: return "i64";
    case AudioSampleFormat::U8: return "u8";
    case AudioSampleFormat::U16: return "u16";
    case AudioSampleFormat::U24: return "u24";
    case AudioSampleFormat::U32: return "u32";
    case AudioSampleFormat::U64: return "u64";
    case AudioSampleFormat::F32: return "f32";
    case AudioSampleFormat::F64: return "f64";
    case AudioSampleFormat::DsdU8: return "dsdu8";
    case AudioSampleFormat::DsdU16: return "dsdu16";
    case AudioSampleFormat::DsdU32: return "dsdu32";
  }
  // The switch has no default, which lets a compiler warn about an enumerator left out; a value
  // outside the enum ends up here.
  return "unknown";
}

std::size_t audio_sample_format_bytes(AudioSampleFormat format) {
  switch (format) {
    case AudioSampleFormat::I8:
    case AudioSampleFormat::U8:
    case AudioSampleFormat::DsdU8: return 1;
    case AudioSampleFormat::I16:
    case AudioSampleFormat::U16:
    case AudioSampleFormat::DsdU16: return 2;
    // 24-bit samples count their padding byte too: 480 samples of I24 take 480 * 4 = 1920 bytes,
    // not 1440.
    case AudioSampleFormat::I24:
    case AudioSampleFormat::U24:
    case AudioSampleFormat::I32:
    case AudioSampleFormat::U32:
    case AudioSampleFormat::F32:
    case AudioSampleFormat::DsdU32: return 4;
    case AudioSampleFormat::I64:
    case AudioSampleFormat::U64:
    case AudioSampleFormat::F64: return 8;
  }
  // Not zero even for a value outside the enum, because callers divide by this size and take
  // remainders with it.
  return 1;
}

AudioFailure audio_device_gone() {
  return {AudioFailureKind::DeviceNotAvailable,
          "The requested device is no longer available. For example, it has been unplugged."};
}
// Same kind as audio_device_gone, so the text alone tells a failed start from a device lost
// elsewhere.
AudioFailure audio_device_gone_on_start() {
  return {AudioFailureKind::DeviceNotAvailable, "the device associated with the stream is no longer available"};
}
AudioFailure audio_stream_type_not_supported() {
  return {AudioFailureKind::StreamTypeNotSupported, "The requested stream type is not supported by the device."};
}
AudioFailure audio_stream_config_not_supported() {
  return {AudioFailureKind::StreamConfigNotSupported,
          "The requested stream configuration is not supported by the device."};
}
AudioFailure audio_invalid_argument_on_build() {
  return {AudioFailureKind::InvalidArgument,
          "The requested device does not support this capability (invalid argument)"};
}
AudioFailure audio_invalid_argument_on_configs() {
  return {AudioFailureKind::InvalidArgument,
          "Invalid argument passed to the backend. For example, this happens when trying to read capture "
          "capabilities when the device does not support it."};
}
AudioFailure audio_stream_id_overflow() {
  return {AudioFailureKind::StreamIdOverflow, "Adding a new stream ID would cause an overflow"};
}
AudioFailure audio_stream_invalidated() {
  return {AudioFailureKind::StreamInvalidated, "The stream configuration is no longer valid and must be rebuilt."};
}
AudioFailure audio_buffer_underrun() { return {AudioFailureKind::BufferUnderrun, "Buffer underrun/overrun occurred."}; }
AudioFailure audio_device_ids_unsupported() {
  return {AudioFailureKind::UnsupportedPlatform, "Device IDs are unsupported for this OS"};
}
// The description goes into the message unchanged, so the cause can still be recognised from it:
// "no description" gives "A backend-specific error has occurred: no description".
AudioFailure audio_backend_specific(std::string_view description) {
  return {AudioFailureKind::BackendSpecific, "A backend-specific error has occurred: " + std::string(description)};
}

}  // namespace voxmerin::platform
