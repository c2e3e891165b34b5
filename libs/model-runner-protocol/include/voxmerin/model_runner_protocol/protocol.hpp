#pragma once

// The frame protocol between the desktop program and voxmerin-model-runner.
//
// Every frame is a one-byte tag followed by fixed-width little-endian fields.
// Requests (desktop -> runner, on the runner's stdin):
//   0x01 Transcribe    u64 sample count n, then n f32 samples (16 kHz mono)
//   0x02 Shutdown      no payload
//   0x03 DetectSpeech  u64 total_samples, u32 path length p, p bytes of UTF-8 path
// Responses (runner -> desktop, on the runner's stdout):
//   0x10 Ready         no payload
//   0x11 Transcription u32 length t, t bytes of UTF-8 text
//   0x12 Error         u32 length t, t bytes of UTF-8 message
//   0x13 SpeechRanges  u32 count c, c pairs of u64 (start_sample, end_sample)
//
// The runner half is read_runner_request / write_runner_response; the desktop
// half is the encoders and read_runner_response. Both run the same checks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "voxmerin/common/result.hpp"
#include "voxmerin/model_runner_protocol/io.hpp"

namespace voxmerin {

// One hour at 16,000 Hz.
inline constexpr std::uint64_t kMaxRunnerRequestSamples = 57'600'000;
// Text of Transcription and Error responses, and the DetectSpeech path.
inline constexpr std::uint64_t kMaxRunnerFrameText = 4'194'304;
// Range count of a SpeechRanges response (fewer than 262,144).
inline constexpr std::uint64_t kMaxSpeechRanges = 262'143;

inline constexpr std::uint8_t kTranscribeRequestTag = 0x01;
inline constexpr std::uint8_t kShutdownRequestTag = 0x02;
inline constexpr std::uint8_t kDetectSpeechRequestTag = 0x03;
inline constexpr std::uint8_t kReadyResponseTag = 0x10;
inline constexpr std::uint8_t kTranscriptionResponseTag = 0x11;
inline constexpr std::uint8_t kErrorResponseTag = 0x12;
inline constexpr std::uint8_t kSpeechRangesResponseTag = 0x13;

// The whole Shutdown request frame.
inline constexpr std::uint8_t kRunnerShutdownFrame = kShutdownRequestTag;

// Half-open sample interval [start_sample, end_sample) at 16 kHz.
struct SampleRange {
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;

  bool operator==(const SampleRange&) const = default;
};

struct RunnerRequest {
  struct Transcribe {
    std::vector<float> samples;
    bool operator==(const Transcribe&) const = default;
  };
  struct DetectSpeech {
    std::string pcm_path;
    std::uint64_t total_samples = 0;
    bool operator==(const DetectSpeech&) const = default;
  };
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
  };

  std::variant<Transcribe, DetectSpeech, Shutdown> value;

  bool operator==(const RunnerRequest&) const = default;
};

struct RunnerResponse {
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Transcription {
    std::string text;
    bool operator==(const Transcription&) const = default;
  };
  struct SpeechRanges {
    std::vector<SampleRange> ranges;
    bool operator==(const SpeechRanges&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };

  std::variant<Ready, Transcription, SpeechRanges, Error> value;

  bool operator==(const RunnerResponse&) const = default;
};

// --- shared checks ---------------------------------------------------------

// invalid_data "runner request sample count exceeds limit: {n}" above the limit.
Result<void, IoError> check_request_sample_count(std::uint64_t n);
// len as u32, or invalid_data "runner response exceeds size limit" above 4 MiB
// (also used for the DetectSpeech path).
Result<std::uint32_t, IoError> runner_frame_length_u32(std::uint64_t len);
// count as u32, or invalid_data "speech ranges response exceeds size limit"
// from 262,144 on.
Result<std::uint32_t, IoError> speech_range_count_u32(std::uint64_t count);
// Every range non-empty, none starting before the end of the one before.
Result<void, IoError> runner_validate_speech_ranges(std::span<const SampleRange> ranges);
// The decoder's message for bytes that are not UTF-8, or nothing when they are:
// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error_message(std::string_view bytes);

// --- runner half -----------------------------------------------------------

// The next request, or nothing at the end of input.
Result<std::optional<RunnerRequest>, IoError> read_runner_request(ByteReader& in);

// Reads requests one after another into one sample buffer kept from request
// to request: a Transcribe's payload is read straight into it (its bytes are
// the f32 values), and once it has held a request of a size, requests up to
// that size allocate nothing and touch no fresh memory. Same frames, checks
// and errors as read_runner_request.
class RunnerRequestReader {
 public:
  explicit RunnerRequestReader(ByteReader& in) : in_(in) {}

  // The next request, or null at the end of input. The request (a
  // Transcribe's samples included) stays valid until the next call.
  Result<const RunnerRequest*, IoError> next();

 private:
  ByteReader& in_;
  RunnerRequest request_;
  std::vector<float> samples_;  // the buffer while request_ holds no Transcribe
};

// Checks, writes the frame and flushes; a failed check writes nothing.
Result<void, IoError> write_runner_response(ByteWriter& out, const RunnerResponse& response);

// --- desktop half ----------------------------------------------------------

// The complete frame, 9 + 4 * n bytes.
Result<std::vector<std::uint8_t>, IoError> encode_transcribe_request(std::span<const float> samples);
// The first 9 bytes of a Transcribe frame of `sample_count` samples (tag and
// count), after the count check; the samples' bytes follow.
Result<std::array<std::uint8_t, 9>, IoError> transcribe_request_header(std::uint64_t sample_count);
// The samples as the bytes of a Transcribe payload (the same memory).
std::span<const std::uint8_t> transcribe_payload_bytes(std::span<const float> samples);
// Writes a whole Transcribe frame to a descriptor with writev: the header,
// then the samples straight from `samples` (see write_all_fd). A failed
// count check writes nothing.
Result<void, IoError> write_transcribe_request(int fd, std::span<const float> samples);
// The complete frame, 13 + p bytes.
Result<std::vector<std::uint8_t>, IoError> encode_detect_speech_request(std::string_view pcm_path,
                                                                        std::uint64_t total_samples);
// The next response, or nothing at the end of the stream.
Result<std::optional<RunnerResponse>, IoError> read_runner_response(ByteReader& in);

// Debug text for diagnostics: Ready, Transcription("..."), Error("..."),
// SpeechRanges([SampleRange { start_sample: 0, end_sample: 8000 }]).
std::string runner_response_debug_text(const RunnerResponse& response);

}  // namespace voxmerin
