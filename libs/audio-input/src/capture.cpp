/*
 * Opens a microphone with its default config and carries its buffers, as f32 samples, to whichever
 * route is installed in a shared CaptureRouter. The stream's callbacks hold the router, so a route
 * can be detached while the stream keeps running; with no route installed, buffers are discarded.
 * A count of queued samples bounds how far the receiving side may fall behind. Errors go to two
 * health records, one for the stream and one for the route. The device functions list, describe
 * and look up microphones and turn backend failures into AudioInputError values.
 */
#include "voxmerin/audio_input/capture.hpp"
#include "voxmerin/common/result.hpp"

#include <cstring>

namespace voxmerin {

using platform::AudioSampleFormat;
using Kind = AudioInputErrorKind;

std::string capture_sample_format_name(const CaptureSampleFormat& format) {
  switch (format.kind) {
    case CaptureSampleFormat::Kind::I16: return "i16";
    case CaptureSampleFormat::Kind::U16: return "u16";
    case CaptureSampleFormat::Kind::F32: return "f32";
    case CaptureSampleFormat::Kind::Unsupported: return format.unsupported_name;
  }
  return {};
}

CaptureSampleFormat capture_format_from_sample_format(AudioSampleFormat format) {
  switch (format) {
    case AudioSampleFormat::I16: return {CaptureSampleFormat::Kind::I16, {}};
    case AudioSampleFormat::U16: return {CaptureSampleFormat::Kind::U16, {}};
    case AudioSampleFormat::F32: return {CaptureSampleFormat::Kind::F32, {}};
    default: return {CaptureSampleFormat::Kind::Unsupported, std::string(platform::audio_sample_format_name(format))};
  }
}

PreparedMicrophone::PreparedMicrophone(std::unique_ptr<platform::AudioStream> stream, std::string device_id,
                                       std::uint32_t sample_rate, std::uint16_t channels,
                                       std::shared_ptr<CaptureRouter> router)
    : stream_(std::move(stream)),
      device_id_(std::move(device_id)),
      sample_rate_(sample_rate),
      channels_(channels),
      router_(std::move(router)) {}

// The self-check matters because release() would otherwise destroy the very stream that is about
// to be moved. The stream already held is closed before the other one is taken over.
PreparedMicrophone& PreparedMicrophone::operator=(PreparedMicrophone&& other) noexcept {
  if (this != &other) {
    release();
    stream_ = std::move(other.stream_);
    device_id_ = std::move(other.device_id_);
    sample_format_ = std::move(other.sample_format_);
    sample_rate_ = other.sample_rate_;
    channels_ = other.channels_;
    router_ = std::move(other.router_);
  }
  return *this;
}

PreparedMicrophone::~PreparedMicrophone() { release(); }

// With no stream there is nothing left to deliver, so the answer is true at once.
bool PreparedMicrophone::deliver_captured(std::chrono::steady_clock::time_point deadline) {
  return !stream_ || stream_->deliver_captured(deadline);
}

void PreparedMicrophone::release() {
  // The stream goes first, so that no callback runs while the rest is freed.
  stream_.reset();
  router_.reset();
}

// A missing default device and a device whose id can't be read both give nullopt, so
// list_input_devices can carry on without a default.
std::optional<std::string> default_input_device_id(platform::AudioHost& host) {
  auto device = host.default_input_device();
  if (!device) return std::nullopt;
  auto id = device->id();
  if (!id) return std::nullopt;
  return std::move(*id);
}

AudioInputResult<std::string> default_input_device(platform::AudioHost& host) {
  auto id = default_input_device_id(host);
  if (!id) return Err(audio_error(Kind::NoMicrophone, "no input microphone found"));
  return std::move(*id);
}

AudioInputResult<std::vector<std::unique_ptr<platform::AudioDevice>>> enumerate_input_devices(
    platform::AudioHost& host) {
  auto devices = host.input_devices();
  if (!devices) return Err(audio_input_error_from_backend(devices.error(), Kind::DeviceEnumerationFailed));
  return std::move(*devices);
}

AudioInputResult<std::string> input_device_id_text(const platform::AudioDevice& device) {
  auto id = device.id();
  if (!id) return Err(audio_input_error_from_backend(id.error(), Kind::DeviceEnumerationFailed));
  return std::move(*id);
}

namespace {

// Only a failing id or a failing list of supported configs makes this fail. A missing name becomes
// a placeholder label, and a missing default config just leaves the default_* fields as they were
// constructed.
AudioInputResult<InputDeviceDescriptor> describe_input_device(const platform::AudioDevice& device,
                                                              const std::optional<std::string>& default_id) {
  auto id = input_device_id_text(device);
  VOXMERIN_TRY(id);
  InputDeviceDescriptor d;
  d.id = std::move(*id);
  d.is_default = default_id && *default_id == d.id;
  auto name = device.name();
  d.label = name ? std::move(*name) : std::string("Unknown microphone");
  if (auto c = device.default_input_config()) d.default_sample_rate = c->sample_rate;
  if (auto c = device.default_input_config()) d.default_channels = c->channels;
  if (auto c = device.default_input_config())
    d.default_sample_format = capture_format_from_sample_format(c->sample_format);
  auto ranges = device.supported_input_configs();
  if (!ranges) return Err(audio_input_error_from_backend(ranges.error(), Kind::DeviceEnumerationFailed));
  for (const auto& r : *ranges) {
    d.supported_configs.push_back(
        {capture_format_from_sample_format(r.sample_format), r.min_sample_rate, r.max_sample_rate, r.channels});
  }
  return d;
}

}  // namespace

// One device that can't be described fails the whole listing; no partial list is returned.
AudioInputResult<std::vector<InputDeviceDescriptor>> list_input_devices(platform::AudioHost& host) {
  auto default_id = default_input_device_id(host);
  auto devices = enumerate_input_devices(host);
  VOXMERIN_TRY(devices);
  std::vector<InputDeviceDescriptor> out;
  for (const auto& device : *devices) {
    auto d = describe_input_device(*device, default_id);
    VOXMERIN_TRY(d);
    out.push_back(std::move(*d));
  }
  return out;
}

// Ids are read in enumeration order, so an unreadable id ahead of the wanted device ends the
// search with that error. The match is moved out of the list, and the other devices are freed on
// return.
AudioInputResult<std::unique_ptr<platform::AudioDevice>> find_input_device_by_id(platform::AudioHost& host,
                                                                                 const std::string& id) {
  auto devices = enumerate_input_devices(host);
  VOXMERIN_TRY(devices);
  for (auto& device : *devices) {
    auto text = input_device_id_text(*device);
    VOXMERIN_TRY(text);
    if (*text == id) return std::move(device);
  }
  return Err(audio_error(Kind::MicrophoneNotFound, "microphone not found: " + id));
}

// Returns a microphone whose stream is already running. On any failure the locals own everything
// built so far, so returning the error also closes the stream.
AudioInputResult<PreparedMicrophone> open_input_stream(std::string device_id,
                                                       std::unique_ptr<platform::AudioDevice> device) {
  auto config = device->default_input_config();
  if (!config) return Err(audio_input_error_from_backend(config.error(), Kind::UnsupportedFormat));
  auto accepted = capture_format_from_sample_format(config->sample_format);
  // Checked before the stream is built, because capture_samples_to_f32 converts only I16, U16 and
  // F32.
  if (accepted.kind == CaptureSampleFormat::Kind::Unsupported) {
    return Err(audio_error(Kind::UnsupportedFormat, "unsupported input sample format: " + accepted.unsupported_name));
  }
  auto router = std::make_shared<CaptureRouter>();
  // Both callbacks capture the router by shared_ptr, so it stays alive as long as the stream can
  // call them, whatever the PreparedMicrophone does with its own reference.
  auto stream = device->build_input_stream(
      *config,
      [router, accepted](const platform::AudioInputBuffer& buffer) {
        capture_data_callback(*router, accepted, buffer);
      },
      [router](const platform::AudioFailure& failure) { capture_error_callback(*router, failure); });
  if (!stream) {
    // A rejected config is reported as UnsupportedFormat with the sample format in the message;
    // other build failures count as a failed start.
    if (stream.error().kind == platform::AudioFailureKind::StreamConfigNotSupported) {
      auto error = audio_input_error_from_backend(stream.error(), Kind::UnsupportedFormat);
      error.message = "input stream config is not supported for " +
                      std::string(platform::audio_sample_format_name(config->sample_format));
      return Err(std::move(error));
    }
    return Err(audio_input_error_from_backend(stream.error(), Kind::RecordingStartFailed));
  }
  if (auto played = (*stream)->play(); !played) {
    return Err(audio_input_error_from_backend(played.error(), Kind::RecordingStartFailed));
  }
  return PreparedMicrophone(std::move(*stream), std::move(device_id), config->sample_rate, config->channels,
                            std::move(router));
}

// Integer formats are scaled by 2^-15 into -1.0 up to just below 1.0: I16 -32768 gives -1.0 and
// 16384 gives 0.5. Channels stay interleaved, and a format without a case gives an empty vector.
std::vector<float> capture_samples_to_f32(const platform::AudioInputBuffer& buffer) {
  std::vector<float> out(buffer.samples);
  constexpr float kScale = 1.0f / 32768.0f;  // 2^-15
  switch (buffer.format) {
    case AudioSampleFormat::I16: {
      const auto* in = static_cast<const std::int16_t*>(buffer.data);
      for (std::size_t i = 0; i < buffer.samples; ++i) out[i] = static_cast<float>(in[i]) * kScale;
      break;
    }
    case AudioSampleFormat::U16: {
      const auto* in = static_cast<const std::uint16_t*>(buffer.data);
      // U16 has its zero level at 32768, so that is subtracted first: 0 gives -1.0, 32768 gives
      // 0.0 and 49152 gives 0.5.
      for (std::size_t i = 0; i < buffer.samples; ++i) out[i] = (static_cast<float>(in[i]) + (-32768.0f)) * kScale;
      break;
    }
    case AudioSampleFormat::F32:
      // An empty buffer may come with a null data pointer, which memcpy must not be given even for
      // zero bytes.
      if (buffer.samples > 0) std::memcpy(out.data(), buffer.data, buffer.samples * sizeof(float));
      break;
    default: out.clear(); break;
  }
  return out;
}

namespace {
bool matches(const CaptureSampleFormat& accepted, AudioSampleFormat format) {
  return capture_format_from_sample_format(format) == accepted;
}
}  // namespace

// Runs for each delivered buffer and hands it on in three steps: check the format, take queue
// room, convert and send. The router lock is held throughout, so detach_capture_route can't remove
// the route halfway.
void capture_data_callback(CaptureRouter& router, const CaptureSampleFormat& accepted,
                           const platform::AudioInputBuffer& buffer) {
  // The lock is only tried, so this callback doesn't wait for a thread that holds the router; the
  // buffer is dropped instead and isn't counted in dropped_chunks.
  std::unique_lock lock(router.mutex, std::try_to_lock);
  if (!lock.owns_lock() || !router.route) return;
  auto& route = *router.route;
  if (!matches(accepted, buffer.format)) {
    auto error =
        audio_error(Kind::InvalidAudioData,
                    "audio device delivered " + std::string(platform::audio_sample_format_name(buffer.format)) +
                        " samples to a " + capture_sample_format_name(accepted) + " capture stream");
    record_capture_error(*router.stream_health, error);
    record_capture_error(*route.health, std::move(error));
    return;
  }
  // Room is taken before the chunk is sent. The other way round, the collector could count the
  // samples out before they were counted in. Refusing here also saves the conversion.
  if (!route.room->take(buffer.samples)) {
    route.health->dropped_chunks.fetch_add(1);
    record_capture_error(*route.health, audio_error(Kind::RecordingRuntimeFailed, "audio capture queue overflowed"));
    return;
  }
  if (route.chunk_sender.try_send(capture_samples_to_f32(buffer)) != TrySend::Sent) {
    route.room->give_back(buffer.samples);  // the collector is gone
  }
}

// The cast widens the product to 64 bits before it can overflow. Stereo at 48000 Hz needs 96000
// samples of room for each second of queue.
std::uint64_t capture_queue_capacity(std::uint32_t sample_rate, std::uint16_t channels) {
  return static_cast<std::uint64_t>(sample_rate) * channels * kCaptureQueueSeconds;
}

bool CaptureQueueRoom::take(std::uint64_t samples) {
  // Only the capture callback counts in (one at a time, under the router
  // lock); the collector counting out meanwhile only makes more room.
  const std::uint64_t queued = queued_samples.load();
  // An empty queue accepts a chunk of any size, so one larger than the whole capacity still gets
  // through. Otherwise, with a capacity of 100 and 80 queued, 20 more fit and 21 don't. Testing
  // samples against the capacity first keeps the subtraction from wrapping below zero.
  if (queued > 0 && (samples > capacity_samples || queued > capacity_samples - samples)) return false;
  queued_samples.fetch_add(samples);
  return true;
}

// Must be given an amount that take() has counted in before; anything more would spoil the count.
void CaptureQueueRoom::give_back(std::uint64_t samples) { queued_samples.fetch_sub(samples); }

// The stream's health gets the error even when no route is installed. The route's health is copied
// out under the lock and written after it is released, so the router lock isn't held while the
// notifier is used.
void capture_error_callback(CaptureRouter& router, const platform::AudioFailure& failure) {
  auto error = audio_input_error_from_backend(failure, Kind::RecordingRuntimeFailed);
  record_capture_error(*router.stream_health, error);
  std::shared_ptr<CaptureHealth> route_health;
  {
    std::lock_guard lock(router.mutex);
    if (router.route) route_health = router.route->health;
  }
  if (route_health) record_capture_error(*route_health, std::move(error));
}

// Counts the error, keeps it as the latest one and signals end_notifier for the first only: a
// third error sees previous == 2 and just replaces last_error. The error is stored before the
// signal, so whoever is woken finds it in place.
void record_capture_error(CaptureHealth& health, AudioInputError error) {
  auto previous = health.runtime_errors.fetch_add(1);
  {
    std::lock_guard lock(health.mutex);
    health.last_error = std::move(error);
  }
  if (previous == 0 && health.end_notifier) (void)health.end_notifier->try_send(true);
}

std::optional<AudioInputError> last_capture_error(CaptureHealth& health) {
  std::lock_guard lock(health.mutex);
  return health.last_error;
}

// The id must match, so a late call for an earlier route can't remove the one that replaced it.
// The returned status describes the stream as a whole and is filled in even when nothing was
// removed.
StreamStatus detach_capture_route(CaptureRouter& router, std::uint64_t route_id) {
  std::optional<CaptureRoute> removed;
  {
    std::lock_guard lock(router.mutex);
    if (router.route && router.route->route_id == route_id) {
      removed = std::move(router.route);
      // Moving from an optional leaves it engaged with a moved-from value, so it must be cleared
      // for the callbacks to see that no route is installed.
      router.route.reset();
    }
  }
  removed.reset();  // drops the queue's only sender outside the lock
  return StreamStatus{last_capture_error(*router.stream_health), router.stream_health->runtime_errors.load()};
}

}  // namespace voxmerin
