/*
 * Wraps the sherpa-onnx C interface for offline recognition and voice activity detection. The
 * create functions check the model files, fill a config and hand back owning pointers; the other
 * two functions borrow those pointers to turn samples into text or a PCM file into speech ranges.
 * Each recognition gets a fresh stream, while the detector keeps state between calls and is
 * therefore reset around each file. Audio must already be at 16 kHz, as nothing here resamples it.
 */
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "runner.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/common/utf.hpp"
#include "sherpa_onnx_api.hpp"

// PCM files hold little-endian f32 samples, read straight into float buffers.
static_assert(std::endian::native == std::endian::little);

namespace voxmerin {

namespace {

constexpr std::int32_t kSampleRate = 16000;
// Serves both as the window size in the detector config and as the number of samples fed per call,
// so the two stay equal. At 16 kHz, 512 samples last 32 ms.
constexpr std::size_t kVadWindow = 512;
// Bounds memory for long files: 2048 windows of 512 floats make a buffer of 4 MiB, about 65
// seconds of audio.
constexpr std::size_t kVadWindowsPerChunk = 2048;

bool is_existing_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Owns one stream, so that it is destroyed on early returns and when decoding throws. Copying is
// deleted because two owners would destroy it twice. Creation may give null, which the user of the
// class has to check.
class OfflineStream {
 public:
  explicit OfflineStream(const SherpaOnnxOfflineRecognizer* recognizer)
      : stream_(SherpaOnnxCreateOfflineStream(recognizer)) {}
  ~OfflineStream() {
    if (stream_ != nullptr) SherpaOnnxDestroyOfflineStream(stream_);
  }
  OfflineStream(const OfflineStream&) = delete;
  OfflineStream& operator=(const OfflineStream&) = delete;
  const SherpaOnnxOfflineStream* get() const { return stream_; }

 private:
  const SherpaOnnxOfflineStream* stream_;
};

// Turns the detector's finished segments into ranges clipped to [0, total).
void drain_segments(const SherpaOnnxVoiceActivityDetector* vad, std::uint64_t total, std::vector<SampleRange>& ranges) {
  const auto clip = [total](std::int64_t position) -> std::uint64_t {
    // Must come before the cast: a negative position turned unsigned would be huge and get clipped
    // to total instead of 0.
    if (position < 0) return 0;
    return std::min(static_cast<std::uint64_t>(position), total);
  };
  while (SherpaOnnxVoiceActivityDetectorEmpty(vad) == 0) {
    const SherpaOnnxSpeechSegment* segment = SherpaOnnxVoiceActivityDetectorFront(vad);
    // The fields are copied out before the segment is destroyed, and held in 64 bits so that the
    // sum of start and length cannot overflow.
    const std::int64_t s = segment->start;
    const std::int64_t n = segment->n;
    // Front hands out a segment the caller has to free, and leaves the entry in the queue. Pop
    // removes that entry; without it the loop would see the same segment forever.
    SherpaOnnxDestroySpeechSegment(segment);
    SherpaOnnxVoiceActivityDetectorPop(vad);
    std::uint64_t start = clip(s);
    const std::uint64_t end = clip(s + std::max<std::int64_t>(n, 0));
    // Keeps the ranges sorted and free of overlap. If the last range ends at 16000 and a segment
    // covers 15500 to 19500, the new range is 16000 to 19500. A segment that lies wholly inside
    // the last range ends up empty and is dropped.
    if (!ranges.empty()) start = std::max(start, ranges.back().end_sample);
    if (start < end) ranges.push_back(SampleRange{start, end});
  }
}

}  // namespace

void RecognizerDeleter::operator()(const SherpaOnnxOfflineRecognizer* recognizer) const {
  SherpaOnnxDestroyOfflineRecognizer(recognizer);
}

void VadDeleter::operator()(const SherpaOnnxVoiceActivityDetector* vad) const {
  SherpaOnnxDestroyVoiceActivityDetector(vad);
}

Result<std::filesystem::path, RunnerError> require_model_file(const std::filesystem::path& model_dir,
                                                              std::string_view name) {
  std::filesystem::path path = model_dir / name;
  if (!is_existing_file(path)) {
    return Err(fmt::format("model file is missing: {}", repair_utf8(path.native())));
  }
  return path;
}

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Can fail where the kernel's CPU mask is larger than cpu_set_t; the fallback then counts the
  // machine's threads. That count may be 0 when unknown, hence the minimum of one.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

int recognizer_thread_count(unsigned cores) { return static_cast<int>(std::clamp(cores / 2, 1u, 4u)); }

Result<OfflineRecognizer, RunnerError> create_offline_recognizer(const std::filesystem::path& model_dir) {
  std::vector<std::filesystem::path> paths;
  // The order of the names fixes the indices 0 to 3 used for the config below.
  for (std::string_view name : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"}) {
    auto path = require_model_file(model_dir, name);
    VOXMERIN_TRY(path);
    paths.push_back(std::move(*path));
  }
  // Holds the strings whose c_str pointers go into the config, so it must stay alive and unchanged
  // until the recognizer has been created.
  std::vector<std::string> utf8;
  for (const auto& path : paths) {
    auto text = runner_path_to_utf8(path);
    VOXMERIN_TRY(text);
    utf8.push_back(std::move(*text));
  }

  SherpaOnnxOfflineRecognizerConfig config;
  // The config is a plain C struct, so fields not set below would otherwise hold garbage,
  // including pointers the library would follow.
  std::memset(&config, 0, sizeof config);
  config.feat_config.sample_rate = kSampleRate;
  config.feat_config.feature_dim = 64;
  config.model_config.transducer.encoder = utf8[0].c_str();
  config.model_config.transducer.decoder = utf8[1].c_str();
  config.model_config.transducer.joiner = utf8[2].c_str();
  config.model_config.tokens = utf8[3].c_str();
  config.model_config.num_threads = recognizer_thread_count(available_cores());
  config.model_config.provider = "cpu";

  const SherpaOnnxOfflineRecognizer* recognizer = nullptr;
  try {
    recognizer = SherpaOnnxCreateOfflineRecognizer(&config);
  } catch (...) {
    // A model the runtime cannot load throws through the C interface.
    recognizer = nullptr;
  }
  if (recognizer == nullptr) return Err(std::string("failed to create recognizer"));
  return OfflineRecognizer(recognizer);
}

// Needed for serving only; the one-shot command does not create a detector, so it runs without
// this model file.
Result<SileroVad, RunnerError> create_silero_vad(const std::filesystem::path& model_dir) {
  const std::filesystem::path path = model_dir / "silero_vad.onnx";
  if (!is_existing_file(path)) {
    return Err(fmt::format("VAD model file is missing: {}", repair_utf8(path.native())));
  }
  auto utf8 = runner_path_to_utf8(path);
  VOXMERIN_TRY(utf8);

  SherpaOnnxVadModelConfig config;
  std::memset(&config, 0, sizeof config);
  config.silero_vad.model = utf8->c_str();
  config.silero_vad.threshold = 0.3f;
  // Durations are in seconds. At 16 kHz a pause of 0.35 s is 5600 samples and the shortest speech
  // of 0.25 s is 4000 samples.
  config.silero_vad.min_silence_duration = 0.35f;
  config.silero_vad.min_speech_duration = 0.25f;
  config.silero_vad.window_size = static_cast<std::int32_t>(kVadWindow);
  config.silero_vad.max_speech_duration = 30.0f;
  config.sample_rate = kSampleRate;
  config.num_threads = 1;
  config.provider = "cpu";
  config.debug = 0;

  const SherpaOnnxVoiceActivityDetector* vad = nullptr;
  try {
    // The second argument is the length of the detector's audio buffer in seconds.
    vad = SherpaOnnxCreateVoiceActivityDetector(&config, 60.0f);
  } catch (...) {
    vad = nullptr;
  }
  if (vad == nullptr) return Err(std::string("failed to create Silero VAD"));
  return SileroVad(vad);
}

Result<std::string, RunnerError> recognize_samples(const SherpaOnnxOfflineRecognizer* recognizer,
                                                   std::span<const float> samples) {
  const RunnerError failed = "failed to get recognition result";
  // Input too short for one feature frame makes the decoder throw; it holds
  // no speech, so its text is empty.
  if (samples.size() < kMinSamplesForFeatureFrame) return std::string();
  std::optional<std::string> json;
  try {
    OfflineStream stream(recognizer);
    if (stream.get() == nullptr) return Err(failed);
    SherpaOnnxAcceptWaveformOffline(stream.get(), kSampleRate, samples.data(),
                                    static_cast<std::int32_t>(samples.size()));
    SherpaOnnxDecodeOfflineStream(recognizer, stream.get());
    const char* result = SherpaOnnxGetOfflineStreamResultAsJson(stream.get());
    if (result == nullptr) return Err(failed);
    // Copied into our own string before the library's buffer is freed. The repair makes the text
    // valid UTF-8 before it is parsed and passed on.
    json = repair_utf8(result);
    SherpaOnnxDestroyOfflineStreamResultJson(result);
  } catch (...) {
    return Err(failed);
  }
  auto text = result_json_text(*json);
  // A result without a text member is a failure, whereas an empty text is a success with nothing
  // recognized.
  if (!text) return Err(failed);
  return std::string(trim_unicode_white_space(*text));
}

Result<std::vector<SampleRange>, RunnerError> detect_speech_ranges(const SherpaOnnxVoiceActivityDetector* vad,
                                                                   const std::string& pcm_path,
                                                                   std::uint64_t total_samples) {
  UniqueFd file(::open(pcm_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return Err(
        fmt::format("failed to open VAD PCM file {}: {}", repair_utf8(pcm_path), IoError::from_errno(errno).display()));
  }
  // The detector is shared by all requests, so anything left from an earlier file would shift or
  // add ranges in this one.
  SherpaOnnxVoiceActivityDetectorReset(vad);
  std::vector<SampleRange> ranges;

  // Wrapped in a lambda so that its early returns all pass through the cleanup below before the
  // error is handed on.
  auto run = [&]() -> Result<void, RunnerError> {
    FdReader reader(file.get());
    // Only whole windows are fed. With 1300 samples this gives 2 windows, and the last 276 samples
    // are not read.
    std::uint64_t windows_left = total_samples / kVadWindow;
    std::vector<float> chunk(std::min<std::uint64_t>(windows_left, kVadWindowsPerChunk) * kVadWindow);
    while (windows_left > 0) {
      const std::size_t windows = std::min<std::uint64_t>(windows_left, kVadWindowsPerChunk);
      auto read = read_exact(
          reader, std::span(reinterpret_cast<std::uint8_t*>(chunk.data()), windows * kVadWindow * sizeof(float)));
      if (!read) {
        // A file shorter than promised gets its own message; data beyond the windows counted above
        // is not noticed.
        if (read.error().kind == IoErrorKind::UnexpectedEof) {
          return Err(fmt::format("VAD PCM file ended before total_samples: {}", read.error().display()));
        }
        return Err(fmt::format("failed to read VAD PCM file: {}", read.error().display()));
      }
      for (std::size_t w = 0; w < windows; ++w) {
        SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, chunk.data() + w * kVadWindow,
                                                      static_cast<std::int32_t>(kVadWindow));
      }
      // Draining after each chunk keeps finished segments from piling up in the detector during a
      // long file.
      drain_segments(vad, total_samples, ranges);
      windows_left -= windows;
    }
    // Speech that runs up to the end of the audio is still an open segment. The flush closes it,
    // and the second drain collects it.
    SherpaOnnxVoiceActivityDetectorFlush(vad);
    drain_segments(vad, total_samples, ranges);
    return Ok{};
  };
  auto outcome = run();
  // Clear drops segments still queued, for example after a read error midway, and Reset returns
  // the model state to its start.
  SherpaOnnxVoiceActivityDetectorClear(vad);
  SherpaOnnxVoiceActivityDetectorReset(vad);
  VOXMERIN_TRY(outcome);
  return ranges;
}

}  // namespace voxmerin
