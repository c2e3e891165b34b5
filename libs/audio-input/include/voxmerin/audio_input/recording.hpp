#pragma once

// Recordings on a prepared microphone: start (route + collector thread),
// stop, release and the integrity check.

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>

#include "voxmerin/audio_input/capture.hpp"
#include "voxmerin/audio_input/level.hpp"
#include "voxmerin/audio_input/spill.hpp"
#include "voxmerin/common/named_thread.hpp"

namespace voxmerin {

inline constexpr std::uint64_t kRawRecordingSeconds = 1800;
// How long a normal stop waits for the audio captured before it to arrive.
inline constexpr std::chrono::milliseconds kStopDeliveryWait{1500};

struct CollectorOutput {
  RecordedAudio audio;
  std::optional<AudioLevelProfileObservation> level_observation;
};

using CollectorResult = AudioInputResult<CollectorOutput>;
// The collector thread and the result it leaves behind.
class CollectorHandle {
 public:
  struct Outcome {
    bool panicked = false;
    std::optional<CollectorResult> result;
  };
  // Fails with the system's text when the thread cannot be created.
  static Result<CollectorHandle, std::string> spawn(std::function<CollectorResult()> body);
  bool is_finished() const { return thread_.is_finished(); }
  Outcome join();
  // Joins by `deadline`, or lets the thread go then (logged); a thread let go
  // drops its own result when it ends.
  JoinOutcome join_or_detach(MonotonicTime deadline) { return thread_.join_or_detach(deadline).outcome; }

 private:
  NamedThread thread_;
  std::shared_ptr<std::optional<CollectorResult>> result_;
};

class AudioRecording {
 public:
  AudioRecording() = default;
  AudioRecording(AudioRecording&& other) noexcept;
  AudioRecording& operator=(AudioRecording&& other) noexcept;
  AudioRecording(const AudioRecording&) = delete;
  AudioRecording& operator=(const AudioRecording&) = delete;
  ~AudioRecording();  // release_audio_recording

  std::optional<Receiver<bool>> end_notifier;
  std::optional<PreparedMicrophone> microphone;
  CaptureSampleFormat sample_format;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::shared_ptr<CaptureHealth> health;
  std::uint64_t route_id = 0;
  std::uint64_t stream_errors_at_start = 0;
  std::optional<CollectorHandle> collector;
};

struct CollectorArgs {
  // Converted mode: the memory limit (16 kHz mono samples). Raw mode: the
  // budget of interleaved samples.
  bool converted = false;
  std::uint64_t limit = 0;
  std::optional<Sender<LevelReading>> level_sender;
  CaptureSampleFormat sample_format;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::shared_ptr<CaptureHealth> health;
  float level_floor_db = -50.0f;
  float level_ceiling_db = -40.0f;
  Receiver<std::vector<float>> chunks;
  std::shared_ptr<CaptureQueueRoom> room;
};

AudioInputResult<PreparedMicrophone> open_microphone_by_id(platform::AudioHost& host, const std::string& id);
AudioInputResult<PreparedMicrophone> open_default_microphone(platform::AudioHost& host);
bool prepared_microphone_is_healthy(const PreparedMicrophone& microphone);

AudioInputResult<AudioRecording> start_prepared_recording(PreparedMicrophone microphone,
                                                          std::optional<Sender<LevelReading>> level_sender,
                                                          float level_floor_db, float level_ceiling_db,
                                                          std::optional<std::uint64_t> sample_limit);
AudioInputResult<AudioRecording> start_prepared_recording_default_levels(
    PreparedMicrophone microphone, std::optional<Sender<LevelReading>> level_sender);
AudioInputResult<AudioRecording> start_prepared_recording_with_levels(PreparedMicrophone microphone,
                                                                      std::optional<Sender<LevelReading>> level_sender,
                                                                      LevelCalibration calibration,
                                                                      std::optional<std::uint64_t> sample_limit);
AudioInputError unhealthy_microphone_error(CaptureHealth& stream_health);
CollectorResult run_recording_collector(CollectorArgs args);

struct RecordingInputStatus {
  std::optional<std::string> last_error_message;
  std::optional<AudioInputError> last_error;
  std::uint64_t dropped_chunks = 0;
  std::uint64_t runtime_errors = 0;
  bool limit_exceeded = false;
};

struct StoppedRecording {
  PreparedMicrophone microphone;
  CollectorOutput output;
  RecordingInputStatus status;
};

struct MemoryRecording {
  PreparedMicrophone microphone;
  InMemoryAudio audio;
};

enum class CollectorJoinOutcome : std::uint8_t { Finished = 0, Panicked = 1, LetGo = 2 };

// The normal stop: first lets the audio captured up to the call arrive (at
// most kStopDeliveryWait), then detaches the route and drains the queue.
AudioInputResult<StoppedRecording> stop_audio_recording(AudioRecording& recording);
RecordingInputStatus build_recording_input_status(AudioRecording& recording, const StreamStatus& stream);
AudioInputResult<StoppedRecording> take_recorded_samples(AudioRecording& recording);
AudioInputResult<MemoryRecording> finish_memory_recording(AudioRecording recording);
AudioInputResult<StoppedRecording> stop_recording_and_release(AudioRecording recording);
std::optional<CollectorHandle> stop_capture(AudioRecording& recording);
std::optional<CollectorHandle> stop_capture_and_release(AudioRecording recording);
void release_audio_recording(AudioRecording& recording);
CollectorJoinOutcome join_collector_before_deadline(std::optional<CollectorHandle>& slot,
                                                    std::chrono::steady_clock::time_point deadline);
AudioInputResult<void> check_recorded_audio_integrity(const RecordingInputStatus& status);

}  // namespace voxmerin
