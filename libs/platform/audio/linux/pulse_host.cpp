// PulseAudio backend of the audio device service, on the threaded main loop.
//
// One connection (context + main loop thread) serves the whole process; it is
// made on first use and made again when the server went away. Every request
// runs with the main loop lock held and waits for its operation; stream
// callbacks run on the main loop thread with the lock held, so destroying a
// stream under the lock guarantees that none of its callbacks runs afterwards.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "voxmerin/platform/audio.hpp"
#include "pulse_errors.hpp"

namespace voxmerin::platform {
namespace {

constexpr std::string_view kIdPrefix = "pulse:";

AudioFailure failure_from_pa(int error) { return pulse_failure(error); }

class Lock {
 public:
  explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Lock() { pa_threaded_mainloop_unlock(loop_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

class Connection {
 public:
  static AudioResult<std::shared_ptr<Connection>> open() {
    auto c = std::shared_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return Err(audio_backend_specific("cannot create the PulseAudio main loop"));
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Voxmerin");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "ru.voxmerin.desktop");
    c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), "Voxmerin", props);
    pa_proplist_free(props);
    if (!c->context_) return Err(audio_backend_specific("cannot create the PulseAudio context"));
    pa_context_set_state_callback(c->context_, &Connection::on_state, c.get());
    pa_context_set_subscribe_callback(c->context_, &Connection::on_subscribe_event, c.get());
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Err(audio_backend_specific(pa_strerror(pa_context_errno(c->context_))));
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) {
      return Err(audio_backend_specific("cannot start the PulseAudio main loop"));
    }
    Lock lock(c->loop_);
    for (;;) {
      auto state = pa_context_get_state(c->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        return Err(audio_backend_specific(pa_strerror(pa_context_errno(c->context_))));
      }
      pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
  }

  ~Connection() {
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  bool good() {
    Lock lock(loop_);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Waits (lock held) for an operation; false when the connection broke.
  bool wait(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        pa_operation_cancel(op);
        break;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  AudioFailure last_failure() { return failure_from_pa(pa_context_errno(context_)); }

  // Device event subscribers, keyed by a number.
  std::uint64_t add_subscriber(std::function<void(const AudioDeviceEvent&)> handler) {
    auto key = next_subscriber_++;
    subscribers_.emplace(key, std::move(handler));
    return key;
  }
  void remove_subscriber(std::uint64_t key) { subscribers_.erase(key); }
  std::map<std::uint32_t, std::string>& source_names() { return source_names_; }
  std::map<std::uint32_t, std::string>& sink_names() { return sink_names_; }

 private:
  Connection() = default;

  static void on_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0);
  }

  static void on_subscribe_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                 void* userdata);
  template <class Info>
  static void on_looked_up(pa_context* context, const Info* info, int eol, void* data);
  void publish(const AudioDeviceEvent& event) {
    for (auto& [key, handler] : subscribers_) handler(event);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::map<std::uint64_t, std::function<void(const AudioDeviceEvent&)>> subscribers_;
  std::uint64_t next_subscriber_ = 0;
  std::map<std::uint32_t, std::string> source_names_;
  std::map<std::uint32_t, std::string> sink_names_;
};

struct NewDeviceLookup {
  Connection* connection;
  bool source;
  AudioDeviceEventKind kind;
};

// Names a new or changed source or sink and tells the subscribers.
template <class Info>
void Connection::on_looked_up(pa_context*, const Info* info, int eol, void* data) {
  auto* l = static_cast<NewDeviceLookup*>(data);
  if (eol) {
    delete l;
    return;
  }
  (l->source ? l->connection->source_names_ : l->connection->sink_names_)[info->index] = info->name;
  l->connection->publish({l->kind, std::string(kIdPrefix) + info->name});
}

void Connection::on_subscribe_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                    void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    self->publish({AudioDeviceEventKind::DefaultChanged, {}});
    return;
  }
  bool source = facility == PA_SUBSCRIPTION_EVENT_SOURCE;
  if (!source && facility != PA_SUBSCRIPTION_EVENT_SINK) return;
  auto& names = source ? self->source_names_ : self->sink_names_;
  if (what == PA_SUBSCRIPTION_EVENT_REMOVE) {
    auto it = names.find(index);
    if (it == names.end()) return;
    auto id = std::string(kIdPrefix) + it->second;
    names.erase(it);
    self->publish({AudioDeviceEventKind::Removed, id});
    return;
  }
  // The name of a new or changed device needs a look-up first.
  auto kind = what == PA_SUBSCRIPTION_EVENT_NEW ? AudioDeviceEventKind::Added : AudioDeviceEventKind::Changed;
  auto* lookup = new NewDeviceLookup{self, source, kind};
  pa_operation* op = source ? pa_context_get_source_info_by_index(context, index, &on_looked_up<pa_source_info>, lookup)
                            : pa_context_get_sink_info_by_index(context, index, &on_looked_up<pa_sink_info>, lookup);
  if (op) {
    pa_operation_unref(op);
  } else {
    delete lookup;
  }
}

// What a look-up of one source or sink tells.
struct DeviceInfo {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  bool monitor = false;
  std::uint32_t index = PA_INVALID_INDEX;
};

struct ListState {
  Connection* connection;
  std::vector<DeviceInfo> devices;
};

void collect_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* state = static_cast<ListState*>(data);
  if (eol) {
    pa_threaded_mainloop_signal(state->connection->loop(), 0);
    return;
  }
  state->devices.push_back({info->name, info->description ? info->description : "", info->sample_spec,
                            info->monitor_of_sink != PA_INVALID_INDEX, info->index});
}

void collect_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* state = static_cast<ListState*>(data);
  if (eol) {
    pa_threaded_mainloop_signal(state->connection->loop(), 0);
    return;
  }
  state->devices.push_back(
      {info->name, info->description ? info->description : "", info->sample_spec, false, info->index});
}

// Lock held. Sources or sinks by name (all of them when name is empty).
AudioResult<std::vector<DeviceInfo>> query_devices(Connection& c, bool source, const std::string& name) {
  ListState state{&c, {}};
  pa_operation* op;
  if (source) {
    op = name.empty() ? pa_context_get_source_info_list(c.context(), collect_source, &state)
                      : pa_context_get_source_info_by_name(c.context(), name.c_str(), collect_source, &state);
  } else {
    op = name.empty() ? pa_context_get_sink_info_list(c.context(), collect_sink, &state)
                      : pa_context_get_sink_info_by_name(c.context(), name.c_str(), collect_sink, &state);
  }
  if (!c.wait(op)) {
    int error = pa_context_errno(c.context());
    if (!name.empty() && error == PA_ERR_NOENTITY) return std::vector<DeviceInfo>{};
    return Err(c.last_failure());
  }
  auto& names = source ? c.source_names() : c.sink_names();
  for (auto& d : state.devices) names[d.index] = d.name;
  return std::move(state.devices);
}

struct ServerDefaults {
  std::string source;
  std::string sink;
};

std::optional<ServerDefaults> query_defaults(Connection& c) {
  struct State {
    Connection* c;
    ServerDefaults defaults;
  } state{&c, {}};
  auto* op = pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* s = static_cast<State*>(data);
        if (info) {
          if (info->default_source_name) s->defaults.source = info->default_source_name;
          if (info->default_sink_name) s->defaults.sink = info->default_sink_name;
        }
        pa_threaded_mainloop_signal(s->c->loop(), 0);
      },
      &state);
  if (!c.wait(op)) return std::nullopt;
  return state.defaults;
}

std::optional<pa_sample_format_t> pa_format(AudioSampleFormat format) {
  switch (format) {
    case AudioSampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    case AudioSampleFormat::I16: return PA_SAMPLE_S16LE;
    case AudioSampleFormat::I32: return PA_SAMPLE_S32LE;
    case AudioSampleFormat::U8: return PA_SAMPLE_U8;
    case AudioSampleFormat::I24: return PA_SAMPLE_S24_32LE;
    default: return std::nullopt;
  }
}

class PulseStream final : public AudioStream {
 public:
  PulseStream(std::shared_ptr<Connection> c, bool capture, AudioSampleFormat format, AudioInputCallback on_input,
              AudioOutputCallback on_output, AudioErrorCallback on_error)
      : c_(std::move(c)),
        capture_(capture),
        format_(format),
        on_input_(std::move(on_input)),
        on_output_(std::move(on_output)),
        on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    Lock lock(c_->loop());
    if (!stream_) return;
    stopping_ = true;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    if (!capture_ && played_ && pa_stream_get_state(stream_) == PA_STREAM_READY) drain_briefly();
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // Lock held. Creates and connects the stream, corked; waits until ready.
  AudioResult<void> connect(const std::string& device, const AudioStreamConfig& config) {
    auto format = pa_format(config.sample_format);
    pa_sample_spec spec{format.value_or(PA_SAMPLE_INVALID), config.sample_rate,
                        static_cast<std::uint8_t>(config.channels)};
    if (!format || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return Err(audio_stream_config_not_supported());
    }
    pa_channel_map map;
    if (!pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
      return Err(audio_stream_config_not_supported());
    }
    stream_ = pa_stream_new(c_->context(), capture_ ? "Voxmerin capture" : "Voxmerin cue", &spec, &map);
    if (!stream_) {
      int error = pa_context_errno(c_->context());
      if (error == PA_ERR_INVALID || error == PA_ERR_NOTSUPPORTED) return Err(audio_stream_config_not_supported());
      return Err(failure_from_pa(error));
    }
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: server default
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
    int rc;
    if (capture_) {
      // Timing kept current and interpolated: deliver_captured reads how far
      // the capture has got at any moment without a round trip to the server.
      flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
      min_read_bytes_ = attr.fragsize;
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      rc = pa_stream_connect_record(stream_, device.c_str(), &attr, flags);
    } else {
      // Nothing live plays through an output stream: its data is rendered as
      // soon as the server asks, so a queue of 100 ms costs no delay at the
      // start and keeps the sound whole when a busy machine holds the
      // callback back (30 ms ran dry there: gaps in the cue).
      attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100 * PA_USEC_PER_MSEC, &spec));
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      rc = pa_stream_connect_playback(stream_, device.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) return Err(build_failure());
    for (;;) {
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return Err(build_failure());
      pa_threaded_mainloop_wait(c_->loop());
    }
    return Ok();
  }

  AudioResult<void> play() override {
    Lock lock(c_->loop());
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return Err(audio_device_gone_on_start());
    if (!c_->wait(pa_stream_cork(stream_, 0, &PulseStream::on_success, this))) {
      int error = pa_context_errno(c_->context());
      if (error == PA_ERR_NOENTITY || error == PA_ERR_KILLED || pa_stream_get_state(stream_) != PA_STREAM_READY) {
        return Err(audio_device_gone_on_start());
      }
      return Err(audio_backend_specific(pa_strerror(error)));
    }
    played_ = true;
    return Ok();
  }

  // The record stream's latency is the audio captured but not yet read from
  // the stream: what the source holds, what the server has queued or is
  // sending, what waits in the client library. All of it reaches the data
  // callback, which may take long on a busy machine or after a stall of the
  // server. The target is taken at the call; data arriving after it came from
  // later audio.
  static constexpr std::chrono::milliseconds kDeliveryStall{500};

  bool deliver_captured(std::chrono::steady_clock::time_point deadline) override {
    if (!capture_) return true;
    const auto asked = std::chrono::steady_clock::now();
    Lock lock(c_->loop());
    if (!stream_ || failed_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
    auto pending = latency_bytes();
    if (!pending) {
      // No timing yet (a stream just started): ask the server for it.
      pa_operation* op = pa_stream_update_timing_info(stream_, nullptr, nullptr);
      if (!op) return false;
      const bool answered = wait_unlocked(deadline, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
      if (!answered) pa_operation_cancel(op);
      pa_operation_unref(op);
      if (!answered) return false;
      pending = latency_bytes();
      if (!pending) return false;
    }
    // Audio captured since the call is not waited for.
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
    const auto later = pa_usec_to_bytes(static_cast<pa_usec_t>(since.count()), pa_stream_get_sample_spec(stream_));
    const std::uint64_t target = taken_bytes_ + (*pending > later ? *pending - later : 0);
    // Until then reads are kept and then go out as one buffer, without what
    // lies beyond the target: a server that lagged sends what it caught up on
    // in a burst of small pieces, which would overflow the consumer's queue.
    catch_up_until_ = target;
    // A source may count audio it has not captured yet (an idle virtual
    // source renders seconds ahead): once nothing at all has come for
    // kDeliveryStall, the wait ends with what there is.
    std::uint64_t seen = taken_bytes_;
    auto last_progress = std::chrono::steady_clock::now();
    bool stalled = false;
    const bool caught_up = wait_unlocked(deadline, [&] {
      if (taken_bytes_ >= target) return true;
      const auto now = std::chrono::steady_clock::now();
      if (taken_bytes_ != seen) {
        seen = taken_bytes_;
        last_progress = now;
      } else if (now - last_progress >= kDeliveryStall) {
        stalled = true;
      }
      return stalled;
    });
    hand_over_held();
    catch_up_until_.reset();
    return caught_up && !stalled;
  }

  // Lock held: detaches the half-built stream after a failed connect.
  void abandon() {
    if (!stream_) return;
    stopping_ = true;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

 private:
  AudioFailure build_failure() {
    int error = pa_context_errno(c_->context());
    if (error == PA_ERR_INVALID || error == PA_ERR_NOTSUPPORTED) return audio_stream_config_not_supported();
    return failure_from_pa(error);
  }

  // Plays out what was already queued, for at most a second, so that the end of
  // a short sound is not cut off by the server's buffering.
  void drain_briefly() {
    pa_operation* op = pa_stream_drain(stream_, nullptr, nullptr);
    if (!op) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && std::chrono::steady_clock::now() < deadline) {
      pa_threaded_mainloop_unlock(c_->loop());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pa_threaded_mainloop_lock(c_->loop());
    }
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }

  // Lock held. Bytes captured but not yet taken from the stream, by its
  // interpolated timing; none when the stream has no timing yet.
  std::optional<std::uint64_t> latency_bytes() {
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &latency, &negative) < 0) return std::nullopt;
    if (negative) return 0;
    return pa_usec_to_bytes(latency, pa_stream_get_sample_spec(stream_));
  }

  // Lock held. Lets the main loop run (2 ms steps) until `done` holds, the
  // stream ends or the deadline passes; true when `done` holds.
  template <class Done>
  bool wait_unlocked(std::chrono::steady_clock::time_point deadline, Done done) {
    while (!done()) {
      if (failed_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pa_threaded_mainloop_unlock(c_->loop());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pa_threaded_mainloop_lock(c_->loop());
      if (!stream_) return false;
    }
    return true;
  }

  // Lock held. Hands the whole samples read so far to the data callback; during
  // deliver_captured, only those before its target.
  void hand_over_held() {
    const size_t sample_bytes = audio_sample_format_bytes(format_);
    size_t whole = read_buffer_.size() - read_buffer_.size() % sample_bytes;
    if (catch_up_until_) {
      const std::uint64_t first = taken_bytes_ - read_buffer_.size();  // the stream index of the buffer's start
      const std::uint64_t room = *catch_up_until_ > first ? *catch_up_until_ - first : 0;
      const size_t frame_bytes = pa_frame_size(pa_stream_get_sample_spec(stream_));
      if (room < whole) whole = static_cast<size_t>(room - room % frame_bytes);
    }
    if (whole == 0) return;
    if (on_input_) {
      AudioInputBuffer buffer{format_, read_buffer_.data(), whole / sample_bytes};
      on_input_(buffer);
    }
    read_buffer_.erase(read_buffer_.begin(), read_buffer_.begin() + static_cast<std::ptrdiff_t>(whole));
  }

  static void on_success(pa_stream*, int, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseStream*>(self)->c_->loop(), 0);
  }

  static void on_state(pa_stream* s, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    pa_threaded_mainloop_signal(self->c_->loop(), 0);
    auto state = pa_stream_get_state(s);
    if (self->stopping_ || self->failed_ || !self->played_) return;
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      self->failed_ = true;
      int error = pa_context_errno(self->c_->context());
      AudioFailure failure =
          (error == PA_ERR_KILLED || error == PA_ERR_NOENTITY || error == PA_OK || state == PA_STREAM_TERMINATED)
              ? audio_device_gone()
              : audio_backend_specific(pa_strerror(error));
      if (self->on_error_) self->on_error_(failure);
    }
  }

  // Captured audio goes out in buffers of at least one fragment (20 ms): the
  // server may hand over many tiny fragments, and one buffer each would
  // flood the consumer's bounded queue. While deliver_captured waits, reads
  // are kept for it.
  static void on_read(pa_stream* s, size_t, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    const void* bytes = nullptr;
    size_t length = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &bytes, &length) < 0 || length == 0) break;
      if (bytes) {
        const auto* first = static_cast<const unsigned char*>(bytes);
        self->read_buffer_.insert(self->read_buffer_.end(), first, first + length);
      }
      self->taken_bytes_ += length;  // a hole counts: the stream's read index moves past it
      pa_stream_drop(s);
    }
    if (!self->catch_up_until_ && self->read_buffer_.size() >= self->min_read_bytes_) self->hand_over_held();
  }

  static void on_write(pa_stream* s, size_t requested, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    while (requested > 0) {
      void* bytes = nullptr;
      size_t length = requested;
      if (pa_stream_begin_write(s, &bytes, &length) < 0 || !bytes || length == 0) return;
      length -= length % (audio_sample_format_bytes(self->format_));
      std::memset(bytes, 0, length);
      AudioOutputBuffer buffer{self->format_, bytes, length / audio_sample_format_bytes(self->format_)};
      if (self->on_output_) self->on_output_(buffer);
      if (pa_stream_write(s, bytes, length, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      requested = requested > length ? requested - length : 0;
    }
  }

  std::shared_ptr<Connection> c_;
  std::vector<unsigned char> read_buffer_;
  size_t min_read_bytes_ = 0;
  std::uint64_t taken_bytes_ = 0;                // read from the record stream since it was made
  std::optional<std::uint64_t> catch_up_until_;  // deliver_captured waits for this stream index
  bool capture_;
  AudioSampleFormat format_;
  AudioInputCallback on_input_;
  AudioOutputCallback on_output_;
  AudioErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  bool stopping_ = false;
  bool played_ = false;
  bool failed_ = false;
};

class PulseDevice final : public AudioDevice {
 public:
  PulseDevice(std::shared_ptr<Connection> c, DeviceInfo info, bool source)
      : c_(std::move(c)), info_(std::move(info)), source_(source) {}

  AudioResult<std::string> id() const override { return std::string(kIdPrefix) + info_.name; }

  AudioResult<std::string> name() const override {
    if (info_.description.empty()) return Err(audio_backend_specific("the device has no description"));
    return info_.description;
  }

  AudioResult<AudioStreamConfig> default_input_config() const override {
    if (!source_) return Err(audio_stream_type_not_supported());
    return current_config();
  }

  AudioResult<std::vector<AudioConfigRange>> supported_input_configs() const override {
    if (!source_) return Err(audio_invalid_argument_on_configs());
    auto current = VOXMERIN_TRY(current_config());
    // The server converts any of these to the device's own format and rate.
    std::vector<AudioConfigRange> ranges;
    for (auto format : {AudioSampleFormat::F32, AudioSampleFormat::I16}) {
      ranges.push_back({format, 1, PA_RATE_MAX, current.channels});
    }
    return ranges;
  }

  AudioResult<AudioStreamConfig> default_output_config() const override {
    if (source_) return Err(audio_stream_type_not_supported());
    return current_config();
  }

  AudioResult<std::unique_ptr<AudioStream>> build_input_stream(const AudioStreamConfig& config,
                                                               AudioInputCallback on_data,
                                                               AudioErrorCallback on_error) override {
    if (!source_) return Err(audio_stream_type_not_supported());
    return build(config, true, std::move(on_data), {}, std::move(on_error));
  }

  AudioResult<std::unique_ptr<AudioStream>> build_output_stream(const AudioStreamConfig& config,
                                                                AudioOutputCallback on_data,
                                                                AudioErrorCallback on_error) override {
    if (source_) return Err(audio_stream_type_not_supported());
    return build(config, false, {}, std::move(on_data), std::move(on_error));
  }

 private:
  // The device's present sample rate and channels, captured as 32-bit floats.
  AudioResult<AudioStreamConfig> current_config() const {
    Lock lock(c_->loop());
    auto found = VOXMERIN_TRY(query_devices(*c_, source_, info_.name));
    if (found.empty()) return Err(audio_device_gone());
    const auto& spec = found.front().spec;
    return AudioStreamConfig{spec.channels, spec.rate, AudioSampleFormat::F32};
  }

  AudioResult<std::unique_ptr<AudioStream>> build(const AudioStreamConfig& config, bool capture,
                                                  AudioInputCallback on_input, AudioOutputCallback on_output,
                                                  AudioErrorCallback on_error) {
    auto stream = std::make_unique<PulseStream>(c_, capture, config.sample_format, std::move(on_input),
                                                std::move(on_output), std::move(on_error));
    Lock lock(c_->loop());
    auto connected = stream->connect(info_.name, config);
    if (!connected) {
      stream->abandon();
      return Err(connected.error());
    }
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

  std::shared_ptr<Connection> c_;
  DeviceInfo info_;
  bool source_;
};

class PulseSubscription final : public AudioDeviceSubscription {
 public:
  PulseSubscription(std::shared_ptr<Connection> c, std::uint64_t key) : c_(std::move(c)), key_(key) {}
  ~PulseSubscription() override {
    Lock lock(c_->loop());
    c_->remove_subscriber(key_);
  }

 private:
  std::shared_ptr<Connection> c_;
  std::uint64_t key_;
};

class PulseHost final : public AudioHost {
 public:
  AudioResult<std::vector<std::unique_ptr<AudioDevice>>> input_devices() override {
    auto c = VOXMERIN_TRY(connection());
    Lock lock(c->loop());
    auto found = VOXMERIN_TRY(query_devices(*c, true, {}));
    std::vector<std::unique_ptr<AudioDevice>> devices;
    for (auto& info : found) {
      // Monitors of playback devices are not microphones.
      if (info.monitor) continue;
      devices.push_back(std::make_unique<PulseDevice>(c, std::move(info), true));
    }
    return devices;
  }

  std::unique_ptr<AudioDevice> default_input_device() override { return default_device(true); }
  std::unique_ptr<AudioDevice> default_output_device() override { return default_device(false); }

  AudioResult<std::unique_ptr<AudioDeviceSubscription>> subscribe_device_events(
      std::function<void(const AudioDeviceEvent&)> handler) override {
    auto c = VOXMERIN_TRY(connection());
    auto& conn = *c;
    Lock lock(conn.loop());
    // Learn the present names first, so that a removal can be reported by id.
    if (auto sources = query_devices(conn, true, {}); !sources) return Err(sources.error());
    if (auto sinks = query_devices(conn, false, {}); !sinks) return Err(sinks.error());
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                                    PA_SUBSCRIPTION_MASK_SERVER);
    if (!conn.wait(pa_context_subscribe(
            conn.context(), mask,
            [](pa_context*, int, void* loop) {
              pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
            },
            conn.loop()))) {
      return Err(conn.last_failure());
    }
    auto key = conn.add_subscriber(std::move(handler));
    return std::unique_ptr<AudioDeviceSubscription>(std::make_unique<PulseSubscription>(c, key));
  }

 private:
  std::unique_ptr<AudioDevice> default_device(bool source) {
    auto c = connection();
    if (!c) return nullptr;
    Lock lock((*c)->loop());
    auto defaults = query_defaults(**c);
    if (!defaults) return nullptr;
    const auto& name = source ? defaults->source : defaults->sink;
    if (name.empty()) return nullptr;
    auto found = query_devices(**c, source, name);
    if (!found || found->empty()) return nullptr;
    return std::make_unique<PulseDevice>(*c, std::move(found->front()), source);
  }

  AudioResult<std::shared_ptr<Connection>> connection() {
    std::lock_guard guard(mutex_);
    if (connection_ && connection_->good()) return connection_;
    auto fresh = VOXMERIN_TRY(Connection::open());
    connection_ = fresh;
    return connection_;
  }

  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace

AudioFailure pulse_failure(int error) {
  if (error == PA_ERR_NOENTITY || error == PA_ERR_KILLED) return audio_device_gone();
  return audio_backend_specific(pa_strerror(error));
}

std::shared_ptr<AudioHost> pulse_audio_host() {
  static auto host = std::make_shared<PulseHost>();
  return host;
}

}  // namespace voxmerin::platform
