#pragma once

// The audio device service: capture devices with the default input, capture
// and playback streams with data and error callbacks, and device change
// events. The Linux backend talks to the PulseAudio server (also served by
// PipeWire); tests use the scripted double in fake/.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/result.hpp"

namespace voxmerin::platform {

// Sample formats a device or stream may report. 24-bit formats sit in 32-bit
// containers; the DSD formats are never produced by the PulseAudio backend.
enum class AudioSampleFormat : std::uint8_t {
  I8,
  I16,
  I24,
  I32,
  I64,
  U8,
  U16,
  U24,
  U32,
  U64,
  F32,
  F64,
  DsdU8,
  DsdU16,
  DsdU32,
};

// "i8", "i16", ..., "f32", "f64", "dsdu8", "dsdu16", "dsdu32".
std::string_view audio_sample_format_name(AudioSampleFormat format);
// Bytes of one sample in a buffer of this format.
std::size_t audio_sample_format_bytes(AudioSampleFormat format);

// The category of a failure of the service.
enum class AudioFailureKind : std::uint8_t {
  DeviceNotAvailable,
  InvalidArgument,
  StreamIdOverflow,
  StreamConfigNotSupported,
  StreamTypeNotSupported,
  UnsupportedPlatform,
  BackendSpecific,
  StreamInvalidated,
  BufferUnderrun,
};

struct AudioFailure {
  AudioFailureKind kind;
  std::string message;
  bool operator==(const AudioFailure&) const = default;
};

// Failures with their standard texts.
AudioFailure audio_device_gone();           // device gone while configuring, building or running
AudioFailure audio_device_gone_on_start();  // device gone when a stream is started
AudioFailure audio_stream_type_not_supported();
AudioFailure audio_stream_config_not_supported();
AudioFailure audio_invalid_argument_on_build();
AudioFailure audio_invalid_argument_on_configs();
AudioFailure audio_stream_id_overflow();
AudioFailure audio_stream_invalidated();
AudioFailure audio_buffer_underrun();
AudioFailure audio_device_ids_unsupported();
// "A backend-specific error has occurred: " + the system's description.
AudioFailure audio_backend_specific(std::string_view description);

template <class T>
using AudioResult = Result<T, AudioFailure>;

struct AudioStreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  AudioSampleFormat sample_format = AudioSampleFormat::F32;
  bool operator==(const AudioStreamConfig&) const = default;
};

struct AudioConfigRange {
  AudioSampleFormat sample_format = AudioSampleFormat::F32;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  std::uint16_t channels = 0;
  bool operator==(const AudioConfigRange&) const = default;
};

// One captured buffer: `samples` interleaved samples of `format` at `data`.
struct AudioInputBuffer {
  AudioSampleFormat format;
  const void* data;
  std::size_t samples;
};

// One buffer to fill for playback: `samples` interleaved samples of `format`.
struct AudioOutputBuffer {
  AudioSampleFormat format;
  void* data;
  std::size_t samples;
};

using AudioInputCallback = std::function<void(const AudioInputBuffer&)>;
using AudioOutputCallback = std::function<void(AudioOutputBuffer&)>;
using AudioErrorCallback = std::function<void(const AudioFailure&)>;

// A built stream. Callbacks run on the service's own thread (the data
// callback also on the thread of deliver_captured, never two at once).
// Destroying the stream stops it; no callback runs once the destructor has
// returned.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual AudioResult<void> play() = 0;
  // Capture streams: returns once the data callback has been given the audio
  // captured up to the moment of the call (what the service still holds in
  // its buffers or has yet to send), true; false when the deadline came
  // first, nothing more came for a while, or the stream cannot tell. A
  // stream that hands every buffer over as it is captured has nothing to
  // wait for.
  virtual bool deliver_captured(std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return true;
  }
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // "pulse:<source name>" for the PulseAudio backend.
  virtual AudioResult<std::string> id() const = 0;
  // The description the service shows for the device.
  virtual AudioResult<std::string> name() const = 0;
  virtual AudioResult<AudioStreamConfig> default_input_config() const = 0;
  virtual AudioResult<std::vector<AudioConfigRange>> supported_input_configs() const = 0;
  virtual AudioResult<AudioStreamConfig> default_output_config() const = 0;
  virtual AudioResult<std::unique_ptr<AudioStream>> build_input_stream(const AudioStreamConfig& config,
                                                                       AudioInputCallback on_data,
                                                                       AudioErrorCallback on_error) = 0;
  virtual AudioResult<std::unique_ptr<AudioStream>> build_output_stream(const AudioStreamConfig& config,
                                                                        AudioOutputCallback on_data,
                                                                        AudioErrorCallback on_error) = 0;
};

enum class AudioDeviceEventKind : std::uint8_t { Added, Removed, Changed, DefaultChanged };

// A capture or playback device appeared, went away or changed, or the
// server's default device changed (then `id` is empty).
struct AudioDeviceEvent {
  AudioDeviceEventKind kind;
  std::string id;
  bool operator==(const AudioDeviceEvent&) const = default;
};

// Ends the subscription when destroyed; the handler is not called after that.
class AudioDeviceSubscription {
 public:
  virtual ~AudioDeviceSubscription() = default;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Capture devices in the service's order.
  virtual AudioResult<std::vector<std::unique_ptr<AudioDevice>>> input_devices() = 0;
  // Null when there is none (or the service cannot be reached).
  virtual std::unique_ptr<AudioDevice> default_input_device() = 0;
  virtual std::unique_ptr<AudioDevice> default_output_device() = 0;
  // The handler runs on the service's thread and must not call into the host.
  virtual AudioResult<std::unique_ptr<AudioDeviceSubscription>> subscribe_device_events(
      std::function<void(const AudioDeviceEvent&)> handler) = 0;
};

// The process-wide PulseAudio host (connects on first use).
std::shared_ptr<AudioHost> pulse_audio_host();

}  // namespace voxmerin::platform
