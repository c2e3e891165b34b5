/*
 * Runs a recording from a prepared microphone to finished audio. Starting one attaches a route to
 * the microphone's router, and a collector thread takes chunks from that route's channel, meters
 * them and stores them raw or resampled. Stopping detaches the route first, which lets the
 * collector finish, and then joins it for its result. A CaptureHealth object shared by the route,
 * the collector and the recording carries errors and the limit flag. Optional members are emptied
 * as they are used, so stopping or releasing twice finds nothing left to do.
 */
#include "voxmerin/audio_input/recording.hpp"
#include "voxmerin/common/result.hpp"

#include <thread>

#include "voxmerin/audio_input/convert.hpp"
#include "voxmerin/common/clock.hpp"

namespace voxmerin {
namespace {

using Kind = AudioInputErrorKind;

// Moving from an optional leaves it engaged with a moved-from value. The reset makes the slot
// truly empty, which the stop and release functions rely on to tell that a part is already gone.
template <class T>
std::optional<T> take(std::optional<T>& slot) {
  std::optional<T> out = std::move(slot);
  slot.reset();
  return out;
}

}  // namespace

// Runs body on a new thread and keeps its return value in a slot that the thread and the handle
// own together. A thread that outlives its handle can therefore still store its result. If body
// never returns normally, the slot stays empty.
Result<CollectorHandle, std::string> CollectorHandle::spawn(std::function<CollectorResult()> body) {
  auto result = std::make_shared<std::optional<CollectorResult>>();
  // The collector carries no thread name.
  auto thread = NamedThread::spawn("", [result, body = std::move(body)]() { result->emplace(body()); });
  VOXMERIN_TRY(thread);
  CollectorHandle handle;
  handle.thread_ = std::move(*thread);
  handle.result_ = std::move(result);
  return handle;
}

// The slot is read without a lock, so the thread must be joined first. An outcome without a result
// means that the body left none or that an earlier join took it.
CollectorHandle::Outcome CollectorHandle::join() {
  auto joined = thread_.join();
  Outcome outcome;
  outcome.panicked = joined.outcome == JoinOutcome::panicked;
  if (result_ && *result_) outcome.result = std::move(*result_);
  result_.reset();
  return outcome;
}

// The parts that release acts on are moved with take, so the destructor of the source finds no
// microphone or collector and stops nothing.
AudioRecording::AudioRecording(AudioRecording&& other) noexcept
    : end_notifier(take(other.end_notifier)),
      microphone(take(other.microphone)),
      sample_format(other.sample_format),
      sample_rate(other.sample_rate),
      channels(other.channels),
      health(std::move(other.health)),
      route_id(other.route_id),
      stream_errors_at_start(other.stream_errors_at_start),
      collector(take(other.collector)) {}

AudioRecording& AudioRecording::operator=(AudioRecording&& other) noexcept {
  if (this != &other) {
    // The recording held so far must be stopped before its members are overwritten. This can block
    // for a short while, as release waits for the collector.
    release_audio_recording(*this);
    end_notifier = take(other.end_notifier);
    microphone = take(other.microphone);
    sample_format = other.sample_format;
    sample_rate = other.sample_rate;
    channels = other.channels;
    health = std::move(other.health);
    route_id = other.route_id;
    stream_errors_at_start = other.stream_errors_at_start;
    collector = take(other.collector);
  }
  return *this;
}

AudioRecording::~AudioRecording() { release_audio_recording(*this); }

AudioInputResult<PreparedMicrophone> open_microphone_by_id(platform::AudioHost& host, const std::string& id) {
  auto device = find_input_device_by_id(host, id);
  VOXMERIN_TRY(device);
  return open_input_stream(id, std::move(*device));
}

AudioInputResult<PreparedMicrophone> open_default_microphone(platform::AudioHost& host) {
  auto device = host.default_input_device();
  if (!device) return Err(audio_error(Kind::NoMicrophone, "no input microphone found"));
  // The id text is read here because the device is moved away in the next call.
  auto id = input_device_id_text(*device);
  VOXMERIN_TRY(id);
  return open_input_stream(std::move(*id), std::move(device));
}

// A microphone without a router counts as unhealthy, and one runtime error on the stream is enough
// to rule it out.
bool prepared_microphone_is_healthy(const PreparedMicrophone& microphone) {
  return microphone.router() && microphone.router()->stream_health->runtime_errors.load() == 0;
}

AudioInputError unhealthy_microphone_error(CaptureHealth& stream_health) {
  if (auto error = last_capture_error(stream_health)) return *error;
  // The second read picks up an error stored between the two calls; the fallback text serves when
  // there is still none.
  auto again = last_capture_error(stream_health);
  return audio_error(
      Kind::RecordingRuntimeFailed,
      "prepared microphone is unhealthy: " + (again ? again->message : std::string("runtime error unavailable")));
}

// The presence of sample_limit picks the mode. With a limit, audio is converted to the recognition
// rate and the limit is how many samples stay in memory before they spill to disk. Without one,
// audio is kept as captured and recording ends at a limit worked out from the format.
AudioInputResult<AudioRecording> start_prepared_recording(PreparedMicrophone microphone,
                                                          std::optional<Sender<LevelReading>> level_sender,
                                                          float level_floor_db, float level_ceiling_db,
                                                          std::optional<std::uint64_t> sample_limit) {
  // The microphone and the level sender are released on every failure.
  bool converted = sample_limit.has_value();
  // The raw limit counts samples over all channels: 48000 Hz in stereo adds 96000 for each second.
  // The cast comes first so that the product is computed in 64 bits.
  std::uint64_t limit = sample_limit ? *sample_limit
                                     : static_cast<std::uint64_t>(microphone.sample_rate()) * microphone.channels() *
                                           kRawRecordingSeconds;
  auto router = microphone.router();
  auto& stream_health = *router->stream_health;
  if (stream_health.runtime_errors.load() != 0) return Err(unhealthy_microphone_error(stream_health));

  auto [chunk_sender, chunk_receiver] = make_channel<std::vector<float>>();
  auto room =
      std::make_shared<CaptureQueueRoom>(capture_queue_capacity(microphone.sample_rate(), microphone.channels()));
  // Capacity 1 is enough, since the collector sends a single message when the raw limit is hit.
  auto [end_sender, end_receiver] = make_channel<bool>(1);
  // This record is new for each recording, while stream_health belongs to the microphone and
  // outlives it. The notifier is put in before the route shares the record with the capture side.
  auto health = std::make_shared<CaptureHealth>();
  health->end_notifier.emplace(std::move(end_sender));

  // Read before the route is attached, so that errors from then on count against this recording
  // when its status is built.
  std::uint64_t baseline = stream_health.runtime_errors.load();
  std::uint64_t route_id;
  {
    // The check for an existing route and the insertion share one lock, so two starts on the same
    // microphone cannot both succeed.
    std::lock_guard lock(router->mutex);
    if (router->route) {
      return Err(audio_error(Kind::InvalidAudioData, "prepared microphone already has an active recording"));
    }
    route_id = router->next_route_id.fetch_add(1);
    router->route.emplace(CaptureRoute{std::move(chunk_sender), health, route_id, room});
  }
  // The stream may have failed between the first check and the attachment, so it is checked again
  // now that the route is in place. The route must come out again, or the microphone would look
  // busy.
  if (stream_health.runtime_errors.load() != 0) {
    (void)detach_capture_route(*router, route_id);
    return Err(unhealthy_microphone_error(stream_health));
  }

  CollectorArgs args{converted,
                     limit,
                     std::move(level_sender),
                     microphone.sample_format(),
                     microphone.sample_rate(),
                     microphone.channels(),
                     health,
                     level_floor_db,
                     level_ceiling_db,
                     std::move(chunk_receiver),
                     std::move(room)};

  // std::function needs a callable that can be copied. Holding the arguments through a shared
  // pointer meets that without copying them, and the thread then moves them out. Chunks that
  // arrive before it runs wait in the channel.
  auto shared_args = std::make_shared<CollectorArgs>(std::move(args));
  auto collector = CollectorHandle::spawn([shared_args]() { return run_recording_collector(std::move(*shared_args)); });
  if (!collector) {
    // Without a collector nothing would drain the route: take it out again.
    (void)detach_capture_route(*router, route_id);
    return Err(audio_error(Kind::RecordingStartFailed, std::move(collector).error()));
  }

  AudioRecording recording;
  recording.end_notifier.emplace(std::move(end_receiver));
  recording.sample_format = microphone.sample_format();
  recording.sample_rate = microphone.sample_rate();
  recording.channels = microphone.channels();
  recording.health = std::move(health);
  recording.route_id = route_id;
  recording.stream_errors_at_start = baseline;
  recording.collector.emplace(std::move(*collector));
  // The microphone is moved last because its format, rate and channel count are read just above.
  recording.microphone.emplace(std::move(microphone));
  return recording;
}

AudioInputResult<AudioRecording> start_prepared_recording_default_levels(
    PreparedMicrophone microphone, std::optional<Sender<LevelReading>> level_sender) {
  return start_prepared_recording(std::move(microphone), std::move(level_sender), kDefaultLevelCalibration.floor,
                                  kDefaultLevelCalibration.ceiling, std::nullopt);
}

AudioInputResult<AudioRecording> start_prepared_recording_with_levels(PreparedMicrophone microphone,
                                                                      std::optional<Sender<LevelReading>> level_sender,
                                                                      LevelCalibration calibration,
                                                                      std::optional<std::uint64_t> sample_limit) {
  return start_prepared_recording(std::move(microphone), std::move(level_sender), calibration.floor,
                                  calibration.ceiling, sample_limit);
}

// Body of the collector thread. It loops until the chunk channel ends, which needs the route's
// sender to be gone, and then closes the chosen store and the level profile. An error ends it
// early with no audio.
CollectorResult run_recording_collector(CollectorArgs args) {
  // The level sender and the health reference go when this returns.
  auto& health = *args.health;
  // The error goes into the shared health record as well as the result, so it can be seen before
  // anyone joins the thread.
  auto fail = [&](AudioInputError error) -> CollectorResult {
    record_capture_error(health, error);
    return Err(std::move(error));
  };
  auto meter = new_level_meter(args.sample_rate, args.channels, {args.level_floor_db, args.level_ceiling_db});

  std::optional<StreamingResampler> converter;
  RecordingSink sink{InMemorySink{{}, args.limit}, {}};
  std::vector<float> raw;
  if (args.converted) {
    auto created = create_streaming_resampler(args.sample_rate, args.channels);
    if (!created) return fail(std::move(created).error());
    converter.emplace(std::move(*created));
  }

  while (auto chunk = args.chunks.receive()) {
    // Room is given back for every chunk taken, dropped ones included; otherwise the queue would
    // seem to stay full.
    args.room->give_back(chunk->size());
    // After the limit the loop goes on draining but keeps nothing. A later chunk small enough to
    // fit is dropped too, so the audio has no gap in it.
    if (health.limit_reached.load()) continue;
    if (!args.converted) {
      // A chunk that does not fit is dropped whole. With a limit of 1000 and 900 samples held,
      // room is 100 and a chunk of 200 adds nothing.
      std::uint64_t room = args.limit > raw.size() ? args.limit - raw.size() : 0;
      if (chunk->size() > room) {
        // The exchange lets the notice go out once, and try_send keeps the collector from blocking
        // on a listener that is not reading.
        if (!health.limit_reached.exchange(true) && health.end_notifier) (void)health.end_notifier->try_send(false);
        continue;
      }
    }
    // Metering comes after the limit check, so the level profile covers no audio dropped there.
    auto readings = meter_level_chunk(meter, *chunk);
    if (args.level_sender) {
      for (const auto& reading : readings) {
        // Level readings may be lost: when one cannot be sent, the rest of this chunk's readings
        // are skipped and recording carries on.
        if (args.level_sender->try_send(reading) != TrySend::Sent) break;
      }
    }
    if (!args.converted) {
      raw.insert(raw.end(), chunk->begin(), chunk->end());
      continue;
    }
    auto converted = push_streaming_resampler(*converter, *chunk);
    if (!converted) return fail(std::move(converted).error());
    if (auto appended = append_recording_samples(sink, *converted); !appended) return fail(std::move(appended).error());
  }

  RecordedAudio audio;
  if (!args.converted) {
    audio = InMemoryAudio{std::move(raw), args.sample_format, args.sample_rate, args.channels};
  } else {
    // The last samples from the resampler must be appended before the sink is closed, or the end
    // of the speech would be missing.
    auto rest = finish_streaming_resampler(std::move(*converter));
    if (!rest) return fail(std::move(rest).error());
    if (auto appended = append_recording_samples(sink, *rest); !appended) return fail(std::move(appended).error());
    // The sink shows whether the limit was passed: audio still in memory is returned as samples,
    // otherwise the spill file is checked and handed over.
    if (auto* memory = std::get_if<InMemorySink>(&sink.state)) {
      audio = InMemoryAudio{std::move(memory->samples), CaptureSampleFormat::f32(), kRecognitionSampleRate, 1};
    } else {
      auto spilled = finish_live_spill(std::move(std::get<SpillingSink>(sink.state)));
      if (!spilled) return fail(std::move(spilled).error());
      audio = std::move(*spilled);
    }
  }
  auto observation = finish_level_profile(meter, unix_millis(std::chrono::system_clock::now()));
  return CollectorOutput{std::move(audio), std::move(observation)};
}

// Ends the recording and returns the microphone with the audio, ready for another start. Taking
// the microphone first makes a second call fail cleanly. On a later error it is released here and
// not returned.
AudioInputResult<StoppedRecording> stop_audio_recording(AudioRecording& recording) {
  auto microphone = take(recording.microphone);
  if (!microphone) return Err(audio_error(Kind::InvalidAudioData, "recording was already stopped"));
  // The sound server may still hold audio captured before this moment (it
  // lags on a busy machine): the user's last words must not be cut off.
  (void)microphone->deliver_captured(std::chrono::steady_clock::now() + kStopDeliveryWait);
  // Detaching must come before the join: the collector waits for chunks as long as the route holds
  // the sender.
  auto stream = detach_capture_route(*microphone->router(), recording.route_id);
  auto collector = take(recording.collector);
  if (!collector) return Err(audio_error(Kind::InvalidAudioData, "recording was already stopped"));
  auto outcome = collector->join();
  if (outcome.panicked || !outcome.result) {
    return Err(audio_error(Kind::RecordingRuntimeFailed, "recording collector thread panicked"));
  }
  if (!*outcome.result) return Err(std::move(*outcome.result).error());
  // Built after the join, when the collector can no longer change the counters.
  auto status = build_recording_input_status(recording, stream);
  return StoppedRecording{std::move(*microphone), std::move(**outcome.result), std::move(status)};
}

RecordingInputStatus build_recording_input_status(AudioRecording& recording, const StreamStatus& stream) {
  RecordingInputStatus status;
  auto& health = *recording.health;
  // Counts only the stream errors since the start, and never goes below zero: 3 now and 1 at the
  // start give 2.
  std::uint64_t stream_new = stream.runtime_errors > recording.stream_errors_at_start
                                 ? stream.runtime_errors - recording.stream_errors_at_start
                                 : 0;
  // The larger count is reported, not the sum: 1 in the health record and 2 new on the stream give
  // 2.
  status.runtime_errors = std::max(health.runtime_errors.load(), stream_new);
  status.last_error = stream_new > 0 ? stream.last_error : last_capture_error(health);
  if (status.last_error) status.last_error_message = status.last_error->message;
  status.dropped_chunks = health.dropped_chunks.load();
  status.limit_exceeded = health.limit_reached.load();
  return status;
}

AudioInputResult<StoppedRecording> take_recorded_samples(AudioRecording& recording) {
  auto stopped = stop_audio_recording(recording);
  if (!stopped) return stopped;
  // Callers of this function expect samples in memory. Spilled audio is dropped before the error
  // is returned, and its folder is removed with it.
  if (std::holds_alternative<SpilledAudio>(stopped->output.audio)) {
    { auto released = std::move(*stopped); }
    return Err(audio_error(Kind::InvalidAudioData, "recording is file-backed; use stop_capture"));
  }
  return stopped;
}

AudioInputResult<MemoryRecording> finish_memory_recording(AudioRecording recording) {
  auto taken = take_recorded_samples(recording);
  // The recording is released before either result is examined, so failures leave nothing running.
  // The status is a separate value and stays usable.
  release_audio_recording(recording);
  VOXMERIN_TRY(taken);
  VOXMERIN_TRY(check_recorded_audio_integrity(taken->status));
  return MemoryRecording{std::move(taken->microphone), std::move(std::get<InMemoryAudio>(taken->output.audio))};
}

AudioInputResult<StoppedRecording> stop_recording_and_release(AudioRecording recording) {
  auto stopped = stop_audio_recording(recording);
  release_audio_recording(recording);
  return stopped;
}

// Stops capture without waiting for late audio or for the collector. The caller gets the handle
// and decides how long to wait; an empty return means that there was no collector left.
std::optional<CollectorHandle> stop_capture(AudioRecording& recording) {
  if (auto microphone = take(recording.microphone)) {
    (void)detach_capture_route(*microphone->router(), recording.route_id);
  }  // the microphone is released here, which stops its stream
  (void)take(recording.end_notifier);
  return take(recording.collector);
}

std::optional<CollectorHandle> stop_capture_and_release(AudioRecording recording) {
  auto handle = stop_capture(recording);
  release_audio_recording(recording);
  return handle;
}

// Can be called repeatedly, and on a moved-from recording: with no collector there is no wait.
// Otherwise it blocks for up to about 250 ms. Health is null afterwards, so no status can be built
// from this recording.
void release_audio_recording(AudioRecording& recording) {
  auto handle = stop_capture(recording);
  (void)join_collector_before_deadline(handle, std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
  recording.health.reset();
}

CollectorJoinOutcome join_collector_before_deadline(std::optional<CollectorHandle>& slot,
                                                    std::chrono::steady_clock::time_point deadline) {
  auto handle = take(slot);
  if (!handle) return CollectorJoinOutcome::Finished;
  // A result, spilled audio included, is dropped with the handle.
  switch (handle->join_or_detach(deadline)) {
    case JoinOutcome::panicked: return CollectorJoinOutcome::Panicked;
    // LetGo means that the collector may still be running. That is allowed because it owns its
    // arguments and its share of the result slot.
    case JoinOutcome::detached:
    case JoinOutcome::timed_out: return CollectorJoinOutcome::LetGo;
    case JoinOutcome::finished: break;
  }
  return CollectorJoinOutcome::Finished;
}

// Reports the first problem found, in the order limit, runtime errors, dropped chunks. A recording
// that hit the limit gets that error even if chunks were lost as well.
AudioInputResult<void> check_recorded_audio_integrity(const RecordingInputStatus& status) {
  if (status.limit_exceeded) {
    return Err(audio_error(Kind::RecordingLimitExceeded, "recording exceeded the 30 minute limit"));
  }
  if (status.runtime_errors > 0) {
    if (status.last_error) return Err(*status.last_error);
    return Err(audio_error(Kind::RecordingRuntimeFailed,
                           "recording input failed: runtime_errors=" + std::to_string(status.runtime_errors) +
                               "; last_error=" + status.last_error_message.value_or("unavailable")));
  }
  if (status.dropped_chunks > 0) {
    return Err(audio_error(Kind::RecordingRuntimeFailed,
                           "recording input lost audio: dropped_chunks=" + std::to_string(status.dropped_chunks)));
  }
  return Ok();
}

}  // namespace voxmerin
