/*
 * Answers device queries from scripts and lets a test stand in for the audio server's thread. The
 * host hands out devices that hold copies of their scripts; building a stream makes a control that
 * the host's list and the stream share, so a test finds it through the host and can still query it
 * after the stream is gone. The stream's callbacks sit in that control and run on the caller's
 * thread with its mutex held, so a callback must not call back into its control or destroy its
 * stream.
 */
#include "voxmerin/platform/audio_fake.hpp"

#include <cstring>
#include <utility>

namespace voxmerin::platform {

// Holding the mutex through the callback makes the stream's destructor wait for a delivery under
// way and keeps two deliveries from overlapping. An output stream has no input callback and gives
// false.
bool FakeAudioStreamControl::deliver(const AudioInputBuffer& buffer) {
  std::lock_guard guard(mutex_);
  if (!playing_ || closed_ || !on_input_) return false;
  on_input_(buffer);
  return true;
}

// The buffer is marked F32 whatever format the stream was built with, and its pointer is good for
// the length of the call.
bool FakeAudioStreamControl::deliver_f32(const std::vector<float>& samples) {
  return deliver({AudioSampleFormat::F32, samples.data(), samples.size()});
}

bool FakeAudioStreamControl::raise_error(const AudioFailure& failure) {
  std::lock_guard guard(mutex_);
  // Unlike data, an error needs no playing stream: one raised before play() still reaches the
  // callback.
  if (closed_ || !on_error_) return false;
  on_error_(failure);
  return true;
}

std::optional<std::vector<unsigned char>> FakeAudioStreamControl::pull(std::size_t samples) {
  std::lock_guard guard(mutex_);
  if (!playing_ || closed_ || !on_output_) return std::nullopt;
  // The count covers all channels: 480 stereo frames are 960 samples, at F32 960 * 4 = 3840 bytes.
  // The vector starts zeroed, so what the callback leaves untouched reads as zero.
  std::vector<unsigned char> bytes(samples * audio_sample_format_bytes(config_.sample_format));
  AudioOutputBuffer buffer{config_.sample_format, bytes.data(), samples};
  on_output_(buffer);
  return bytes;
}

bool FakeAudioStreamControl::playing() const {
  std::lock_guard guard(mutex_);
  return playing_ && !closed_;
}

bool FakeAudioStreamControl::closed() const {
  std::lock_guard guard(mutex_);
  return closed_;
}

int FakeAudioStreamControl::deliver_captured_calls() const {
  std::lock_guard guard(mutex_);
  return deliver_captured_calls_;
}

class FakeStream final : public AudioStream {
 public:
  FakeStream(std::shared_ptr<FakeAudioStreamControl> control, FakeAudioDevice script)
      : control_(std::move(control)), script_(std::move(script)) {}
  ~FakeStream() override {
    // Taking the lock waits for a running callback. Clearing the callbacks then releases what they
    // captured, though the host still keeps the control itself.
    std::lock_guard guard(control_->mutex_);
    control_->closed_ = true;
    control_->playing_ = false;
    control_->on_input_ = nullptr;
    control_->on_output_ = nullptr;
    control_->on_error_ = nullptr;
  }
  AudioResult<void> play() override {
    if (script_.play_failure) return Err(*script_.play_failure);
    {
      // The lock ends with this block because raise_error and pull take the same non-recursive
      // mutex.
      std::lock_guard guard(control_->mutex_);
      control_->playing_ = true;
    }
    for (const auto& error : script_.errors_on_play) control_->raise_error(error);
    if (script_.pull_on_play > 0) (void)control_->pull(script_.pull_on_play);
    return Ok();
  }
  bool deliver_captured(std::chrono::steady_clock::time_point) override {
    {
      std::lock_guard guard(control_->mutex_);
      ++control_->deliver_captured_calls_;
    }
    // The exchange empties the script first, so the samples go out at most once: a second call
    // finds none, and a call before play() uses them up without delivering.
    if (!script_.held_samples.empty()) (void)control_->deliver_f32(std::exchange(script_.held_samples, {}));
    return true;
  }

 private:
  std::shared_ptr<FakeAudioStreamControl> control_;
  FakeAudioDevice script_;
};

class FakeDevice final : public AudioDevice {
 public:
  FakeDevice(FakeAudioHost* host, FakeAudioDevice script) : host_(host), script_(std::move(script)) {}
  AudioResult<std::string> id() const override {
    if (script_.id_failure) return Err(*script_.id_failure);
    return script_.id;
  }
  AudioResult<std::string> name() const override {
    if (!script_.name) return Err(audio_backend_specific("no description"));
    return *script_.name;
  }
  AudioResult<AudioStreamConfig> default_input_config() const override { return script_.default_input; }
  AudioResult<std::vector<AudioConfigRange>> supported_input_configs() const override {
    return script_.supported_input;
  }
  AudioResult<AudioStreamConfig> default_output_config() const override { return script_.default_output; }
  AudioResult<std::unique_ptr<AudioStream>> build_input_stream(const AudioStreamConfig& config,
                                                               AudioInputCallback on_data,
                                                               AudioErrorCallback on_error) override {
    // The empty output callback makes pull() on this stream return nullopt.
    return build(config, std::move(on_data), {}, std::move(on_error));
  }
  AudioResult<std::unique_ptr<AudioStream>> build_output_stream(const AudioStreamConfig& config,
                                                                AudioOutputCallback on_data,
                                                                AudioErrorCallback on_error) override {
    return build(config, {}, std::move(on_data), std::move(on_error));
  }

 private:
  AudioResult<std::unique_ptr<AudioStream>> build(const AudioStreamConfig& config, AudioInputCallback on_input,
                                                  AudioOutputCallback on_output, AudioErrorCallback on_error) {
    // Fails before the control exists, so a refused build adds nothing to the host's streams().
    if (script_.build_failure) return Err(*script_.build_failure);
    auto control = std::make_shared<FakeAudioStreamControl>();
    // These fields are set without the lock: no other thread can see the control until add_stream
    // shares it.
    control->device_id_ = script_.id;
    control->config_ = config;
    control->on_input_ = std::move(on_input);
    control->on_output_ = std::move(on_output);
    control->on_error_ = std::move(on_error);
    host_->add_stream(control);
    return std::unique_ptr<AudioStream>(std::make_unique<FakeStream>(control, script_));
  }

  // Not owned: the host must outlive any build on this device.
  FakeAudioHost* host_;
  FakeAudioDevice script_;
};

namespace {
class FakeSubscription final : public AudioDeviceSubscription {
 public:
  explicit FakeSubscription(std::shared_ptr<std::function<void(const AudioDeviceEvent&)>> handler)
      : handler_(std::move(handler)) {}
  // The host's entry stays in its list but now holds an empty function, which raise_device_event
  // skips.
  ~FakeSubscription() override { *handler_ = nullptr; }

 private:
  std::shared_ptr<std::function<void(const AudioDeviceEvent&)>> handler_;
};
}  // namespace

AudioResult<std::vector<std::unique_ptr<AudioDevice>>> FakeAudioHost::input_devices() {
  if (enumerate_failure) return Err(*enumerate_failure);
  std::vector<std::unique_ptr<AudioDevice>> devices;
  for (const auto& d : inputs) devices.push_back(std::make_unique<FakeDevice>(this, d));
  return devices;
}

std::unique_ptr<AudioDevice> FakeAudioHost::default_input_device() {
  // An index past the end counts as no device: with two inputs, 2 gives null.
  if (!default_input || *default_input >= inputs.size()) return nullptr;
  return std::make_unique<FakeDevice>(this, inputs[*default_input]);
}

std::unique_ptr<AudioDevice> FakeAudioHost::default_output_device() {
  if (!output) return nullptr;
  return std::make_unique<FakeDevice>(this, *output);
}

AudioResult<std::unique_ptr<AudioDeviceSubscription>> FakeAudioHost::subscribe_device_events(
    std::function<void(const AudioDeviceEvent&)> handler) {
  auto shared = std::make_shared<std::function<void(const AudioDeviceEvent&)>>(std::move(handler));
  std::lock_guard guard(mutex_);
  subscribers_.push_back(shared);
  return std::unique_ptr<AudioDeviceSubscription>(std::make_unique<FakeSubscription>(shared));
}

// Handlers run on the calling thread with the host's mutex held, so one that subscribes or asks
// for streams() would lock it twice.
void FakeAudioHost::raise_device_event(const AudioDeviceEvent& event) {
  std::lock_guard guard(mutex_);
  for (auto& s : subscribers_) {
    if (*s) (*s)(event);
  }
}

std::vector<std::shared_ptr<FakeAudioStreamControl>> FakeAudioHost::streams() const {
  std::lock_guard guard(mutex_);
  return streams_;
}

std::shared_ptr<FakeAudioStreamControl> FakeAudioHost::last_stream() const {
  std::lock_guard guard(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

void FakeAudioHost::add_stream(std::shared_ptr<FakeAudioStreamControl> stream) {
  std::lock_guard guard(mutex_);
  streams_.push_back(std::move(stream));
}

}  // namespace voxmerin::platform
