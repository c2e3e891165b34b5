#pragma once

// A scripted audio device service for tests: devices with fixed answers,
// streams that a test drives by hand (deliver a buffer, raise an error, pull
// output), and device events raised on request.

#include <mutex>
#include <optional>

#include "voxmerin/platform/audio.hpp"

namespace voxmerin::platform {

struct FakeAudioDevice {
  std::string id = "fake:mic";
  std::optional<AudioFailure> id_failure;
  std::optional<std::string> name = "Fake microphone";  // nullopt: the name cannot be read
  AudioResult<AudioStreamConfig> default_input = AudioStreamConfig{1, 48000, AudioSampleFormat::F32};
  AudioResult<std::vector<AudioConfigRange>> supported_input =
      std::vector<AudioConfigRange>{{AudioSampleFormat::F32, 8000, 48000, 1}};
  AudioResult<AudioStreamConfig> default_output = AudioStreamConfig{2, 48000, AudioSampleFormat::F32};
  std::optional<AudioFailure> build_failure;
  std::optional<AudioFailure> play_failure;
  // Errors the stream raises from inside play(), in order.
  std::vector<AudioFailure> errors_on_play;
  // Output samples pulled through the data callback inside play(), in one buffer.
  std::size_t pull_on_play = 0;
  // f32 samples the stream still holds: deliver_captured hands them over.
  std::vector<float> held_samples;
};

// The test's side of one built stream.
class FakeAudioStreamControl {
 public:
  // Delivers one buffer to the data callback (as the capture thread would);
  // false when the stream is not playing or has been destroyed.
  bool deliver(const AudioInputBuffer& buffer);
  bool deliver_f32(const std::vector<float>& samples);
  bool raise_error(const AudioFailure& failure);
  // Pulls one output buffer of `samples` samples in the stream's format.
  std::optional<std::vector<unsigned char>> pull(std::size_t samples);
  bool playing() const;
  bool closed() const;
  // How often deliver_captured was called.
  int deliver_captured_calls() const;
  AudioStreamConfig config() const { return config_; }
  std::string device_id() const { return device_id_; }

 private:
  friend class FakeAudioHost;
  friend class FakeStream;
  friend class FakeDevice;
  mutable std::mutex mutex_;
  std::string device_id_;
  AudioStreamConfig config_{};
  AudioInputCallback on_input_;
  AudioOutputCallback on_output_;
  AudioErrorCallback on_error_;
  bool playing_ = false;
  bool closed_ = false;
  int deliver_captured_calls_ = 0;
};

class FakeAudioHost final : public AudioHost {
 public:
  std::vector<FakeAudioDevice> inputs;
  std::optional<std::size_t> default_input;  // index into inputs
  std::optional<FakeAudioDevice> output;
  std::optional<AudioFailure> enumerate_failure;

  AudioResult<std::vector<std::unique_ptr<AudioDevice>>> input_devices() override;
  std::unique_ptr<AudioDevice> default_input_device() override;
  std::unique_ptr<AudioDevice> default_output_device() override;
  AudioResult<std::unique_ptr<AudioDeviceSubscription>> subscribe_device_events(
      std::function<void(const AudioDeviceEvent&)> handler) override;

  // Streams built so far, oldest first.
  std::vector<std::shared_ptr<FakeAudioStreamControl>> streams() const;
  std::shared_ptr<FakeAudioStreamControl> last_stream() const;
  void raise_device_event(const AudioDeviceEvent& event);

 private:
  friend class FakeDevice;
  void add_stream(std::shared_ptr<FakeAudioStreamControl> stream);
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeAudioStreamControl>> streams_;
  std::vector<std::shared_ptr<std::function<void(const AudioDeviceEvent&)>>> subscribers_;
};

}  // namespace voxmerin::platform
