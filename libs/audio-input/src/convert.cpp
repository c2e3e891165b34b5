/*
 * Converts captured f32 audio to the recognition rate of 16 kHz, either a whole buffer at a time
 * or as a stream. The stream form is created once, pushed chunk by chunk and finished once; it
 * mixes to mono first and holds back samples that don't yet fill a resampler chunk. Running counts
 * of input and output frames let the finish step bring the total to exactly the input length
 * scaled to the new rate, rounded up. The resampler's start-up delay is cut from the front of the
 * stream. Smaller helpers average stereo and decode stored little-endian samples.
 */
#include "voxmerin/audio_input/convert.hpp"
#include "voxmerin/common/result.hpp"

#include <cstring>

namespace voxmerin {
namespace {

using Kind = AudioInputErrorKind;

AudioInputError invalid(std::string message) { return audio_error(Kind::InvalidAudioData, std::move(message)); }

bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

// Pins the sum at the maximum. A wrapped sum would look small and keep the padding loop in
// finish_streaming_resampler running.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Whole-buffer and streaming conversion both build their resampler here, so they share the same
// chunk size and window.
Result<FftResampler, std::string> make_resampler(std::uint32_t rate, std::size_t channels) {
  return FftResampler::create(rate, kRecognitionSampleRate, kResamplerChunkFrames, kResamplerSubChunks, channels,
                              ResamplerWindow::BlackmanHarris2, ResamplerFixed::Both);
}

// Down-mixes interleaved `chunk` onto the end of `out`.
void mix_to_mono_into(std::span<const float> chunk, std::uint16_t channels, std::vector<float>& out) {
  // Needs channels > 0, and samples beyond the last whole frame would be ignored;
  // push_streaming_resampler rejects such chunks beforehand.
  std::size_t frames = chunk.size() / channels;
  std::size_t at = out.size();
  out.resize(at + frames);
  float* mono = out.data() + at;
  const float* in = chunk.data();
  if (channels == 1) {
    std::copy(in, in + frames, mono);
  } else if (channels == 2) {
    for (std::size_t i = 0; i < frames; ++i) mono[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += in[i * channels + c];
      mono[i] = sum / static_cast<float>(channels);
    }
  }
}

// Runs one chunk through the resampler and appends its output to `out`,
// less up to `delay` frames from its start (lowering `delay` by as many).
// The output is written in place: nothing is allocated once `out` has room.
AudioInputResult<void> append_resampled_chunk(FftResampler& resampler, std::span<const float> input,
                                              std::optional<std::size_t> partial_len, std::vector<float>& out,
                                              std::uint64_t& delay) {
  std::size_t at = out.size();
  std::size_t room = resampler.output_frames_max() * resampler.channels();
  // Makes room for the largest possible output; the resize after the call cuts it back to what was
  // really written, and a failure restores the old length.
  out.resize(at + room, 0.0f);
  auto written = resampler.process_chunk(input, partial_len, std::span<float>(out).subspan(at));
  if (!written) {
    out.resize(at);
    return Err(invalid(std::move(written).error()));
  }
  out.resize(at + std::min(*written * resampler.channels(), room));
  // The delay may span several chunks. With 300 still to drop and 200 written, all 200 go and 100
  // remain for the next call. Samples are counted against frames here, which agree because the
  // streaming resampler has one channel.
  std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(delay, out.size() - at));
  delay -= drop;
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + drop));
  return {};
}

}  // namespace

// Averages each left and right pair, so 1.0 and 0.5 give 0.75. An odd length means a broken frame
// and is refused.
AudioInputResult<std::vector<float>> stereo_to_mono(std::span<const float> samples) {
  if (samples.size() % 2 != 0) return Err(invalid("interleaved stereo buffer must contain an even number of samples"));
  std::vector<float> out(samples.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (samples[2 * i] + samples[2 * i + 1]) * 0.5f;
  return out;
}

// Keeps the channel count: the result is interleaved like the input. Audio already at the target
// rate is copied unchanged, and empty input gives empty output.
AudioInputResult<std::vector<float>> resample_capture_to_16k(std::span<const float> samples, std::uint32_t sample_rate,
                                                             std::uint16_t channels) {
  if (sample_rate == 0) return Err(invalid("sample rate must be > 0"));
  if (channels == 0) return Err(invalid("channels must be > 0"));
  if (samples.size() % channels != 0) {
    return Err(invalid("interleaved sample buffer length must be divisible by channels"));
  }
  if (sample_rate == kRecognitionSampleRate) return std::vector<float>(samples.begin(), samples.end());
  if (samples.empty()) return std::vector<float>{};
  std::uint64_t frames = samples.size() / channels;
  std::uint64_t scaled;
  if (mul_overflows(frames, kRecognitionSampleRate, scaled)) return Err(invalid("resampled frame count overflow"));
  // Rounds up, so a partial last frame still counts: 1000 frames at 44100 Hz give 16000000 / 44100
  // = 362 with a remainder, hence 363.
  std::uint64_t expected_frames = scaled / sample_rate + (scaled % sample_rate != 0 ? 1 : 0);
  std::uint64_t expected_samples;
  if (mul_overflows(expected_frames, channels, expected_samples)) {
    return Err(invalid("resampled sample count overflow"));
  }
  auto resampler = make_resampler(sample_rate, channels);
  if (!resampler) return Err(invalid("failed to create resampler: " + resampler.error()));
  auto out = resampler->process_all(samples, static_cast<std::size_t>(frames));
  if (!out) return Err(invalid("failed to resample audio: " + out.error()));
  // A different length is treated as an error, neither padded nor trimmed, so callers can rely on
  // the computed count.
  if (out->size() != expected_samples) {
    return Err(invalid("resampler returned " + std::to_string(out->size()) + " samples, expected " +
                       std::to_string(expected_samples)));
  }
  return std::move(*out);
}

// At 16 kHz the resampler stays empty, which the push and finish steps take as the sign to mix
// only. Rejecting zero channels here is what makes the divisions in push_streaming_resampler
// valid.
AudioInputResult<StreamingResampler> create_streaming_resampler(std::uint32_t sample_rate, std::uint16_t channels) {
  if (sample_rate == 0) return Err(invalid("sample rate must be > 0"));
  if (channels == 0) return Err(invalid("channels must be > 0"));
  StreamingResampler state;
  state.sample_rate = sample_rate;
  state.channels = channels;
  if (sample_rate != kRecognitionSampleRate) {
    // One channel whatever the input has, because the push step mixes to mono before resampling.
    auto resampler = make_resampler(sample_rate, 1);
    if (!resampler) return Err(invalid("failed to create streaming resampler: " + resampler.error()));
    state.delay_remaining = resampler->output_delay();
    state.resampler.emplace(std::move(*resampler));
  }
  return state;
}

// Drops no start-up delay, so the output includes whatever the resampler puts out first.
AudioInputResult<std::vector<float>> resample_one_chunk(FftResampler& resampler, std::span<const float> input,
                                                        std::size_t frames, std::optional<std::size_t> partial_len) {
  (void)frames;
  std::vector<float> out;
  std::uint64_t no_delay = 0;
  VOXMERIN_TRY(append_resampled_chunk(resampler, input, partial_len, out, no_delay));
  return out;
}

// Returns whatever output is ready, which may be empty while samples gather in pending or while
// the start-up delay is being dropped.
AudioInputResult<std::vector<float>> push_streaming_resampler(StreamingResampler& state, std::span<const float> chunk) {
  if (chunk.size() % state.channels != 0) {
    return Err(invalid("interleaved sample buffer length must be divisible by channels"));
  }
  std::uint64_t input_frames;
  if (__builtin_add_overflow(state.input_frames, chunk.size() / state.channels, &input_frames)) {
    return Err(invalid("streaming input sample count overflow"));
  }
  // Counts all accepted frames, including those still waiting in pending, since the finish step
  // derives the final length from this number.
  state.input_frames = input_frames;
  std::vector<float> result;
  if (!state.resampler) {
    mix_to_mono_into(chunk, state.channels, result);
  } else {
    mix_to_mono_into(chunk, state.channels, state.pending);
    auto& resampler = *state.resampler;
    std::size_t need = resampler.input_frames_next();
    std::size_t consumed = 0;
    // Reserves for all the chunks expected now, so the appends needn't reallocate one by one.
    if (state.pending.size() >= need) result.reserve(state.pending.size() / need * resampler.output_frames_max());
    // If a chunk takes 1000 frames and 2500 are pending, two passes consume 2000 and 500 stay for
    // the next push. The size is asked for again after each pass, and pending is shifted once at
    // the end, not per chunk.
    while (state.pending.size() - consumed >= need) {
      auto appended = append_resampled_chunk(resampler, std::span<const float>(state.pending).subspan(consumed, need),
                                             std::nullopt, result, state.delay_remaining);
      if (!appended) {
        // Removes only the chunks that went through; the one that failed stays in pending.
        state.pending.erase(state.pending.begin(), state.pending.begin() + static_cast<std::ptrdiff_t>(consumed));
        return Err(std::move(appended).error());
      }
      // Set even if the delay swallowed the whole output: from here on the resampler holds audio,
      // so the finish step can't start afresh from pending.
      state.produced = true;
      consumed += need;
      need = resampler.input_frames_next();
    }
    state.pending.erase(state.pending.begin(), state.pending.begin() + static_cast<std::ptrdiff_t>(consumed));
  }
  std::uint64_t output_frames;
  if (__builtin_add_overflow(state.output_frames, result.size(), &output_frames)) {
    return Err(invalid("streaming output sample count overflow"));
  }
  state.output_frames = output_frames;
  return result;
}

AudioInputResult<std::vector<float>> finish_streaming_resampler(StreamingResampler&& consumed) {
  StreamingResampler state = std::move(consumed);
  std::uint64_t scaled;
  if (mul_overflows(state.input_frames, kRecognitionSampleRate, scaled)) {
    return Err(invalid("resampled frame count overflow"));
  }
  std::uint64_t expected = scaled / state.sample_rate + (scaled % state.sample_rate != 0 ? 1 : 0);
  // Without a resampler each push already returned all its samples, so nothing is left to hand
  // out.
  if (!state.resampler) return std::vector<float>{};
  // No chunk was ever filled, so pending holds the entire recording, already mono, and is
  // converted in one go.
  if (!state.produced) return resample_capture_to_16k(state.pending, state.sample_rate, 1);
  std::vector<float> result;
  auto& resampler = *state.resampler;
  if (!state.pending.empty()) {
    // The leftover is shorter than a chunk, so its real length is passed along.
    VOXMERIN_TRY(append_resampled_chunk(resampler, state.pending, state.pending.size(), result, state.delay_remaining));
  }
  // Pure silence: a partial chunk of no real frames.
  while (saturating_add(state.output_frames, result.size()) < expected) {
    VOXMERIN_TRY(append_resampled_chunk(resampler, {}, std::size_t{0}, result, state.delay_remaining));
  }
  // Trims what the last chunk gave beyond the target: with 16000 expected and 15800 already
  // returned, only 200 of 300 new samples are kept. If the pushes returned more than expected,
  // keep is 0 and the check below reports an error.
  std::uint64_t keep = expected > state.output_frames ? expected - state.output_frames : 0;
  if (result.size() > keep) result.resize(static_cast<std::size_t>(keep));
  if (saturating_add(state.output_frames, result.size()) != expected) {
    return Err(invalid("streaming resampler returned unexpected sample count"));
  }
  return result;
}

// Builds each value from shifted bytes, so the result doesn't depend on the host's byte order: 00
// 00 80 3F becomes 0x3F800000, which is 1.0. One to three trailing bytes are ignored, so 10 bytes
// give 2 samples.
std::vector<float> pcm_bytes_to_f32_samples(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = static_cast<std::uint32_t>(bytes[4 * i]) | static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
                         static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
                         static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
    std::memcpy(&out[i], &bits, sizeof bits);
  }
  return out;
}

}  // namespace voxmerin
