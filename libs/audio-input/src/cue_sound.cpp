/*
 * Synthesizes a short two-tone cue and plays it on the default output device, blocking the caller
 * meanwhile. The tones overlap, rising in pitch for the start cue and falling otherwise. The
 * stream's data callback advances a shared voice and writes each mono sample to all channels in
 * the device's own format. The callbacks report completion or failure through shared state, which
 * the player waits on before it closes the stream and returns the first stream error, if there was
 * one.
 */
#include "voxmerin/audio_input/cue_sound.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <thread>

namespace voxmerin {
namespace {

using platform::AudioSampleFormat;

// The nearest integer, halves away from zero; negative results count as 0.
std::uint64_t nearest(double x) {
  double r = std::round(x);
  return r <= 0.0 ? 0 : static_cast<std::uint64_t>(r);
}

// Gives silence outside the tone's own span, so both tones can be summed over one common index.
float tone_sample(const CueTone& tone, std::uint64_t t, float rate) {
  if (t < tone.start) return 0.0f;
  std::uint64_t k = t - tone.start;
  if (k >= tone.length) return 0.0f;
  float envelope;
  if (k < tone.attack) {
    float r = std::min(1.0f, static_cast<float>(k) / static_cast<float>(tone.attack));
    // Rises exponentially from 0.0001 to 0.0001 * 1600 = 0.16 and passes 0.004 halfway. The decay
    // below starts at the same 0.16 and falls back towards 0.0001, so the level doesn't jump where
    // they meet.
    envelope = 0.0001f * std::pow(1600.0f, r);
  } else {
    // At least 1, so a tone that is all attack can't cause a division by zero.
    float d = static_cast<float>(std::max<std::uint64_t>(tone.length - tone.attack, 1));
    float r = std::min(1.0f, static_cast<float>(k - tone.attack) / d);
    envelope = 0.16f * std::pow(0.000625f, r);
  }
  // The phase counts from the tone's own start, so each tone begins at a zero crossing.
  return std::sin(tone.frequency * 6.2831855f * (static_cast<float>(k) / rate)) * envelope;
}

template <class T>
T saturate(double v) {
  // Drops the fraction, then limits the value before the cast, because converting an out-of-range
  // double to an integer is undefined. With I16, full scale 1.0 becomes 32768 and is held at
  // 32767.
  v = std::trunc(v);
  if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

template <class T>
void put(void* data, std::size_t index, T value) {
  std::memcpy(static_cast<unsigned char*>(data) + index * sizeof(T), &value, sizeof(T));
}

}  // namespace

// Scales by half the format's range. Unsigned formats take the signed result and shift it up by
// that half, so silence in U8 is 128. The 24-bit formats are written as 32-bit integers.
void write_cue_sample(platform::AudioOutputBuffer& b, std::size_t i, float x) {
  double v = x;
  switch (b.format) {
    case AudioSampleFormat::I8: put(b.data, i, saturate<std::int8_t>(v * 128.0)); break;
    case AudioSampleFormat::I16: put(b.data, i, saturate<std::int16_t>(v * 32768.0)); break;
    case AudioSampleFormat::I24: put(b.data, i, saturate<std::int32_t>(v * 8388608.0)); break;
    case AudioSampleFormat::I32: put(b.data, i, saturate<std::int32_t>(v * 2147483648.0)); break;
    case AudioSampleFormat::I64: put(b.data, i, saturate<std::int64_t>(v * 9223372036854775808.0)); break;
    case AudioSampleFormat::U8:
      put(b.data, i, static_cast<std::uint8_t>(saturate<std::int8_t>(v * 128.0) + 128));
      break;
    case AudioSampleFormat::U16:
      put(b.data, i, static_cast<std::uint16_t>(saturate<std::int16_t>(v * 32768.0) + 32768));
      break;
    case AudioSampleFormat::U24:
      put(b.data, i, static_cast<std::uint32_t>(saturate<std::int32_t>(v * 8388608.0) + 8388608));
      break;
    case AudioSampleFormat::U32:
      // Cast to unsigned before adding, since the signed sum could overflow; the lowest value,
      // -2147483648, wraps to exactly 0.
      put(b.data, i, static_cast<std::uint32_t>(saturate<std::int32_t>(v * 2147483648.0)) + 2147483648u);
      break;
    case AudioSampleFormat::U64:
      put(b.data, i,
          static_cast<std::uint64_t>(saturate<std::int64_t>(v * 9223372036854775808.0)) + 9223372036854775808ull);
      break;
    case AudioSampleFormat::F32: put(b.data, i, x); break;
    case AudioSampleFormat::F64: put(b.data, i, v); break;
    default: break;
  }
}

namespace {

// write_cue_sample has no case for the DSD formats and would leave their buffers unwritten, so the
// player refuses them up front.
bool writable(AudioSampleFormat format) {
  return format != AudioSampleFormat::DsdU8 && format != AudioSampleFormat::DsdU16 &&
         format != AudioSampleFormat::DsdU32;
}

}  // namespace

// At 48000 Hz each tone lasts 7200 samples with an attack of 480, and the second starts at 4800,
// so the cue ends at 12000, or 0.25 s.
CueVoice make_cue_voice(CueSound cue, std::uint32_t sample_rate, std::uint16_t channels) {
  double r = sample_rate;
  std::uint64_t length = nearest(0.15 * r);
  std::uint64_t attack = std::max<std::uint64_t>(std::min(length, nearest(0.01 * r)), 1);
  float f1 = cue == CueSound::Start ? 220.0f : 440.0f;
  float f2 = cue == CueSound::Start ? 440.0f : 220.0f;
  CueVoice v;
  v.first = {0, length, attack, f1};
  v.second = {nearest(0.1 * r), length, attack, f2};
  // Never 0, because write_cue_frames steps by this width and would otherwise loop forever.
  v.frame_width = std::max<std::uint64_t>(channels, 1);
  v.sample_rate = static_cast<float>(sample_rate);
  return v;
}

float next_cue_sound_sample(CueVoice& v) {
  float x = tone_sample(v.first, v.sample_index, v.sample_rate) + tone_sample(v.second, v.sample_index, v.sample_rate);
  // Stops at the maximum; wrapping to 0 would start the cue again.
  if (v.sample_index != UINT64_MAX) ++v.sample_index;
  return std::clamp(x, -1.0f, 1.0f);
}

// Each frame takes one voice sample. If the buffer ends inside a frame, only the part that fits is
// written: 5 samples in stereo make two full frames and one half.
void write_cue_frames(CueVoice& voice, platform::AudioOutputBuffer& buffer) {
  for (std::size_t start = 0; start < buffer.samples; start += voice.frame_width) {
    float x = next_cue_sound_sample(voice);
    std::size_t end = std::min<std::size_t>(buffer.samples, start + voice.frame_width);
    for (std::size_t i = start; i < end; ++i) write_cue_sample(buffer, i, x);
  }
}

void store_first_playback_stream_error(PlaybackErrorSlot& slot, std::string text) {
  std::lock_guard lock(slot.mutex);
  // Later failures are ignored, so the player reports the one that came first.
  if (!slot.text) slot.text = std::move(text);
}

void on_playback_stream_error(PlaybackErrorSlot& slot, const platform::AudioFailure& failure) {
  store_first_playback_stream_error(slot, failure.message);
}

namespace {

// Whether the data callback has handed the whole cue to the device, or the
// stream failed (then nothing more will be asked for); the player waits on it
// before it closes the stream.
struct CueRenderProgress {
  std::mutex mutex;
  std::condition_variable done;
  bool rendered = false;
  bool failed = false;

  void mark(bool CueRenderProgress::*what) {
    // The flag changes under the mutex, so the waiter can't check it, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(mutex);
    this->*what = true;
    done.notify_all();
  }
};

}  // namespace

OutputDeviceCueSoundPlayer::OutputDeviceCueSoundPlayer(std::shared_ptr<platform::AudioHost> host,
                                                       std::chrono::milliseconds play_time,
                                                       std::chrono::milliseconds render_limit)
    : host_(std::move(host)), play_time_(play_time), render_limit_(render_limit) {}

Result<void, std::string> OutputDeviceCueSoundPlayer::play_cue_sound(CueSound cue) {
  auto device = host_->default_output_device();
  if (!device) return Err(std::string("default output device is unavailable"));
  auto config = device->default_output_config();
  if (!config) return Err("failed to get default output config: " + config.error().message);
  auto slot = std::make_shared<PlaybackErrorSlot>();
  auto voice = std::make_shared<CueVoice>(make_cue_voice(cue, config->sample_rate, config->channels));
  if (!writable(config->sample_format)) {
    return Err("unsupported output sample format: " +
               std::string(platform::audio_sample_format_name(config->sample_format)));
  }
  auto progress = std::make_shared<CueRenderProgress>();
  // The second tone starts later and is equally long, so its end is the end of the cue.
  const std::uint64_t cue_end = voice->second.start + voice->second.length;
  auto stream = device->build_output_stream(
      *config,
      [voice, progress, cue_end](platform::AudioOutputBuffer& buffer) {
        const bool was_rendered = voice->sample_index >= cue_end;
        write_cue_frames(*voice, buffer);
        // Marks only on the buffer that crosses the end: with cue_end at 12000, going from 11776
        // to 12288 does. Later silent buffers don't touch the mutex.
        if (!was_rendered && voice->sample_index >= cue_end) progress->mark(&CueRenderProgress::rendered);
      },
      [slot, progress](const platform::AudioFailure& failure) {
        on_playback_stream_error(*slot, failure);
        progress->mark(&CueRenderProgress::failed);
      });
  if (!stream) return Err("failed to build output stream: " + stream.error().message);
  if (auto played = (*stream)->play(); !played) return Err("failed to start output stream: " + played.error().message);
  const auto started = std::chrono::steady_clock::now();
  // The stream stays open at least this long, even if the cue was rendered or failed sooner.
  std::this_thread::sleep_for(play_time_);
  {
    std::unique_lock lock(progress->mutex);
    // The limit runs from the start of playback, not from the end of the sleep. Reaching it isn't
    // an error by itself; only a stored stream failure is.
    progress->done.wait_until(lock, started + render_limit_, [&] { return progress->rendered || progress->failed; });
  }
  // Closed before the slot is read, so a failure reported up to that point is still returned.
  stream->reset();
  std::lock_guard lock(slot->mutex);
  if (slot->text) return Err("audio output stream failed: " + *slot->text);
  return Ok();
}

}  // namespace voxmerin
