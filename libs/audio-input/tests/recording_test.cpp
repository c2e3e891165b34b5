/*
 * Exercises microphone recording from opening a device to stopping, spilling to disk and
 * releasing, with a fake audio host in place of sound hardware. Most recording tests follow one
 * path: FakeMic opens a prepared microphone, a start function takes it over, the fake stream
 * delivers buffers, and a stop function hands back the audio, a status and the microphone. Other
 * tests skip the device and drive the collector, the sample sink, the status builder or the join
 * with a deadline directly. Tests that spill on purpose create a ScratchTemp first, so that it is
 * destroyed last and TMPDIR still points at the scratch folder while recordings and spill files
 * are being released.
 */
#include <voxmerin/testing/temp_folder.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "channel_values.hpp"
#include "signals.hpp"
#include "voxmerin/audio_input/convert.hpp"
#include "voxmerin/audio_input/recording.hpp"
#include "voxmerin/common/user_temp.hpp"
#include "voxmerin/platform/audio_fake.hpp"
#include "voxmerin/testing/files.hpp"

namespace voxmerin {
namespace {

namespace fs = std::filesystem;
using platform::AudioSampleFormat;
using K = AudioInputErrorKind;

// A scratch TMPDIR for the test, so spills land somewhere we can inspect.
class ScratchTemp {
 public:
  ScratchTemp() {
    root_ = temp_.path();
    // getenv returns a pointer into the environment, which the setenv below may invalidate, so the
    // old value is copied into a string first.
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    setenv("TMPDIR", root_.c_str(), 1);
  }
  ~ScratchTemp() {
    // An empty old_ means TMPDIR was not set at all. That differs from being set to an empty
    // string, so the variable is removed again instead of being set to "". This body runs before
    // the members are destroyed, so TMPDIR stops naming the scratch folder before temp_ goes.
    if (old_)
      setenv("TMPDIR", old_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  fs::path user_dir() const { return *user_temp_folder(); }
  // Lists what currently sits in the user's temporary folder. If the folder cannot be opened, the
  // error code overload yields an end iterator and the list comes back empty instead of throwing.
  std::vector<fs::path> spills() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(user_dir(), ec)) out.push_back(e.path());
    return out;
  }
  const fs::path& root() const { return root_; }

 private:
  // Declared first, so it is ready before the constructor body reads its path and is destroyed
  // after the other members.
  testing::TempFolder temp_{"voxmerin-audio-test"};
  fs::path root_;
  std::optional<std::string> old_;
};

// A host with a single input device that is also the default one. The default format is 48 kHz
// stereo, so tests that count samples one to one with frames pass a mono config instead.
struct FakeMic {
  platform::FakeAudioHost host;
  explicit FakeMic(platform::AudioStreamConfig config = {2, 48000, AudioSampleFormat::F32}) {
    platform::FakeAudioDevice d;
    d.id = "fake:mic";
    d.default_input = config;
    host.inputs = {d};
    host.default_input = 0;
  }
  PreparedMicrophone open() {
    auto mic = open_default_microphone(host);
    EXPECT_TRUE(mic);
    return std::move(*mic);
  }
  // Returns the host's latest stream. Tests that look at a stream after its microphone is gone
  // keep this shared pointer, which leaves the control object alive.
  std::shared_ptr<platform::FakeAudioStreamControl> stream() { return host.last_stream(); }
};

TEST(OpenMicrophone, ByIdAndDefault) {
  FakeMic m;
  auto by_id = open_microphone_by_id(m.host, "fake:mic");
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->device_id(), "fake:mic");
  EXPECT_TRUE(prepared_microphone_is_healthy(*by_id));
  EXPECT_EQ(open_microphone_by_id(m.host, "fake:other").error().kind, K::MicrophoneNotFound);
  m.host.inputs[0].id_failure = platform::audio_device_ids_unsupported();
  EXPECT_EQ(open_default_microphone(m.host).error().backend_kind, AudioBackendErrorKind::UnsupportedPlatform);
  // id_failure is still set here, so this also shows that a missing default device is reported
  // ahead of a failing device id.
  m.host.default_input.reset();
  EXPECT_EQ(open_default_microphone(m.host).error(), audio_error(K::NoMicrophone, "no input microphone found"));
}

// The level channel has room for one reading, while five 100 ms buffers make several. The surplus
// readings are dropped without holding up the audio or counting as lost audio: 5 * 4800 = 24000
// frames at 48 kHz still become 8000 samples at 16 kHz.
TEST(Recording, SlowLevelListenerLosesReadingsOnly) {
  FakeMic m;
  auto [levels_tx, levels_rx] = make_channel<LevelReading>(1);
  auto recording = start_prepared_recording(m.open(), std::move(levels_tx), -50, -40, 960000);
  ASSERT_TRUE(recording);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(m.stream()->deliver_f32(test::sine(1000.0, 48000, 4800, 2)));
  auto stopped = stop_audio_recording(*recording);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(std::get<InMemoryAudio>(stopped->output.audio).samples.size(), 8000u);
  EXPECT_TRUE(check_recorded_audio_integrity(stopped->status));
  EXPECT_TRUE(next_value(levels_rx));
  // Only the reading that fitted into the channel is there; the later ones were discarded, not
  // kept for a slow reader.
  EXPECT_FALSE(next_value(levels_rx));
}

TEST(Recording, DictationComesBackAsMono16k) {
  FakeMic m;
  auto [levels_tx, levels_rx] = make_channel<LevelReading>(64);
  auto recording =
      start_prepared_recording_with_levels(m.open(), std::move(levels_tx), kDefaultLevelCalibration, 960000);
  ASSERT_TRUE(recording);
  auto tone = test::sine(1000.0, 48000, 4800, 2, 0.5);  // 100 ms chunks
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(m.stream()->deliver_f32(tone));
  auto stopped = stop_recording_and_release(std::move(*recording));
  ASSERT_TRUE(stopped);
  auto* audio = std::get_if<InMemoryAudio>(&stopped->output.audio);
  ASSERT_TRUE(audio);
  // 10 buffers of 4800 frames are 48000 frames, one second at 48 kHz, hence 16000 mono samples.
  EXPECT_EQ(audio->samples.size(), 16000u);
  EXPECT_EQ(audio->sample_rate, 16000u);
  EXPECT_EQ(audio->channels, 1u);
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2) = 0.3536. Both channels carry the same
  // tone, so the mono mix must average them; a plain sum would double the level. The span leaves
  // out 2000 samples (125 ms) at each end, where rate conversion may not have settled, and its
  // 12000 samples hold 750 whole periods of 1 kHz.
  EXPECT_NEAR(test::rms(std::span<const float>(audio->samples).subspan(2000, 12000)), 0.3536, 0.01);
  EXPECT_EQ(stopped->status.runtime_errors, 0u);
  EXPECT_TRUE(check_recorded_audio_integrity(stopped->status));
  int readings = 0;
  while (next_value(levels_rx)) ++readings;
  // One second holds 20 such windows. The channel has room for 64 readings, so none is dropped and
  // the count is exact.
  EXPECT_EQ(readings, 20);  // 50 ms windows
  // The microphone comes back without a route and can record again.
  EXPECT_FALSE(stopped->microphone.router()->route);
  auto again = start_prepared_recording_default_levels(std::move(stopped->microphone), std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->route_id, 1u);
}

// The start function decides the output format even when no audio arrives: the default levels
// start keeps the device's 44100 Hz stereo, while the start with thresholds and a limit reports 16
// kHz mono. Both stops succeed with empty audio and pass the integrity check.
TEST(Recording, StopBeforeAnyAudioAndStopTwice) {
  FakeMic m({2, 44100, AudioSampleFormat::F32});
  auto raw = start_prepared_recording_default_levels(m.open(), std::nullopt);
  ASSERT_TRUE(raw);
  auto stopped = stop_audio_recording(*raw);
  ASSERT_TRUE(stopped);
  auto& audio = std::get<InMemoryAudio>(stopped->output.audio);
  EXPECT_TRUE(audio.samples.empty());
  EXPECT_EQ(audio.sample_rate, 44100u);
  EXPECT_EQ(audio.channels, 2u);
  EXPECT_FALSE(stopped->output.level_observation);
  EXPECT_TRUE(check_recorded_audio_integrity(stopped->status));
  // Stopping takes the recording by reference, so the object outlives the first stop and a second
  // call has to be answered with an error.
  EXPECT_EQ(stop_audio_recording(*raw).error(), audio_error(K::InvalidAudioData, "recording was already stopped"));

  auto converted = start_prepared_recording(std::move(stopped->microphone), std::nullopt, -50, -40, 960000);
  ASSERT_TRUE(converted);
  auto empty = stop_audio_recording(*converted);
  ASSERT_TRUE(empty);
  auto& mono = std::get<InMemoryAudio>(empty->output.audio);
  EXPECT_TRUE(mono.samples.empty());
  EXPECT_EQ(mono.sample_rate, 16000u);
  EXPECT_EQ(mono.channels, 1u);
}

// Audio captured before a stop may still sit in the sound server: the normal
// stop lets it arrive before the route goes; the quick stop does not wait.
TEST(Recording, TheNormalStopTakesWhatTheStreamStillHoldsTheQuickStopDoesNot) {
  FakeMic m({1, 48000, AudioSampleFormat::F32});
  // 480 mono samples that the fake stream holds back. Their value differs from the 0.5 delivered
  // below, so the two can be told apart in the result.
  m.host.inputs[0].held_samples = std::vector<float>(480, 0.25f);
  auto recording = start_prepared_recording_default_levels(m.open(), std::nullopt);
  ASSERT_TRUE(recording);
  auto stream = m.stream();
  ASSERT_TRUE(stream->deliver_f32(std::vector<float>(960, 0.5f)));
  auto stopped = stop_audio_recording(*recording);
  ASSERT_TRUE(stopped);
  const auto& samples = std::get<InMemoryAudio>(stopped->output.audio).samples;
  // 960 delivered samples plus the 480 held ones. The last value being 0.25 shows that the held
  // audio is appended after what had already arrived.
  ASSERT_EQ(samples.size(), 1440u);
  EXPECT_EQ(samples.back(), 0.25f);
  EXPECT_EQ(stream->deliver_captured_calls(), 1);

  auto quick = start_prepared_recording_default_levels(std::move(stopped->microphone), std::nullopt);
  ASSERT_TRUE(quick);
  (void)stop_capture_and_release(std::move(*quick));
  // The second recording reuses the same microphone and stream, so this counter covers both stops.
  // Staying at 1 means that the quick stop did not ask for the held audio.
  EXPECT_EQ(stream->deliver_captured_calls(), 1);
  EXPECT_TRUE(stream->closed());
}

// The start function takes the microphone by value, so a refused start has already consumed it.
// That is why each case opens a new one.
TEST(Recording, StartRefusals) {
  FakeMic m;
  {
    auto mic = m.open();
    auto stream = m.stream();
    auto [tx, rx] = make_channel<std::vector<float>>(1);
    // Installing a route by hand makes the microphone look as if a recording were running, without
    // starting a collector.
    mic.router()->route.emplace(
        CaptureRoute{std::move(tx), std::make_shared<CaptureHealth>(), 99, std::make_shared<CaptureQueueRoom>(1)});
    auto refused = start_prepared_recording_default_levels(std::move(mic), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), audio_error(K::InvalidAudioData, "prepared microphone already has an active recording"));
    EXPECT_TRUE(stream->closed());  // the microphone was released
  }
  {
    auto mic = m.open();
    m.stream()->raise_error(platform::audio_device_gone());
    EXPECT_FALSE(prepared_microphone_is_healthy(mic));
    auto refused = start_prepared_recording_default_levels(std::move(mic), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().backend_kind, AudioBackendErrorKind::DeviceNotAvailable);
    EXPECT_EQ(refused.error().kind, K::RecordingRuntimeFailed);
  }
  {
    auto mic = m.open();
    // Raises the error count without storing an error, so the refusal has no text to quote and
    // says "runtime error unavailable". The count alone makes the microphone unhealthy.
    mic.router()->stream_health->runtime_errors = 2;
    auto refused = start_prepared_recording_default_levels(std::move(mic), std::nullopt);
    EXPECT_EQ(refused.error(),
              audio_error(K::RecordingRuntimeFailed, "prepared microphone is unhealthy: runtime error unavailable"));
  }
}

// Raw recordings are limited to 30 minutes of input: 10 Hz * 60 s * 30 = 18000 samples for mono.
// The very low rate lets the test reach that limit with a few small buffers.
TEST(Recording, RawBudgetStopsStoringAndNotifiesOnce) {
  FakeMic m({1, 10, AudioSampleFormat::F32});  // 10 Hz mono: a budget of 18,000 samples
  auto recording = start_prepared_recording_default_levels(m.open(), std::nullopt);
  ASSERT_TRUE(recording);
  auto notifier = std::move(*recording->end_notifier);
  // Moving the value out leaves the optional engaged with a moved-from notifier, so it is reset to
  // show that the recording no longer has one.
  recording->end_notifier.reset();
  // Each buffer is far longer than the queue's four seconds at 10 Hz: the
  // next goes in once the collector has taken the last.
  auto& room = *recording->microphone->router()->route->room;
  // The collector empties the queue on its own thread, so this polls until nothing is queued. The
  // wait is bounded at 5000 rounds of 1 ms; after that the buffer is delivered anyway and the
  // caller's assertion judges the result.
  auto deliver = [&](const std::vector<float>& buffer) {
    for (int i = 0; i < 5000 && room.queued_samples.load() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return m.stream()->deliver_f32(buffer);
  };
  std::vector<float> chunk(6000, 0.25f);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(deliver(chunk));  // exactly the budget
  std::vector<float> one(1, 0.5f);
  // The first sample past the budget sets the limit flag and sends the notification. Both
  // deliveries are still accepted, but neither sample is stored and the second sends nothing more.
  ASSERT_TRUE(deliver(one));
  ASSERT_TRUE(deliver(one));
  auto stopped = stop_audio_recording(*recording);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(std::get<InMemoryAudio>(stopped->output.audio).samples.size(), 18000u);
  EXPECT_TRUE(stopped->status.limit_exceeded);
  // The notifier carries false when the limit ended the recording and true when a stream error
  // did. Comparing with false requires a received value, since an empty result would not be equal
  // to it; the next line checks that nothing else was sent.
  EXPECT_EQ(next_value(notifier), false);
  EXPECT_FALSE(next_value(notifier));
  EXPECT_EQ(check_recorded_audio_integrity(stopped->status).error(),
            audio_error(K::RecordingLimitExceeded, "recording exceeded the 30 minute limit"));
}

TEST(Recording, StreamErrorDuringRecordingFailsTheIntegrityCheck) {
  FakeMic m;
  auto recording = start_prepared_recording(m.open(), std::nullopt, -50, -40, 960000);
  ASSERT_TRUE(recording);
  m.stream()->raise_error(platform::audio_device_gone());
  // Both errors are counted and the later one becomes the reported error, but only the first sends
  // an end notification.
  m.stream()->raise_error(platform::audio_buffer_underrun());
  EXPECT_EQ(next_value(*recording->end_notifier), true);
  EXPECT_FALSE(next_value(*recording->end_notifier));
  auto stopped = stop_audio_recording(*recording);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status.runtime_errors, 2u);
  auto check = check_recorded_audio_integrity(stopped->status);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().backend_kind, AudioBackendErrorKind::BufferUnderrun);
  EXPECT_EQ(check.error().message, "Buffer underrun/overrun occurred.");
}

TEST(IntegrityCheck, FirstMatchWins) {
  auto error = audio_error(K::DeviceBusy, "busy");
  // The statuses are filled in by position: error text, error, dropped chunks, runtime errors,
  // limit flag. Reordering the fields of RecordingInputStatus would change what these rows mean.
  // The last two rows show the precedence: an exceeded limit wins over a stored error, and a
  // stored error wins over the counters.
  struct Case {
    RecordingInputStatus status;
    std::optional<AudioInputError> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{std::nullopt, std::nullopt, 2, 0, false},
       audio_error(K::RecordingRuntimeFailed, "recording input lost audio: dropped_chunks=2")},
      {{std::nullopt, std::nullopt, 0, 3, false},
       audio_error(K::RecordingRuntimeFailed, "recording input failed: runtime_errors=3; last_error=unavailable")},
      {{"busy", error, 5, 1, false}, error},
      {{"busy", error, 5, 1, true}, audio_error(K::RecordingLimitExceeded, "recording exceeded the 30 minute limit")},
  };
  for (const auto& c : cases) {
    auto result = check_recorded_audio_integrity(c.status);
    if (c.expected) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.expected);
    } else {
      EXPECT_TRUE(result);
    }
  }
}

TEST(Recording, StatusPrefersTheStreamsNewErrors) {
  AudioRecording r;
  r.health = std::make_shared<CaptureHealth>();
  // The stream counts errors over its whole life, so only those above this starting value belong
  // to the recording. With 5 errors now, 5 - 2 = 3 are new and the stream's error is reported; the
  // route's own single error is not added. With 2 now, none is new and the route's error is used
  // instead.
  r.stream_errors_at_start = 2;
  record_capture_error(*r.health, audio_error(K::DeviceBusy, "route"));
  auto stream_error = audio_error(K::RecordingRuntimeFailed, "stream");
  auto status = build_recording_input_status(r, {stream_error, 5});
  EXPECT_EQ(status.runtime_errors, 3u);
  EXPECT_EQ(status.last_error, stream_error);
  EXPECT_EQ(status.last_error_message, "stream");
  status = build_recording_input_status(r, {stream_error, 2});
  EXPECT_EQ(status.runtime_errors, 1u);
  EXPECT_EQ(status.last_error_message, "route");
}

// Runs the collector over `chunks` as they would come from the capture queue.
CollectorResult collect(const std::vector<std::vector<float>>& chunks, std::uint32_t rate, std::uint16_t channels,
                        std::uint64_t limit, std::shared_ptr<CaptureHealth> health) {
  auto [tx, rx] = make_channel<std::vector<float>>();
  // The largest possible room, so that queueing all chunks before the collector starts cannot be
  // refused for lack of space.
  auto room = std::make_shared<CaptureQueueRoom>(std::numeric_limits<std::uint64_t>::max());
  for (const auto& c : chunks) {
    EXPECT_TRUE(room->take(c.size()));
    EXPECT_EQ(tx.try_send(c), TrySend::Sent);
  }
  { auto last_sender = std::move(tx); }
  // Runs on the calling thread with everything already queued. The block above destroys the only
  // sender; otherwise the collector would go on waiting for more chunks after the last one.
  return run_recording_collector(CollectorArgs{true, limit, std::nullopt, CaptureSampleFormat::f32(), rate, channels,
                                               std::move(health), -50, -40, std::move(rx), std::move(room)});
}

TEST(LiveSpill, SeventySecondsSpillToOneFileRemovedOnRelease) {
  ScratchTemp temp;
  auto second = test::sine(440.0, 48000, 48000, 2, 0.25);
  // 70 s at 16 kHz mono are 1120000 samples, over the limit of 960000 (60 s), so the collector has
  // to switch to a file partway through.
  std::vector<std::vector<float>> chunks(70, second);
  auto result = collect(chunks, 48000, 2, 960000, std::make_shared<CaptureHealth>());
  ASSERT_TRUE(result);
  auto* spilled = std::get_if<SpilledAudio>(&result->audio);
  ASSERT_TRUE(spilled);
  EXPECT_EQ(spilled->sample_count, 1120000u);
  // Copied because the result is overwritten at the end of the test, which destroys the spill
  // object while the path is still needed.
  const fs::path folder = spilled->spill.folder_path();
  EXPECT_EQ(folder.parent_path(), temp.user_dir());
  auto name = folder.filename().string();
  // rfind with position 0 matches only at the start of the name, so this is a prefix check. The
  // rest of the name is left open.
  EXPECT_EQ(name.rfind("voxmerin-live-spill-" + std::to_string(getpid()) + "-", 0), 0u) << name;
  EXPECT_EQ(spilled->spill.pcm_path(), folder / "audio.f32le");
  // The file is bare samples with no header, four bytes per float: 4480000 bytes.
  EXPECT_EQ(fs::file_size(spilled->spill.pcm_path()), 4u * 1120000u);
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits. Recorded speech must be readable by its owner only, so the
  // folder is 0700 and the file 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(spilled->spill.pcm_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file holds the same samples as an in-memory recording of the same input.
  auto memory = collect(chunks, 48000, 2, 2000000, std::make_shared<CaptureHealth>());
  ASSERT_TRUE(memory);
  const auto& expected = std::get<InMemoryAudio>(memory->audio).samples;
  const std::string file = testing::read_file(spilled->spill.pcm_path());
  const std::vector<std::uint8_t> bytes(file.begin(), file.end());
  EXPECT_EQ(pcm_bytes_to_f32_samples(bytes), expected);

  // The result owns the spill, so assigning an error over it destroys the SpilledAudio and with it
  // the folder. The pointer `spilled` must not be used after this line.
  result = Err(audio_error(K::InvalidAudioData, "released"));
  EXPECT_FALSE(fs::exists(folder));
}

// The limit is inclusive: 2 + 2 samples fill it and stay in memory, and the fifth moves the sink
// to a file. The four samples held so far are written first, so samples_written is 5 and the file
// keeps the original order.
TEST(LiveSpill, ExactlyTheLimitStaysInMemory) {
  ScratchTemp temp;
  RecordingSink sink{InMemorySink{{}, 4}, {}};
  ASSERT_TRUE(append_recording_samples(sink, std::vector<float>{1, 2}));
  ASSERT_TRUE(append_recording_samples(sink, std::vector<float>{3, 4}));
  ASSERT_TRUE(std::holds_alternative<InMemorySink>(sink.state));
  ASSERT_TRUE(append_recording_samples(sink, std::vector<float>{5}));
  auto& spilling = std::get<SpillingSink>(sink.state);
  EXPECT_EQ(spilling.samples_written, 5u);
  auto done = finish_live_spill(std::move(spilling));
  ASSERT_TRUE(done);
  const std::string file = testing::read_file(done->spill.pcm_path());
  const std::vector<std::uint8_t> bytes(file.begin(), file.end());
  EXPECT_EQ(pcm_bytes_to_f32_samples(bytes), (std::vector<float>{1, 2, 3, 4, 5}));
}

TEST(LiveSpill, FolderThatCannotBeCreated) {
  ScratchTemp temp;
  // With a limit of 0 the first sample already needs a file. The parent folder does not exist, and
  // ENOENT shows that spilling does not create missing parents.
  RecordingSink sink{InMemorySink{{}, 0}, temp.root() / "missing"};
  auto failed = append_recording_samples(sink, std::vector<float>{1});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, K::RecordingRuntimeFailed);
  EXPECT_EQ(failed.error().os_code, ENOENT);
  EXPECT_EQ(failed.error().message, "failed to create live spill directory: No such file or directory");
}

TEST(LiveSpill, SpilledDictationIsRefusedByTakeAndRemoved) {
  ScratchTemp temp;
  FakeMic m({1, 16000, AudioSampleFormat::F32});
  // The device already runs at 16 kHz mono, so the 200 delivered samples pass the limit of 100 and
  // go to a file.
  auto recording = start_prepared_recording(m.open(), std::nullopt, -50, -40, 100);
  ASSERT_TRUE(recording);
  ASSERT_TRUE(m.stream()->deliver_f32(std::vector<float>(200, 0.1f)));
  auto taken = take_recorded_samples(*recording);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), audio_error(K::InvalidAudioData, "recording is file-backed; use stop_capture"));
  // The recording object is still in scope, so the refused take itself removed the spill and
  // closed the stream, not a destructor.
  EXPECT_TRUE(temp.spills().empty());
  EXPECT_TRUE(m.stream()->closed());
}

TEST(StaleSpillCleanup, RemovesOnlyOurFolders) {
  ScratchTemp temp;
  auto root = temp.root();
  fs::create_directory(root / "voxmerin-live-spill-1-2-3");
  std::ofstream(root / "voxmerin-live-spill-1-2-3" / "audio.f32le") << "x";
  std::ofstream(root / "voxmerin-live-spill-file") << "x";
  fs::create_directory(root / "target");
  // The link has a matching name and points to a real folder. Cleanup must judge the link itself,
  // since following it would delete `target`.
  fs::create_directory_symlink(root / "target", root / "voxmerin-live-spill-link");
  fs::create_directory(root / "other-live-spill-4");
  fs::create_directory(root / "voxmerin-live-spill-\xff");  // not UTF-8
  // Another user's folder in a shared temporary folder is not ours to remove.
  bool foreign = false;
  // Changing the owner needs root, so other users skip this case. Root could delete the folder
  // regardless of its owner, so it survives only if cleanup compares owners.
  if (getuid() == 0) {
    fs::create_directory(root / "voxmerin-live-spill-9-9-9");
    foreign = chown((root / "voxmerin-live-spill-9-9-9").c_str(), 65534, 65534) == 0;
  }
  auto removed = cleanup_stale_live_spills(root);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs::exists(root / "voxmerin-live-spill-1-2-3"));
  EXPECT_TRUE(fs::exists(root / "voxmerin-live-spill-file"));
  EXPECT_TRUE(fs::is_symlink(root / "voxmerin-live-spill-link"));
  EXPECT_TRUE(fs::exists(root / "target"));
  EXPECT_TRUE(fs::exists(root / "other-live-spill-4"));
  EXPECT_TRUE(fs::exists(root / "voxmerin-live-spill-\xff"));
  if (foreign) {
    EXPECT_TRUE(fs::exists(root / "voxmerin-live-spill-9-9-9"));
  }
  // A missing root counts as nothing to clean up, not as an error.
  EXPECT_EQ(*cleanup_stale_live_spills(root / "absent"), 0u);
}

TEST(Release, DroppingARecordingClosesTheMicrophone) {
  FakeMic m;
  // Declared outside the block so that the stream can still be asked after the recording, which is
  // never stopped explicitly, has been destroyed.
  std::shared_ptr<platform::FakeAudioStreamControl> stream;
  {
    auto recording = start_prepared_recording(m.open(), std::nullopt, -50, -40, 960000);
    ASSERT_TRUE(recording);
    stream = m.stream();
    ASSERT_TRUE(stream->deliver_f32(std::vector<float>(960, 0.1f)));
  }
  EXPECT_TRUE(stream->closed());
}

TEST(Release, JoinGivesUpAtTheDeadline) {
  // Shared with the thread by value: after the join gives up, the collector keeps running and
  // still reads the flag, possibly after this test has returned.
  auto go = std::make_shared<std::atomic<bool>>(false);
  std::optional<CollectorHandle> slot = *CollectorHandle::spawn([go]() -> CollectorResult {
    while (!go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Err(audio_error(K::InvalidAudioData, "late"));
  });
  auto started = std::chrono::steady_clock::now();
  auto outcome = join_collector_before_deadline(slot, started + std::chrono::milliseconds(50));
  EXPECT_EQ(outcome, CollectorJoinOutcome::LetGo);
  // Giving up also empties the slot, so no later join waits for the same thread again.
  EXPECT_FALSE(slot);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
  *go = true;

  // Throws an int, which is not a std::exception, so the collector thread must catch everything
  // for this to be reported as Panicked. The explicit return type is needed because a body that
  // only throws would be deduced as void.
  std::optional<CollectorHandle> panicking = *CollectorHandle::spawn([]() -> CollectorResult { throw 1; });
  EXPECT_EQ(join_collector_before_deadline(panicking, std::chrono::steady_clock::now() + std::chrono::seconds(5)),
            CollectorJoinOutcome::Panicked);
  // An empty slot has nothing to wait for, so it counts as finished even with a deadline that is
  // already due.
  std::optional<CollectorHandle> none;
  EXPECT_EQ(join_collector_before_deadline(none, std::chrono::steady_clock::now()), CollectorJoinOutcome::Finished);
}

}  // namespace
}  // namespace voxmerin
