#pragma once

// Capture devices and the always-running capture stream (PreparedMicrophone)
// with its router, which hands buffers to at most one attached recording.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "voxmerin/common/channel.hpp"
#include "voxmerin/audio_input/errors.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/platform/audio.hpp"

namespace voxmerin {

template <class T>
using AudioInputResult = Result<T, AudioInputError>;

// i16, u16 and f32 are accepted for capture; anything else is unsupported
// and keeps the library's name of the format.
struct CaptureSampleFormat {
  enum class Kind : std::uint8_t { I16, U16, F32, Unsupported };
  Kind kind = Kind::F32;
  std::string unsupported_name;
  static CaptureSampleFormat f32() { return {Kind::F32, {}}; }
  bool operator==(const CaptureSampleFormat&) const = default;
};
std::string capture_sample_format_name(const CaptureSampleFormat& format);

struct InputConfigRange {
  CaptureSampleFormat sample_format;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  std::uint16_t channels = 0;
  bool operator==(const InputConfigRange&) const = default;
};

struct InputDeviceDescriptor {
  std::string id;
  std::string label;
  std::vector<InputConfigRange> supported_configs;
  std::optional<CaptureSampleFormat> default_sample_format;
  std::optional<std::uint32_t> default_sample_rate;
  std::optional<std::uint16_t> default_channels;
  bool is_default = false;
  bool operator==(const InputDeviceDescriptor&) const = default;
};

struct CaptureHealth {
  std::optional<Sender<bool>> end_notifier;
  std::atomic<std::uint64_t> dropped_chunks{0};
  std::atomic<std::uint64_t> runtime_errors{0};
  std::mutex mutex;
  std::optional<AudioInputError> last_error;
  std::atomic<bool> limit_reached{false};
};

// The room of a recording's capture queue, counted in samples rather than in
// buffers, so that the queue holds the same stretch of audio whatever size of
// buffer the stream delivers: the capture callback counts in what it queues,
// the collector counts out what it takes.
struct CaptureQueueRoom {
  explicit CaptureQueueRoom(std::uint64_t capacity) : capacity_samples(capacity) {}
  // Counts `samples` in when they fit: an empty queue takes any buffer, a
  // queue that holds audio only as much as keeps it within the capacity.
  bool take(std::uint64_t samples);
  // Counts `samples` out: received by the collector, or not queued after all.
  void give_back(std::uint64_t samples);

  const std::uint64_t capacity_samples;
  std::atomic<std::uint64_t> queued_samples{0};
};

// How much audio a recording's capture queue holds while its collector
// lags (a stalled program, a busy machine): four seconds at the stream's
// rate and channels, whatever size of buffer the stream delivers.
inline constexpr std::uint64_t kCaptureQueueSeconds = 4;
// The capacity of a recording's capture queue in samples (kCaptureQueueSeconds).
std::uint64_t capture_queue_capacity(std::uint32_t sample_rate, std::uint16_t channels);

struct CaptureRoute {
  Sender<std::vector<float>> chunk_sender;  // unbounded: the room bounds it
  std::shared_ptr<CaptureHealth> health;
  std::uint64_t route_id = 0;
  std::shared_ptr<CaptureQueueRoom> room;
};

struct CaptureRouter {
  std::shared_ptr<CaptureHealth> stream_health = std::make_shared<CaptureHealth>();
  std::mutex mutex;  // guards route
  std::optional<CaptureRoute> route;
  std::atomic<std::uint64_t> next_route_id{0};
};

// An open, running capture stream. Moved from holder to holder; releasing it
// (destruction) stops the stream before anything else goes.
class PreparedMicrophone {
 public:
  PreparedMicrophone(std::unique_ptr<platform::AudioStream> stream, std::string device_id, std::uint32_t sample_rate,
                     std::uint16_t channels, std::shared_ptr<CaptureRouter> router);
  PreparedMicrophone(PreparedMicrophone&&) noexcept = default;
  PreparedMicrophone& operator=(PreparedMicrophone&& other) noexcept;
  ~PreparedMicrophone();

  const std::string& device_id() const { return device_id_; }
  const CaptureSampleFormat& sample_format() const { return sample_format_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  const std::shared_ptr<CaptureRouter>& router() const { return router_; }
  // Waits until the stream has handed the audio captured up to now to the
  // capture callback, or until the deadline; see AudioStream.
  bool deliver_captured(std::chrono::steady_clock::time_point deadline);

 private:
  void release();
  std::unique_ptr<platform::AudioStream> stream_;
  std::string device_id_;
  CaptureSampleFormat sample_format_ = CaptureSampleFormat::f32();
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
  std::shared_ptr<CaptureRouter> router_;
};

CaptureSampleFormat capture_format_from_sample_format(platform::AudioSampleFormat format);

AudioInputResult<std::vector<InputDeviceDescriptor>> list_input_devices(platform::AudioHost& host);
AudioInputResult<std::string> default_input_device(platform::AudioHost& host);
std::optional<std::string> default_input_device_id(platform::AudioHost& host);
AudioInputResult<std::vector<std::unique_ptr<platform::AudioDevice>>> enumerate_input_devices(
    platform::AudioHost& host);
AudioInputResult<std::string> input_device_id_text(const platform::AudioDevice& device);
AudioInputResult<std::unique_ptr<platform::AudioDevice>> find_input_device_by_id(platform::AudioHost& host,
                                                                                 const std::string& id);
AudioInputResult<PreparedMicrophone> open_input_stream(std::string device_id,
                                                       std::unique_ptr<platform::AudioDevice> device);

// The two stream callbacks (installed by open_input_stream).
void capture_data_callback(CaptureRouter& router, const CaptureSampleFormat& accepted,
                           const platform::AudioInputBuffer& buffer);
void capture_error_callback(CaptureRouter& router, const platform::AudioFailure& failure);

// Converts one buffer of an accepted format to 32-bit floats (no clamping).
std::vector<float> capture_samples_to_f32(const platform::AudioInputBuffer& buffer);

void record_capture_error(CaptureHealth& health, AudioInputError error);
std::optional<AudioInputError> last_capture_error(CaptureHealth& health);

struct StreamStatus {
  std::optional<AudioInputError> last_error;
  std::uint64_t runtime_errors = 0;
};
StreamStatus detach_capture_route(CaptureRouter& router, std::uint64_t route_id);

}  // namespace voxmerin
