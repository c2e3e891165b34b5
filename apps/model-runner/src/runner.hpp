#pragma once

// voxmerin-model-runner: command line, recognition engines, the serve loop and
// the one-shot transcribe command.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "voxmerin/common/result.hpp"
#include "voxmerin/model_runner_protocol/io.hpp"
#include "voxmerin/model_runner_protocol/protocol.hpp"

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxVoiceActivityDetector;

namespace voxmerin {

using RunnerError = std::string;

// --- command line ------------------------------------------------------------

extern const std::string_view kRunnerUsage;

struct RunnerCliCommand {
  struct WavInput {
    std::filesystem::path path;
    bool operator==(const WavInput&) const = default;
  };
  struct RawStdinInput {
    std::int32_t sample_rate = 0;
    bool operator==(const RawStdinInput&) const = default;
  };
  struct Serve {
    std::filesystem::path model_dir;
    bool operator==(const Serve&) const = default;
  };
  struct Transcribe {
    std::variant<WavInput, RawStdinInput> input;
    std::filesystem::path model_dir;
    bool operator==(const Transcribe&) const = default;
  };

  std::variant<Serve, Transcribe> value;
  bool operator==(const RunnerCliCommand&) const = default;
};

Result<RunnerCliCommand, RunnerError> parse_runner_cli_args(const std::vector<std::string>& args);
Result<std::string, RunnerError> take_runner_option_value(const std::vector<std::string>& args,
                                                          std::size_t option_index);
Result<void, RunnerError> validate_runner_cli_paths(const RunnerCliCommand& command);
Result<std::string, RunnerError> runner_path_to_utf8(const std::filesystem::path& path);

// --- text --------------------------------------------------------------------

// {"text":"..."} and a line feed.
Result<std::string, RunnerError> transcription_json_line(std::string_view text);
// The `text` member of the speech library's result JSON; nothing when the
// text is not JSON or has no text member.
std::optional<std::string> result_json_text(std::string_view json);

// --- engines -----------------------------------------------------------------

struct RecognizerDeleter {
  void operator()(const SherpaOnnxOfflineRecognizer* recognizer) const;
};
struct VadDeleter {
  void operator()(const SherpaOnnxVoiceActivityDetector* vad) const;
};
using OfflineRecognizer = std::unique_ptr<const SherpaOnnxOfflineRecognizer, RecognizerDeleter>;
using SileroVad = std::unique_ptr<const SherpaOnnxVoiceActivityDetector, VadDeleter>;

// Fewer samples than this give no feature frame; they are not decoded.
inline constexpr std::size_t kMinSamplesForFeatureFrame = 80;

// The cores this process may run on (its CPU affinity).
unsigned available_cores();
// Recognizer threads for that many cores: half of them, at least one, at
// most four. The speech runtime gives each of the encoder, decoder and
// joiner a spinning pool of n - 1 threads; with more threads than cores they
// spin against each other and loading and decoding get slower, not faster
// (2 cores: 1 thread; 8 cores: 4).
int recognizer_thread_count(unsigned cores);

Result<std::filesystem::path, RunnerError> require_model_file(const std::filesystem::path& model_dir,
                                                              std::string_view name);
Result<OfflineRecognizer, RunnerError> create_offline_recognizer(const std::filesystem::path& model_dir);
Result<SileroVad, RunnerError> create_silero_vad(const std::filesystem::path& model_dir);
Result<std::string, RunnerError> recognize_samples(const SherpaOnnxOfflineRecognizer* recognizer,
                                                   std::span<const float> samples);
Result<std::vector<SampleRange>, RunnerError> detect_speech_ranges(const SherpaOnnxVoiceActivityDetector* vad,
                                                                   const std::string& pcm_path,
                                                                   std::uint64_t total_samples);

// --- audio input -------------------------------------------------------------

Result<std::vector<float>, RunnerError> resample_runner_audio_to_16k(std::int32_t sample_rate,
                                                                     std::span<const float> samples);
Result<std::vector<float>, RunnerError> read_wav_input(const std::filesystem::path& path);
Result<std::vector<float>, RunnerError> read_raw_f32le_stdin(int stdin_fd, std::int32_t sample_rate);

// --- commands ----------------------------------------------------------------

Result<void, RunnerError> serve_runner_requests(ByteReader& in, ByteWriter& out,
                                                const SherpaOnnxOfflineRecognizer* recognizer,
                                                const SherpaOnnxVoiceActivityDetector* vad);
Result<std::string, RunnerError> run_transcribe_command(const RunnerCliCommand::Transcribe& command, int stdin_fd);

// The whole program: arguments after the program name, the standard streams.
int runner_main(const std::vector<std::string>& args, int stdin_fd, int stdout_fd, int stderr_fd);

}  // namespace voxmerin
