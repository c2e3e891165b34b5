#include "voxmerin/model_runner_protocol/protocol.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace voxmerin {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

template <class T>
void append(Bytes& out, T value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

Bytes written(const RunnerResponse& response) {
  VectorWriter out;
  auto r = write_runner_response(out, response);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return out.bytes;
}

Result<std::optional<RunnerRequest>, IoError> request_from(const Bytes& bytes,
                                                            std::size_t chunk = 7) {
  SpanReader in(bytes, chunk);
  return read_runner_request(in);
}

Result<std::optional<RunnerResponse>, IoError> response_from(const Bytes& bytes,
                                                              std::size_t chunk = 7) {
  SpanReader in(bytes, chunk);
  return read_runner_response(in);
}

void expect_error(const IoError& error, IoErrorKind kind, const std::string& message) {
  EXPECT_EQ(io_error_kind_name(error.kind), io_error_kind_name(kind));
  EXPECT_EQ(error.message, message);
}

template <class R>
void expect_failure(const R& result, IoErrorKind kind, const std::string& message) {
  ASSERT_FALSE(result.ok());
  expect_error(result.error(), kind, message);
}

std::vector<SampleRange> many_ranges(std::size_t count) {
  std::vector<SampleRange> ranges(count);
  for (std::size_t i = 0; i < count; ++i) ranges[i] = {2 * i, 2 * i + 1};
  return ranges;
}

TEST(RunnerFrames, WireBytesOfEachFrame) {
  const float samples[] = {0.0f, 1.0f};
  EXPECT_EQ(hex(*encode_transcribe_request(samples)),
            "01" "0200000000000000" "00000000" "0000803F");
  EXPECT_EQ(hex(*encode_transcribe_request({})), "01" "0000000000000000");
  EXPECT_EQ(hex(*encode_detect_speech_request("/t/a.pcm", 16000)),
            "03" "803E000000000000" "08000000" "2F742F612E70636D");
  EXPECT_EQ(hex(written({RunnerResponse::Ready{}})), "10");
  EXPECT_EQ(hex(written({RunnerResponse::Transcription{"ok"}})), "11" "02000000" "6F6B");
  EXPECT_EQ(hex(written({RunnerResponse::Transcription{""}})), "11" "00000000");
  EXPECT_EQ(hex(written({RunnerResponse::Error{"e"}})), "12" "01000000" "65");
  EXPECT_EQ(hex(written({RunnerResponse::SpeechRanges{{{0, 8000}}}})),
            "13" "01000000" "0000000000000000" "401F000000000000");
  EXPECT_EQ(hex(written({RunnerResponse::SpeechRanges{}})), "13" "00000000");
  EXPECT_EQ(kRunnerShutdownFrame, 0x02);
}

TEST(RunnerFrames, RequestsAndResponsesReadBackInOrder) {
  const float samples[] = {0.5f, -0.25f, 1e-7f};
  Bytes stream = *encode_transcribe_request(samples);
  Bytes detect = *encode_detect_speech_request("/tmp/пример.pcm", 123456789012ULL);
  stream.insert(stream.end(), detect.begin(), detect.end());
  stream.push_back(kRunnerShutdownFrame);
  Bytes empty = *encode_transcribe_request({});
  stream.insert(stream.end(), empty.begin(), empty.end());

  SpanReader in(stream, 1);  // one byte per read call: exact reads must loop
  std::vector<RunnerRequest> got;
  while (true) {
    auto r = read_runner_request(in);
    ASSERT_TRUE(r.ok()) << r.error().message;
    if (!*r) break;
    got.push_back(**r);
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (RunnerRequest{RunnerRequest::Transcribe{{0.5f, -0.25f, 1e-7f}}}));
  EXPECT_EQ(got[1], (RunnerRequest{RunnerRequest::DetectSpeech{"/tmp/пример.pcm", 123456789012ULL}}));
  EXPECT_EQ(got[2], (RunnerRequest{RunnerRequest::Shutdown{}}));
  EXPECT_EQ(got[3], (RunnerRequest{RunnerRequest::Transcribe{}}));

  const std::vector<RunnerResponse> responses = {
      {RunnerResponse::Ready{}},
      {RunnerResponse::Transcription{"привет мир"}},
      {RunnerResponse::SpeechRanges{{{0, 512}, {512, 1024}, {4000, 9000}}}},
      {RunnerResponse::Error{"failed to get recognition result"}},
      {RunnerResponse::SpeechRanges{}},
  };
  Bytes out;
  for (const auto& response : responses) {
    Bytes frame = written(response);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  SpanReader responses_in(out, 3);
  for (const auto& expected : responses) {
    auto r = read_runner_response(responses_in);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, expected);
  }
  auto end = read_runner_response(responses_in);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST(RunnerFrames, SharedLimitChecks) {
  EXPECT_TRUE(check_request_sample_count(0).ok());
  EXPECT_TRUE(check_request_sample_count(57'600'000).ok());
  expect_failure(check_request_sample_count(57'600'001), IoErrorKind::InvalidData,
                 "runner request sample count exceeds limit: 57600001");
  expect_failure(check_request_sample_count(UINT64_MAX), IoErrorKind::InvalidData,
                 "runner request sample count exceeds limit: 18446744073709551615");

  EXPECT_EQ(*runner_frame_length_u32(0), 0u);
  EXPECT_EQ(*runner_frame_length_u32(4'194'304), 4'194'304u);
  expect_failure(runner_frame_length_u32(4'194'305), IoErrorKind::InvalidData,
                 "runner response exceeds size limit");
  expect_failure(runner_frame_length_u32(1ULL << 32), IoErrorKind::InvalidData,
                 "runner response exceeds size limit");

  EXPECT_EQ(*speech_range_count_u32(262'143), 262'143u);
  expect_failure(speech_range_count_u32(262'144), IoErrorKind::InvalidData,
                 "speech ranges response exceeds size limit");
}

TEST(RunnerFrames, RangeListChecks) {
  struct Case {
    std::vector<SampleRange> ranges;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{0, 512}, {512, 1024}}, ""},  // touching
      {{{0, 1}, {10, 20}, {20, 21}}, ""},
      {{{0, 512}, {511, 1024}}, "speech range 1 overlaps the previous range"},
      {{{5, 5}}, "speech range 0 is empty or reversed"},
      {{{0, 10}, {30, 20}}, "speech range 1 is empty or reversed"},
      // emptiness is tested before overlap
      {{{0, 10}, {5, 5}}, "speech range 1 is empty or reversed"},
      {{{0, 10}, {10, 20}, {15, 30}, {0, 0}}, "speech range 2 overlaps the previous range"},
      {{{UINT64_MAX - 1, UINT64_MAX}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto check = runner_validate_speech_ranges(c.ranges);
    VectorWriter out;
    auto write = write_runner_response(out, {RunnerResponse::SpeechRanges{c.ranges}});
    Bytes frame = {kSpeechRangesResponseTag};
    append(frame, static_cast<std::uint32_t>(c.ranges.size()));
    for (const SampleRange& r : c.ranges) {
      append(frame, r.start_sample);
      append(frame, r.end_sample);
    }
    auto read = response_from(frame);
    if (c.error.empty()) {
      EXPECT_TRUE(check.ok());
      EXPECT_TRUE(write.ok());
      EXPECT_EQ(out.bytes, frame);
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(**read, (RunnerResponse{RunnerResponse::SpeechRanges{c.ranges}}));
    } else {
      expect_failure(check, IoErrorKind::InvalidData, c.error);
      expect_failure(write, IoErrorKind::InvalidData, c.error);
      EXPECT_TRUE(out.bytes.empty());
      EXPECT_EQ(out.flushes, 0);
      expect_failure(read, IoErrorKind::InvalidData, c.error);
    }
  }
}

TEST(RunnerFrames, RangeCountLimitOnBothSides) {
  auto at_limit = many_ranges(262'143);
  Bytes frame = written({RunnerResponse::SpeechRanges{at_limit}});
  EXPECT_EQ(frame.size(), 5u + 16u * 262'143u);
  auto read = response_from(frame, 1 << 20);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::get<RunnerResponse::SpeechRanges>((*read)->value).ranges.size(), 262'143u);

  VectorWriter out;
  expect_failure(write_runner_response(out, {RunnerResponse::SpeechRanges{many_ranges(262'144)}}),
                 IoErrorKind::InvalidData, "speech ranges response exceeds size limit");
  EXPECT_TRUE(out.bytes.empty());

  // The reader refuses the count before reading (or allocating) any range.
  Bytes announce = {kSpeechRangesResponseTag};
  append(announce, std::uint32_t{262'144});
  expect_failure(response_from(announce), IoErrorKind::InvalidData,
                 "speech ranges response exceeds size limit");
  Bytes huge = {kSpeechRangesResponseTag, 0xFF, 0xFF, 0xFF, 0xFF};
  expect_failure(response_from(huge), IoErrorKind::InvalidData,
                 "speech ranges response exceeds size limit");
}

TEST(RunnerFrames, TextAndPathSizeLimitOnBothSides) {
  const std::string at_limit(4'194'304, 'a');
  const std::string over_limit(4'194'305, 'a');

  auto detect = encode_detect_speech_request(at_limit, 7);
  ASSERT_TRUE(detect.ok());
  EXPECT_EQ(detect->size(), 13u + 4'194'304u);
  auto request = request_from(*detect, 1 << 20);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(std::get<RunnerRequest::DetectSpeech>((*request)->value).pcm_path, at_limit);
  expect_failure(encode_detect_speech_request(over_limit, 7), IoErrorKind::InvalidData,
                 "runner response exceeds size limit");

  for (bool error_frame : {false, true}) {
    RunnerResponse fits = error_frame ? RunnerResponse{RunnerResponse::Error{at_limit}}
                                      : RunnerResponse{RunnerResponse::Transcription{at_limit}};
    RunnerResponse too_long = error_frame
                                  ? RunnerResponse{RunnerResponse::Error{over_limit}}
                                  : RunnerResponse{RunnerResponse::Transcription{over_limit}};
    Bytes frame = written(fits);
    EXPECT_EQ(frame.size(), 5u + 4'194'304u);
    auto read = response_from(frame, 1 << 20);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(**read, fits);
    VectorWriter out;
    expect_failure(write_runner_response(out, too_long), IoErrorKind::InvalidData,
                   "runner response exceeds size limit");
    EXPECT_TRUE(out.bytes.empty());
  }

  // Announced lengths over the limit are refused before the text is read.
  for (std::uint8_t tag : {kTranscriptionResponseTag, kErrorResponseTag}) {
    Bytes frame = {tag};
    append(frame, std::uint32_t{4'194'305});
    expect_failure(response_from(frame), IoErrorKind::InvalidData, "runner response exceeds size limit");
  }
  Bytes path_frame = {kDetectSpeechRequestTag};
  append(path_frame, std::uint64_t{16000});
  append(path_frame, std::uint32_t{4'194'305});
  expect_failure(request_from(path_frame), IoErrorKind::InvalidData,
                 "runner response exceeds size limit");
}

TEST(RunnerFrames, SampleCountLimitOnBothSides) {
  // The encoder checks the count before touching the samples: the buffer is
  // reserved address space that is never read.
  const std::size_t over = 57'600'001;
  void* area = mmap(nullptr, over * sizeof(float), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  expect_failure(encode_transcribe_request(std::span(static_cast<const float*>(area), over)),
                 IoErrorKind::InvalidData, "runner request sample count exceeds limit: 57600001");
  munmap(area, over * sizeof(float));

  Bytes frame = {kTranscribeRequestTag};
  append(frame, std::uint64_t{57'600'001});
  expect_failure(request_from(frame), IoErrorKind::InvalidData,
                 "runner request sample count exceeds limit: 57600001");

  // One hour of samples is read in full.
  class HeaderThenZeros final : public ByteReader {
   public:
    explicit HeaderThenZeros(Bytes header) : header_(std::move(header)) {}
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
      if (offset_ < header_.size()) {
        std::size_t n = std::min(buffer.size(), header_.size() - offset_);
        std::memcpy(buffer.data(), header_.data() + offset_, n);
        offset_ += n;
        return n;
      }
      std::memset(buffer.data(), 0, buffer.size());
      return buffer.size();
    }

   private:
    Bytes header_;
    std::size_t offset_ = 0;
  };
  Bytes header = {kTranscribeRequestTag};
  append(header, std::uint64_t{57'600'000});
  HeaderThenZeros zeros(header);
  auto hour = read_runner_request(zeros);
  ASSERT_TRUE(hour.ok());
  EXPECT_EQ(std::get<RunnerRequest::Transcribe>((*hour)->value).samples.size(), 57'600'000u);
}

TEST(RunnerFrames, EmptyPathIsRefusedOnBothSides) {
  expect_failure(encode_detect_speech_request("", 16000), IoErrorKind::InvalidInput,
                 "VAD PCM path must not be empty");
  Bytes frame = {kDetectSpeechRequestTag};
  append(frame, std::uint64_t{16000});
  append(frame, std::uint32_t{0});
  expect_failure(request_from(frame), IoErrorKind::InvalidData, "VAD PCM path must not be empty");
}

TEST(RunnerFrames, EveryCutInsideAFrameIsUnexpectedEof) {
  const float samples[] = {0.25f, 0.5f};
  const std::vector<Bytes> requests = {
      *encode_transcribe_request(samples),
      *encode_detect_speech_request("/t/a.pcm", 16000),
  };
  for (const Bytes& frame : requests) {
    auto nothing = request_from(Bytes{});
    ASSERT_TRUE(nothing.ok());
    EXPECT_FALSE(nothing->has_value());
    for (std::size_t cut = 1; cut < frame.size(); ++cut) {
      SCOPED_TRACE(cut);
      expect_failure(request_from(Bytes(frame.begin(), frame.begin() + cut)),
                     IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    }
  }
  const std::vector<Bytes> responses = {
      written({RunnerResponse::Transcription{"ok"}}),
      written({RunnerResponse::Error{"bad"}}),
      written({RunnerResponse::SpeechRanges{{{0, 8000}, {9000, 9001}}}}),
  };
  for (const Bytes& frame : responses) {
    auto nothing = response_from(Bytes{});
    ASSERT_TRUE(nothing.ok());
    EXPECT_FALSE(nothing->has_value());
    for (std::size_t cut = 1; cut < frame.size(); ++cut) {
      SCOPED_TRACE(cut);
      expect_failure(response_from(Bytes(frame.begin(), frame.begin() + cut)),
                     IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    }
  }
}

TEST(RunnerFrames, UnassignedTags) {
  for (int tag : {0x00, 0x04, 0x0F, 0x10, 0x13, 0x14, 0xFF}) {
    expect_failure(request_from(Bytes{static_cast<std::uint8_t>(tag), 1, 2, 3}),
                   IoErrorKind::InvalidData, "unknown runner request command: " + std::to_string(tag));
  }
  for (int tag : {0x00, 0x01, 0x02, 0x03, 0x0F, 0x14, 0xFF}) {
    expect_failure(response_from(Bytes{static_cast<std::uint8_t>(tag), 1, 2, 3}),
                   IoErrorKind::InvalidData, "unknown model runner response: " + std::to_string(tag));
  }
}

TEST(RunnerFrames, TextThatIsNotUtf8) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"a\xE2\x82" "A", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98" "A", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xD0", "incomplete utf-8 byte sequence from index 0"},
  };
  EXPECT_FALSE(utf8_error_message("привет \xF0\x9F\x98\x80 \x7F").has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(utf8_error_message(c.bytes), c.message);
    Bytes text_frame = {kTranscriptionResponseTag};
    append(text_frame, static_cast<std::uint32_t>(c.bytes.size()));
    text_frame.insert(text_frame.end(), c.bytes.begin(), c.bytes.end());
    expect_failure(response_from(text_frame), IoErrorKind::InvalidData, c.message);
    Bytes path_frame = {kDetectSpeechRequestTag};
    append(path_frame, std::uint64_t{1});
    append(path_frame, static_cast<std::uint32_t>(c.bytes.size()));
    path_frame.insert(path_frame.end(), c.bytes.begin(), c.bytes.end());
    expect_failure(request_from(path_frame), IoErrorKind::InvalidData, c.message);
  }
}

// Fails its first read call with the given error, then reads from bytes.
class FailingOnceReader final : public ByteReader {
 public:
  FailingOnceReader(Bytes bytes, std::size_t fail_at_call, IoError error)
      : bytes_(std::move(bytes)), reader_(bytes_, 2), fail_at_call_(fail_at_call), error_(std::move(error)) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    if (calls_++ == fail_at_call_) return Err(error_);
    return reader_.read(buffer);
  }

 private:
  Bytes bytes_;
  SpanReader reader_;
  std::size_t calls_ = 0;
  std::size_t fail_at_call_;
  IoError error_;
};

TEST(RunnerFrames, StreamErrors) {
  const IoError interrupted = IoError::from_errno(EINTR);
  const IoError broken = IoError::from_errno(EIO);
  Bytes frame = written({RunnerResponse::Transcription{"ok"}});

  // The tag read is a single call: its failure is returned, even an interruption.
  FailingOnceReader at_tag(frame, 0, interrupted);
  auto tag_failure = read_runner_response(at_tag);
  ASSERT_FALSE(tag_failure.ok());
  EXPECT_EQ(tag_failure.error(), interrupted);

  // Inside the frame an interrupted read is retried...
  FailingOnceReader inside(frame, 1, interrupted);
  auto retried = read_runner_response(inside);
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(**retried, (RunnerResponse{RunnerResponse::Transcription{"ok"}}));

  // ...and any other error is returned unchanged.
  FailingOnceReader failing(frame, 1, broken);
  auto failed = read_runner_response(failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), broken);

  FailingOnceReader request(*encode_detect_speech_request("/a", 1), 2, broken);
  auto request_failed = read_runner_request(request);
  ASSERT_FALSE(request_failed.ok());
  EXPECT_EQ(request_failed.error(), broken);
}

TEST(RunnerFrames, DebugText) {
  EXPECT_EQ(runner_response_debug_text({RunnerResponse::Ready{}}), "Ready");
  EXPECT_EQ(runner_response_debug_text({RunnerResponse::Transcription{"при \"в\"\\\n\t\x01"}}),
            "Transcription(\"при \\\"в\\\"\\\\\\n\\t\\u{1}\")");
  EXPECT_EQ(runner_response_debug_text({RunnerResponse::Error{"boom \x7F\xC2\x85\xC2\xA0"}}),
            "Error(\"boom \\u{7f}\\u{85}\xC2\xA0\")");
  EXPECT_EQ(runner_response_debug_text({RunnerResponse::SpeechRanges{}}), "SpeechRanges([])");
  EXPECT_EQ(runner_response_debug_text({RunnerResponse::SpeechRanges{{{0, 8000}, {9000, 9500}}}}),
            "SpeechRanges([SampleRange { start_sample: 0, end_sample: 8000 }, "
            "SampleRange { start_sample: 9000, end_sample: 9500 }])");
}

}  // namespace
}  // namespace voxmerin
