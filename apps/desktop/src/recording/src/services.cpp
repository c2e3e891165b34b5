// Small services of the recording runtime: clock stamps, the temporary
// folder of a file transcription and the conversion of a finished in-memory
// recording to mono 16 kHz.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "voxmerin/audio_input/convert.hpp"
#include "voxmerin/recording/recording_runtime.hpp"

namespace voxmerin::recording {

// Turns a time point into two local-time strings and a Unix millisecond count, renders optional
// counts as text, and brings captured samples to one channel at 16 kHz. The functions share no
// state: each works from its arguments, except that the capture variant reads the system clock
// first. Audio conversion stops at the first step that fails and returns its error as text.
core::RecordingClockStamp recording_clock_stamp(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char display[96];
  char file[96];
  std::snprintf(display, sizeof display, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // Hyphens replace the colons of the display form, so 14:05:09 becomes 14-05-09.
  std::snprintf(file, sizeof file, "%04d-%02d-%02d %02d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // A time before 1970 gives a negative count; it becomes 0, since the unsigned cast would wrap it
  // to a huge number.
  return {display, file, ms < 0 ? 0 : static_cast<std::uint64_t>(ms)};
}

core::RecordingClockStamp capture_recording_clock() { return recording_clock_stamp(std::chrono::system_clock::now()); }

std::string format_optional_count(std::optional<std::uint64_t> value) {
  return value ? std::to_string(*value) : std::string("none");
}

Result<std::vector<float>, std::string> convert_recorded_audio_to_16k_mono(InMemoryAudio audio) {
  std::vector<float> samples = std::move(audio.samples);
  // Stereo is folded before resampling because the resampler below is told there is one channel.
  // Any count other than 1 or 2, zero included, is an error.
  if (audio.channels == 2) {
    auto mono = stereo_to_mono(samples);
    if (!mono) return Err("failed to convert recorded audio to mono: " + format_audio_input_error(mono.error()));
    samples = std::move(*mono);
  } else if (audio.channels != 1) {
    return Err("unsupported recorded channel count: " + std::to_string(audio.channels));
  }
  auto resampled = resample_capture_to_16k(samples, audio.sample_rate, 1);
  if (!resampled) return Err("failed to resample recorded audio: " + format_audio_input_error(resampled.error()));
  return std::move(*resampled);
}

}  // namespace voxmerin::recording
