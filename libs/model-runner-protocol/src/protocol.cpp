/*
 * Turns requests and responses into tagged binary frames and back, with the same limit checks on
 * both sides. A reader takes the tag first, then the fixed-width fields, and checks each length or
 * count before allocating for it; an end of input before the tag is a normal end, but inside a
 * frame it is an error. Writers check before the first byte goes out, so a refused message leaves
 * the stream at a frame boundary. Samples travel as their raw memory, which ties the code to
 * little-endian hosts with 4-byte IEEE floats. After a decoding error the rest of the frame may
 * still be unread, so the stream cannot be assumed to stand at a new tag.
 */
#include "voxmerin/model_runner_protocol/protocol.hpp"
#include "voxmerin/common/result.hpp"

#include "voxmerin/common/debug_text.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace voxmerin {

static_assert(std::endian::native == std::endian::little,
              "frames carry little-endian fields and are copied as they are");
// Payload bytes are read straight into float memory and sent straight from it, so the in-memory
// format has to be the wire format.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

namespace {

IoError invalid_data(std::string message) { return IoError{IoErrorKind::InvalidData, std::move(message)}; }

// The type of the argument sets the field's width on the wire: a u64 adds 8 bytes, a u32 adds 4.
// Changing a caller's variable type changes the frame.
template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

template <class T>
Result<void, IoError> write_value(ByteWriter& out, T value) {
  return out.write_all(std::span(reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)));
}

// T must be given explicitly and match the field's width. An input that ends inside the value
// gives UnexpectedEof from read_exact.
template <class T>
Result<T, IoError> read_value(ByteReader& in) {
  T value{};
  auto r = read_exact(in, std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof(T)));
  VOXMERIN_TRY(r);
  return value;
}

// Reads the tag byte with one read call: nothing at the end of input.
Result<std::optional<std::uint8_t>, IoError> read_tag(ByteReader& in) {
  std::uint8_t tag = 0;
  auto n = in.read(std::span(&tag, 1));
  VOXMERIN_TRY(n);
  // Zero bytes here means the input ended between frames, which callers report as an empty
  // optional or null instead of an error.
  if (*n == 0) return std::optional<std::uint8_t>{};
  return std::optional<std::uint8_t>{tag};
}

// A u32 length, its limit check, then that many bytes checked as UTF-8.
Result<std::string, IoError> read_text(ByteReader& in) {
  auto len = read_value<std::uint32_t>(in);
  VOXMERIN_TRY(len);
  // Checked before the string is allocated, so a corrupt length such as 4,294,967,295 fails here
  // instead of requesting that much memory.
  auto checked = runner_frame_length_u32(*len);
  VOXMERIN_TRY(checked);
  std::string text(*checked, '\0');
  auto r = read_exact(in, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  VOXMERIN_TRY(r);
  // The text has been consumed in full by now, so after this error the input stands just past the
  // text.
  if (auto bad = utf8_error_message(text)) return Err(invalid_data(std::move(*bad)));
  return text;
}

Result<void, IoError> write_text_frame(ByteWriter& out, std::uint8_t tag, std::string_view text) {
  // The length is checked before the tag is written; the other order could leave a lone tag in the
  // stream.
  auto len = runner_frame_length_u32(text.size());
  VOXMERIN_TRY(len);
  if (auto r = write_value(out, tag); !r) return r;
  if (auto r = write_value(out, *len); !r) return r;
  return out.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<void, IoError> write_ranges_frame(ByteWriter& out, std::span<const SampleRange> ranges) {
  // Both checks come before the tag, so invalid ranges or too many of them write nothing.
  if (auto valid = runner_validate_speech_ranges(ranges); !valid) return valid;
  auto count = speech_range_count_u32(ranges.size());
  VOXMERIN_TRY(count);
  if (auto r = write_value(out, kSpeechRangesResponseTag); !r) return r;
  if (auto r = write_value(out, *count); !r) return r;
  // Each bound is a separate 8-byte write; gathering them into larger blocks is left to the
  // writer.
  for (const SampleRange& range : ranges) {
    if (auto r = write_value(out, range.start_sample); !r) return r;
    if (auto r = write_value(out, range.end_sample); !r) return r;
  }
  return Ok{};
}

// The next request into `request`, a Transcribe's samples read into
// `samples` (resized to the count: a vector with room for them allocates
// nothing; the payload's bytes already are the f32 values on a little-endian
// host) and moved into the request; false at the end of input.
Result<bool, IoError> read_request_into(ByteReader& in, std::vector<float>& samples, RunnerRequest& request) {
  auto tag = read_tag(in);
  VOXMERIN_TRY(tag);
  if (!*tag) return false;
  switch (**tag) {
    case kTranscribeRequestTag: {
      auto n = read_value<std::uint64_t>(in);
      VOXMERIN_TRY(n);
      // Has to come before the resize, which would otherwise allocate whatever the count asks for.
      // At the limit of 57,600,000 samples the payload is 230,400,000 bytes.
      VOXMERIN_TRY(check_request_sample_count(*n));
      samples.resize(static_cast<std::size_t>(*n));
      auto r = read_exact(in, std::span(reinterpret_cast<std::uint8_t*>(samples.data()), samples.size() * 4));
      VOXMERIN_TRY(r);
      // Moving hands the allocation to the request and leaves the caller's vector without it;
      // RunnerRequestReader::next takes it back on the following call. If the read fails earlier,
      // the buffer stays in `samples`.
      request.value = RunnerRequest::Transcribe{std::move(samples)};
      return true;
    }
    case kShutdownRequestTag: request.value = RunnerRequest::Shutdown{}; return true;
    case kDetectSpeechRequestTag: {
      // The total precedes the path on the wire, the reverse of the order of the struct's members.
      auto total = read_value<std::uint64_t>(in);
      VOXMERIN_TRY(total);
      auto path = read_text(in);
      VOXMERIN_TRY(path);
      if (path->empty()) return Err(invalid_data("VAD PCM path must not be empty"));
      request.value = RunnerRequest::DetectSpeech{std::move(*path), *total};
      return true;
    }
    default: return Err(invalid_data(fmt::format("unknown runner request command: {}", **tag)));
  }
}

}  // namespace

Result<void, IoError> check_request_sample_count(std::uint64_t n) {
  // The limit itself is accepted: 57,600,000 passes and 57,600,001 fails.
  if (n > kMaxRunnerRequestSamples) {
    return Err(invalid_data(fmt::format("runner request sample count exceeds limit: {}", n)));
  }
  return Ok{};
}

Result<std::uint32_t, IoError> runner_frame_length_u32(std::uint64_t len) {
  if (len > kMaxRunnerFrameText) return Err(invalid_data("runner response exceeds size limit"));
  // The cast cannot lose bits, since the limit of 4,194,304 is far below the u32 maximum.
  return static_cast<std::uint32_t>(len);
}

Result<std::uint32_t, IoError> speech_range_count_u32(std::uint64_t count) {
  if (count > kMaxSpeechRanges) return Err(invalid_data("speech ranges response exceeds size limit"));
  return static_cast<std::uint32_t>(count);
}

// Ranges that pass are sorted and disjoint, though they may touch: [0, 8000) then [8000, 16000) is
// valid, while [0, 8000) then [7999, 9000) fails with index 1. An empty list is valid. Neither
// bound is compared with the length of the audio.
Result<void, IoError> runner_validate_speech_ranges(std::span<const SampleRange> ranges) {
  std::uint64_t previous_end = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const SampleRange& range = ranges[i];
    if (range.end_sample <= range.start_sample) {
      return Err(invalid_data(fmt::format("speech range {} is empty or reversed", i)));
    }
    if (range.start_sample < previous_end) {
      return Err(invalid_data(fmt::format("speech range {} overlaps the previous range", i)));
    }
    previous_end = range.end_sample;
  }
  return Ok{};
}

// Starts with a new sample vector on each call, so each Transcribe allocates; the caller owns the
// result outright.
Result<std::optional<RunnerRequest>, IoError> read_runner_request(ByteReader& in) {
  std::vector<float> samples;
  RunnerRequest request;
  auto got = read_request_into(in, samples, request);
  VOXMERIN_TRY(got);
  if (!*got) return std::optional<RunnerRequest>{};
  return std::optional<RunnerRequest>{std::move(request)};
}

Result<const RunnerRequest*, IoError> RunnerRequestReader::next() {
  // The sample buffer comes back from the last request before anything is read.
  if (auto* last = std::get_if<RunnerRequest::Transcribe>(&request_.value)) samples_ = std::move(last->samples);
  // Without this reset, a read that fails or meets the end of input would leave a moved-from
  // Transcribe in request_, and the next call would move its empty vector over the kept buffer.
  request_.value = RunnerRequest::Shutdown{};
  auto got = read_request_into(in_, samples_, request_);
  VOXMERIN_TRY(got);
  // Points at the member that the next call overwrites, so a caller that needs the request longer
  // has to copy or move it out.
  return *got ? &request_ : nullptr;
}

Result<void, IoError> write_runner_response(ByteWriter& out, const RunnerResponse& response) {
  Result<void, IoError> written = std::visit(
      [&](const auto& r) -> Result<void, IoError> {
        using T = std::decay_t<decltype(r)>;
        // The last branch stands for SpeechRanges, so a new alternative in the variant needs a
        // branch of its own before it.
        if constexpr (std::is_same_v<T, RunnerResponse::Ready>) {
          return write_value(out, kReadyResponseTag);
        } else if constexpr (std::is_same_v<T, RunnerResponse::Transcription>) {
          return write_text_frame(out, kTranscriptionResponseTag, r.text);
        } else if constexpr (std::is_same_v<T, RunnerResponse::Error>) {
          return write_text_frame(out, kErrorResponseTag, r.message);
        } else {
          return write_ranges_frame(out, r.ranges);
        }
      },
      response.value);
  if (!written) return written;
  // The flush pushes the finished frame out of a buffering writer; without it, a desktop waiting
  // for this response could wait forever.
  return out.flush();
}

Result<std::array<std::uint8_t, 9>, IoError> transcribe_request_header(std::uint64_t sample_count) {
  VOXMERIN_TRY(check_request_sample_count(sample_count));
  // The tag fills byte 0 and the count bytes 1 to 8, low byte first: 3 samples give 01 03 00 00 00
  // 00 00 00 00.
  std::array<std::uint8_t, 9> header{kTranscribeRequestTag};
  std::memcpy(header.data() + 1, &sample_count, sizeof sample_count);
  return header;
}

std::span<const std::uint8_t> transcribe_payload_bytes(std::span<const float> samples) {
  // A view, not a copy: the samples must outlive it and stay unchanged while it is being written.
  return std::span(reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes());
}

Result<void, IoError> write_transcribe_request(int fd, std::span<const float> samples) {
  auto header = transcribe_request_header(samples.size());
  VOXMERIN_TRY(header);
  // The first piece points into `header`, which therefore has to live until the write returns.
  const std::span<const std::uint8_t> pieces[] = {*header, transcribe_payload_bytes(samples)};
  return write_all_fd(fd, pieces);
}

Result<std::vector<std::uint8_t>, IoError> encode_transcribe_request(std::span<const float> samples) {
  auto header = transcribe_request_header(samples.size());
  VOXMERIN_TRY(header);
  // One allocation of the exact size, filled by copies (no zeroing first).
  const auto payload = transcribe_payload_bytes(samples);
  std::vector<std::uint8_t> frame;
  frame.reserve(header->size() + payload.size());
  frame.insert(frame.end(), header->begin(), header->end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Result<std::vector<std::uint8_t>, IoError> encode_detect_speech_request(std::string_view pcm_path,
                                                                        std::uint64_t total_samples) {
  // An empty path is InvalidInput here, as the caller's argument is at fault; the same message on
  // the reading side is InvalidData.
  if (pcm_path.empty()) return Err(IoError{IoErrorKind::InvalidInput, "VAD PCM path must not be empty"});
  auto len = runner_frame_length_u32(pcm_path.size());
  VOXMERIN_TRY(len);
  std::vector<std::uint8_t> frame;
  // 13 is the tag (1), the total (8) and the path length (4), so a 6-byte path makes a 19-byte
  // frame.
  frame.reserve(13 + pcm_path.size());
  frame.push_back(kDetectSpeechRequestTag);
  put(frame, total_samples);
  put(frame, *len);
  frame.insert(frame.end(), pcm_path.begin(), pcm_path.end());
  return frame;
}

Result<std::optional<RunnerResponse>, IoError> read_runner_response(ByteReader& in) {
  auto tag = read_tag(in);
  VOXMERIN_TRY(tag);
  if (!*tag) return std::optional<RunnerResponse>{};
  switch (**tag) {
    case kReadyResponseTag: return std::optional<RunnerResponse>{RunnerResponse{RunnerResponse::Ready{}}};
    case kTranscriptionResponseTag:
    // Both frames have the same layout, so one read serves them and the tag then picks the type.
    case kErrorResponseTag: {
      auto text = read_text(in);
      VOXMERIN_TRY(text);
      if (**tag == kTranscriptionResponseTag) {
        return std::optional<RunnerResponse>{RunnerResponse{RunnerResponse::Transcription{std::move(*text)}}};
      }
      return std::optional<RunnerResponse>{RunnerResponse{RunnerResponse::Error{std::move(*text)}}};
    }
    case kSpeechRangesResponseTag: {
      auto count = read_value<std::uint32_t>(in);
      VOXMERIN_TRY(count);
      auto checked = speech_range_count_u32(*count);
      VOXMERIN_TRY(checked);
      std::vector<SampleRange> ranges;
      // The checked count bounds this to 262,143 ranges of 16 bytes, 4,194,288 bytes in all.
      ranges.reserve(*checked);
      for (std::uint32_t i = 0; i < *checked; ++i) {
        auto start = read_value<std::uint64_t>(in);
        VOXMERIN_TRY(start);
        auto end = read_value<std::uint64_t>(in);
        VOXMERIN_TRY(end);
        ranges.push_back(SampleRange{*start, *end});
      }
      // Runs once all pairs are read, so a rejected list has still been consumed to the end of its
      // frame.
      if (auto valid = runner_validate_speech_ranges(ranges); !valid) {
        return Err(std::move(valid).error());
      }
      return std::optional<RunnerResponse>{RunnerResponse{RunnerResponse::SpeechRanges{std::move(ranges)}}};
    }
    // The tag prints as a decimal number, 0x7F as 127. An unknown tag gives no payload length, so
    // the frame cannot be skipped.
    default: return Err(invalid_data(fmt::format("unknown model runner response: {}", **tag)));
  }
}

std::string runner_response_debug_text(const RunnerResponse& response) {
  std::string out;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, RunnerResponse::Ready>) {
          out = "Ready";
        } else if constexpr (std::is_same_v<T, RunnerResponse::Transcription>) {
          out = "Transcription(";
          append_debug_string(out, r.text);
          out += ')';
        } else if constexpr (std::is_same_v<T, RunnerResponse::Error>) {
          out = "Error(";
          append_debug_string(out, r.message);
          out += ')';
        } else {
          out = "SpeechRanges([";
          for (std::size_t i = 0; i < r.ranges.size(); ++i) {
            if (i > 0) out += ", ";
            // Doubled braces are fmt's escape for literal ones. Two ranges come out separated by
            // ", " inside a single pair of square brackets, and an empty list gives
            // SpeechRanges([]).
            out += fmt::format("SampleRange {{ start_sample: {}, end_sample: {} }}", r.ranges[i].start_sample,
                               r.ranges[i].end_sample);
          }
          out += "])";
        }
      },
      response.value);
  return out;
}

}  // namespace voxmerin
