/*
 * Pins the model runner's wire format to exact bytes and checks that writers and readers enforce
 * the same limits with the same error kinds and texts. Frames come from the encoders, or are built
 * by hand where an encoder would refuse them, and are read back through readers that return short
 * pieces. Later tests drive the vectored write loop with scripted calls, hold RunnerRequestReader
 * against read_runner_request on the same streams, and finally send frames through a real pipe
 * while signals hit the writer. Error messages are compared in full, so rewording one in the
 * protocol code breaks tests here.
 */
#include "voxmerin/model_runner_protocol/protocol.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace voxmerin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two uppercase digits per byte, high half first, with no separators: 0x3E becomes "3E".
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
  // Copies the value's bytes as they lie in memory. That matches the little-endian frames only on
  // a little-endian host, and the number of bytes is sizeof(T), so the argument's type decides the
  // field width.
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

Bytes written(const RunnerResponse& response) {
  // The failure check is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value. After a failure the caller still gets whatever was written.
  VectorWriter out;
  auto r = write_runner_response(out, response);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return out.bytes;
}

// The default chunk of 7 is smaller than the eight-byte numbers in the frames, so such a field can
// never arrive in one read.
Result<std::optional<RunnerRequest>, IoError> request_from(const Bytes& bytes, std::size_t chunk = 7) {
  SpanReader in(bytes, chunk);
  return read_runner_request(in);
}

Result<std::optional<RunnerResponse>, IoError> response_from(const Bytes& bytes, std::size_t chunk = 7) {
  SpanReader in(bytes, chunk);
  return read_runner_response(in);
}

void expect_error(const IoError& error, IoErrorKind kind, const std::string& message) {
  // Compares the kinds by name, so a mismatch is reported in words and not as enum values.
  EXPECT_EQ(io_error_kind_name(error.kind), io_error_kind_name(kind));
  EXPECT_EQ(error.message, message);
}

template <class R>
void expect_failure(const R& result, IoErrorKind kind, const std::string& message) {
  // Leaves this helper before error() is called on a successful result. The calling test still
  // continues, because ASSERT returns from the current function only.
  ASSERT_FALSE(result.ok());
  expect_error(result.error(), kind, message);
}

// Builds {0, 1}, {2, 3}, {4, 5} and so on. Each range holds one sample and starts after a gap, so
// the list passes the range checks and only its length can be refused.
std::vector<SampleRange> many_ranges(std::size_t count) {
  std::vector<SampleRange> ranges(count);
  for (std::size_t i = 0; i < count; ++i) ranges[i] = {2 * i, 2 * i + 1};
  return ranges;
}

TEST(RunnerFrames, WireBytesOfEachFrame) {
  // 1.0f has the bit pattern 0x3F800000, which goes out low byte first as 0000803F, after a tag
  // byte and an eight-byte sample count.
  const float samples[] = {0.0f, 1.0f};
  EXPECT_EQ(hex(*encode_transcribe_request(samples)),
            "01"
            "0200000000000000"
            "00000000"
            "0000803F");
  // No samples still means a full nine-byte header with a count of zero.
  EXPECT_EQ(hex(*encode_transcribe_request({})),
            "01"
            "0000000000000000");
  // The number comes before the path: 16000 is 0x3E80, sent as 803E and six zero bytes, then a
  // four-byte length of 8 for "/t/a.pcm".
  EXPECT_EQ(hex(*encode_detect_speech_request("/t/a.pcm", 16000)),
            "03"
            "803E000000000000"
            "08000000"
            "2F742F612E70636D");
  EXPECT_EQ(hex(written({RunnerResponse::Ready{}})), "10");
  EXPECT_EQ(hex(written({RunnerResponse::Transcription{"ok"}})),
            "11"
            "02000000"
            "6F6B");
  // Empty text keeps its four-byte length, so the reader can tell it from a frame that was cut off
  // after the tag.
  EXPECT_EQ(hex(written({RunnerResponse::Transcription{""}})),
            "11"
            "00000000");
  EXPECT_EQ(hex(written({RunnerResponse::Error{"e"}})),
            "12"
            "01000000"
            "65");
  // The list has a four-byte count, then sixteen bytes per range, start before end. 8000 is
  // 0x1F40, sent as 401F.
  EXPECT_EQ(hex(written({RunnerResponse::SpeechRanges{{{0, 8000}}}})),
            "13"
            "01000000"
            "0000000000000000"
            "401F000000000000");
  EXPECT_EQ(hex(written({RunnerResponse::SpeechRanges{}})),
            "13"
            "00000000");
  EXPECT_EQ(kRunnerShutdownFrame, 0x02);
}

TEST(RunnerFrames, RequestsAndResponsesReadBackInOrder) {
  // 1e-7f has no exact binary form, so comparing it for equality later shows that the bits travel
  // unchanged.
  const float samples[] = {0.5f, -0.25f, 1e-7f};
  // Frames are joined without separators. Each read must consume exactly its own frame, or the
  // next tag is taken from the wrong byte.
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
    // A good result that holds no request is the clean end of input, found where a tag would have
    // started.
    if (!*r) break;
    got.push_back(**r);
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (RunnerRequest{RunnerRequest::Transcribe{{0.5f, -0.25f, 1e-7f}}}));
  EXPECT_EQ(got[1], (RunnerRequest{RunnerRequest::DetectSpeech{"/tmp/пример.pcm", 123456789012ULL}}));
  EXPECT_EQ(got[2], (RunnerRequest{RunnerRequest::Shutdown{}}));
  // This request follows Shutdown in the stream, so reading it shows that the read function does
  // not stop at Shutdown by itself.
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
  // Pieces of three bytes split the four-byte length fields.
  SpanReader responses_in(out, 3);
  for (const auto& expected : responses) {
    auto r = read_runner_response(responses_in);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, expected);
  }
  // After the last frame the reader must report a clean end: a leftover byte would be read as a
  // tag and fail or yield a response.
  auto end = read_runner_response(responses_in);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST(RunnerFrames, SharedLimitChecks) {
  EXPECT_TRUE(check_request_sample_count(0).ok());
  // 57,600,000 is the last count accepted. The refusals below start one above it, and the message
  // repeats the offending count in full, even for the largest 64-bit value.
  EXPECT_TRUE(check_request_sample_count(57'600'000).ok());
  expect_failure(check_request_sample_count(57'600'001), IoErrorKind::InvalidData,
                 "runner request sample count exceeds limit: 57600001");
  expect_failure(check_request_sample_count(UINT64_MAX), IoErrorKind::InvalidData,
                 "runner request sample count exceeds limit: 18446744073709551615");

  EXPECT_EQ(*runner_frame_length_u32(0), 0u);
  EXPECT_EQ(*runner_frame_length_u32(4'194'304), 4'194'304u);
  expect_failure(runner_frame_length_u32(4'194'305), IoErrorKind::InvalidData, "runner response exceeds size limit");
  // 1 << 32 would become 0 if it were narrowed to 32 bits before the comparison, and would then
  // pass. The check has to be made on the wide value.
  expect_failure(runner_frame_length_u32(1ULL << 32), IoErrorKind::InvalidData, "runner response exceeds size limit");

  // 262,143 ranges take 4,194,288 bytes, or 4,194,292 with the four-byte count, which is within
  // 4,194,304. One more range brings the total to 4,194,308.
  EXPECT_EQ(*speech_range_count_u32(262'143), 262'143u);
  expect_failure(speech_range_count_u32(262'144), IoErrorKind::InvalidData,
                 "speech ranges response exceeds size limit");
}

// Sends each list through the validator, the writer and the reader, which must give the same
// verdict and the same message.
TEST(RunnerFrames, RangeListChecks) {
  struct Case {
    std::vector<SampleRange> ranges;
    std::string error;  // empty: valid
  };
  // The index in a message is the zero-based position of the first offending range. In the row
  // that ends with {0, 0}, range 2 starts at 15 before the previous end of 20 and is reported,
  // although range 3 is empty. The last row checks that an end at the top of the 64-bit range does
  // not overflow into a refusal.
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
    // The frame is put together by hand because the writer refuses the invalid lists, and the
    // reader must be shown those as well.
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
      // A refused response must leave the stream untouched: a tag or count already sent would make
      // the peer wait for ranges that never come.
      EXPECT_TRUE(out.bytes.empty());
      EXPECT_EQ(out.flushes, 0);
      expect_failure(read, IoErrorKind::InvalidData, c.error);
    }
  }
}

TEST(RunnerFrames, RangeCountLimitOnBothSides) {
  auto at_limit = many_ranges(262'143);
  Bytes frame = written({RunnerResponse::SpeechRanges{at_limit}});
  // Five bytes are the tag and the count, and each range adds two eight-byte positions.
  EXPECT_EQ(frame.size(), 5u + 16u * 262'143u);
  // A chunk of 1 MiB keeps the number of read calls low for a frame of about 4 MiB.
  auto read = response_from(frame, 1 << 20);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::get<RunnerResponse::SpeechRanges>((*read)->value).ranges.size(), 262'143u);

  VectorWriter out;
  expect_failure(write_runner_response(out, {RunnerResponse::SpeechRanges{many_ranges(262'144)}}),
                 IoErrorKind::InvalidData, "speech ranges response exceeds size limit");
  // The count is checked before the tag goes out, so nothing reaches the writer.
  EXPECT_TRUE(out.bytes.empty());

  // The reader refuses the count before reading (or allocating) any range.
  Bytes announce = {kSpeechRangesResponseTag};
  append(announce, std::uint32_t{262'144});
  // The input ends right after the count. A reader that went on to the ranges would report
  // UnexpectedEof, so InvalidData proves that the count was checked first.
  expect_failure(response_from(announce), IoErrorKind::InvalidData, "speech ranges response exceeds size limit");
  // The largest count the field can hold would ask for nearly 64 GiB of ranges.
  Bytes huge = {kSpeechRangesResponseTag, 0xFF, 0xFF, 0xFF, 0xFF};
  expect_failure(response_from(huge), IoErrorKind::InvalidData, "speech ranges response exceeds size limit");
}

TEST(RunnerFrames, TextAndPathSizeLimitOnBothSides) {
  const std::string at_limit(4'194'304, 'a');
  const std::string over_limit(4'194'305, 'a');

  auto detect = encode_detect_speech_request(at_limit, 7);
  ASSERT_TRUE(detect.ok());
  // Thirteen bytes precede the path: the tag, the eight-byte number and the four-byte length.
  EXPECT_EQ(detect->size(), 13u + 4'194'304u);
  auto request = request_from(*detect, 1 << 20);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(std::get<RunnerRequest::DetectSpeech>((*request)->value).pcm_path, at_limit);
  // A path in a request shares the limit of response texts, and its refusal carries the same
  // message.
  expect_failure(encode_detect_speech_request(over_limit, 7), IoErrorKind::InvalidData,
                 "runner response exceeds size limit");

  // Transcription and Error have the same layout, a tag, a length and the text, so both go through
  // the same checks at the limit and one byte above it.
  for (bool error_frame : {false, true}) {
    RunnerResponse fits = error_frame ? RunnerResponse{RunnerResponse::Error{at_limit}}
                                      : RunnerResponse{RunnerResponse::Transcription{at_limit}};
    RunnerResponse too_long = error_frame ? RunnerResponse{RunnerResponse::Error{over_limit}}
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
  // The explicit type matters here: a plain int literal would append four bytes where the frame
  // has an eight-byte number, and the length after it would be misread.
  append(path_frame, std::uint64_t{16000});
  append(path_frame, std::uint32_t{4'194'305});
  expect_failure(request_from(path_frame), IoErrorKind::InvalidData, "runner response exceeds size limit");
}

TEST(RunnerFrames, SampleCountLimitOnBothSides) {
  // The encoder checks the count before touching the samples: the buffer is
  // reserved address space that is never read.
  const std::size_t over = 57'600'001;
  // PROT_NONE makes any access to these 230,400,004 bytes fault, so an encoder that read a sample
  // before checking the count would crash the test. MAP_NORESERVE keeps the mapping from claiming
  // swap space.
  void* area = mmap(nullptr, over * sizeof(float), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  expect_failure(encode_transcribe_request(std::span(static_cast<const float*>(area), over)), IoErrorKind::InvalidData,
                 "runner request sample count exceeds limit: 57600001");
  munmap(area, over * sizeof(float));

  Bytes frame = {kTranscribeRequestTag};
  append(frame, std::uint64_t{57'600'001});
  // The frame has no samples after its count, so a reader that tried to load them first would fail
  // with UnexpectedEof.
  expect_failure(request_from(frame), IoErrorKind::InvalidData, "runner request sample count exceeds limit: 57600001");

  // One hour of samples is read in full.
  class HeaderThenZeros final : public ByteReader {
   public:
    explicit HeaderThenZeros(Bytes header) : header_(std::move(header)) {}
    // Serves the stored header and then zeros without end, so the hour of payload needs no second
    // buffer of 230 MB in the test. It never reports end of input, which means that the count in
    // the header is what stops the caller.
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
      if (offset_ < header_.size()) {
        // A read that reaches the end of the header returns just the header bytes left, and the
        // zeros start with the next call. The caller has to accept short reads.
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
  // The same message comes with two kinds: InvalidInput when a caller passes an empty path to the
  // encoder, InvalidData when a received frame announces one.
  expect_failure(encode_detect_speech_request("", 16000), IoErrorKind::InvalidInput, "VAD PCM path must not be empty");
  Bytes frame = {kDetectSpeechRequestTag};
  append(frame, std::uint64_t{16000});
  append(frame, std::uint32_t{0});
  expect_failure(request_from(frame), IoErrorKind::InvalidData, "VAD PCM path must not be empty");
}

// Cuts frames after each byte but the last. Only an end before the tag is clean; once the tag has
// been read, missing bytes are an error.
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
    // Cut 0 is the empty input checked above, and the full length would be a valid frame. For the
    // 21-byte "/t/a.pcm" request the cuts run from 1 to 20.
    for (std::size_t cut = 1; cut < frame.size(); ++cut) {
      SCOPED_TRACE(cut);
      expect_failure(request_from(Bytes(frame.begin(), frame.begin() + cut)), IoErrorKind::UnexpectedEof,
                     "failed to fill whole buffer");
    }
  }
  // Ready is left out because its frame is a single tag byte and has no inside to cut.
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
      expect_failure(response_from(Bytes(frame.begin(), frame.begin() + cut)), IoErrorKind::UnexpectedEof,
                     "failed to fill whole buffer");
    }
  }
}

// The two directions have separate tag sets: 0x10 and 0x13 are responses and are refused as
// requests, while 0x01 to 0x03 are requests and are refused as responses.
TEST(RunnerFrames, UnassignedTags) {
  for (int tag : {0x00, 0x04, 0x0F, 0x10, 0x13, 0x14, 0xFF}) {
    // The message gives the tag in decimal, so 0x0F is reported as 15.
    expect_failure(request_from(Bytes{static_cast<std::uint8_t>(tag), 1, 2, 3}), IoErrorKind::InvalidData,
                   "unknown runner request command: " + std::to_string(tag));
  }
  for (int tag : {0x00, 0x01, 0x02, 0x03, 0x0F, 0x14, 0xFF}) {
    expect_failure(response_from(Bytes{static_cast<std::uint8_t>(tag), 1, 2, 3}), IoErrorKind::InvalidData,
                   "unknown model runner response: " + std::to_string(tag));
  }
}

TEST(RunnerFrames, TextThatIsNotUtf8) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  // "Invalid" gives the length of the bad sequence, and "incomplete" means that the text ended
  // inside a sequence that was correct so far. E2 82 followed by "A" is invalid over 2 bytes, but
  // E2 82 at the end is incomplete. The "A" stands in a literal of its own because a hex escape
  // would otherwise take it as another digit.
  const std::vector<Case> cases = {
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"a\xE2\x82"
       "A",
       "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98"
       "A",
       "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xD0", "incomplete utf-8 byte sequence from index 0"},
  };
  // Two-byte and four-byte characters and the control character 0x7F are all well-formed, so no
  // message is returned.
  EXPECT_FALSE(utf8_error_message("привет \xF0\x9F\x98\x80 \x7F").has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(utf8_error_message(c.bytes), c.message);
    // Both frames announce the correct length, so the read itself succeeds and the text check is
    // what fails. The index in the message counts from the start of the text, not of the frame.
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
  // fail_at_call counts from zero: 0 fails the first call and 1 the second.
  FailingOnceReader(Bytes bytes, std::size_t fail_at_call, IoError error)
      : bytes_(std::move(bytes)), reader_(bytes_, 2), fail_at_call_(fail_at_call), error_(std::move(error)) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    // The counter rises on each call, so the error comes up once. The failing call takes no bytes,
    // and a retry continues at the same position.
    if (calls_++ == fail_at_call_) return Err(error_);
    return reader_.read(buffer);
  }

 private:
  // Must stay declared before reader_: members are initialized in declaration order, and reader_
  // is built from this member, not from the parameter that was moved away.
  Bytes bytes_;
  SpanReader reader_;
  std::size_t calls_ = 0;
  std::size_t fail_at_call_;
  IoError error_;
};

TEST(RunnerFrames, StreamErrors) {
  const IoError interrupted = IoError::from_errno(EINTR);
  const IoError broken = IoError::from_errno(EIO);
  // The reader hands out at most two bytes per call, so call 0 reads the tag and call 1 falls
  // inside the four-byte length.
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

  // Call 0 takes the tag and call 1 two bytes of the eight-byte number, so call 2 fails in the
  // middle of that number.
  FailingOnceReader request(*encode_detect_speech_request("/a", 1), 2, broken);
  auto request_failed = read_runner_request(request);
  ASSERT_FALSE(request_failed.ok());
  EXPECT_EQ(request_failed.error(), broken);
}

// --- vectored writes ------------------------------------------------------------

// A writev that takes at most `most` bytes per call and, when asked, fails
// every other call with EINTR first.
struct ScriptedWritev {
  // Upper bound on the bytes one call takes, counted over all of its pieces together.
  std::size_t most;
  bool interrupt;
  Bytes out;
  // Advances only when interrupt is set, because the test below short-circuits.
  int calls = 0;

  // The returned function keeps a pointer to this object, so the object must stay in place for as
  // long as the function is used.
  WritevCall call() {
    return [this](const iovec* iov, int count) -> ssize_t {
      // Calls 0, 2, 4 and so on fail before taking a byte. Each success is thus preceded by one
      // EINTR, and the write loop must repeat the call without moving forward.
      if (interrupt && calls++ % 2 == 0) {
        errno = EINTR;
        return -1;
      }
      std::size_t took = 0;
      // Walks the pieces in order and may stop inside one. With most at 10 and pieces of 9, 0, 12
      // and 1 bytes, the first call takes the header and one payload byte, the second ten more,
      // and the third the last two.
      for (int i = 0; i < count && took < most; ++i) {
        const std::size_t n = std::min(iov[i].iov_len, most - took);
        const auto* bytes = static_cast<const std::uint8_t*>(iov[i].iov_base);
        out.insert(out.end(), bytes, bytes + n);
        took += n;
      }
      return static_cast<ssize_t>(took);
    };
  }
};

TEST(RunnerFrames, VectoredWritesGoOnAfterPartialAndInterruptedCalls) {
  const float samples[] = {0.5f, -1.0f, 3e-8f};
  auto header = transcribe_request_header(3);
  ASSERT_TRUE(header.ok());
  const Bytes tail = {kRunnerShutdownFrame};
  // The empty span in the middle checks that a piece without bytes neither stops the loop nor
  // counts as a write of zero.
  const std::span<const std::uint8_t> pieces[] = {*header, {}, transcribe_payload_bytes(samples), tail};
  Bytes expected = *encode_transcribe_request(samples);
  expected.push_back(kRunnerShutdownFrame);

  // Piece sizes 9, 0, 12, 1: calls that end inside the header, on its end,
  // inside the payload and across every boundary.
  for (std::size_t most : {1u, 2u, 4u, 8u, 9u, 10u, 13u, 21u, 22u, 100u}) {
    for (bool interrupt : {false, true}) {
      SCOPED_TRACE(testing::Message() << most << (interrupt ? " interrupted" : ""));
      ScriptedWritev writev{most, interrupt, {}};
      auto written = write_all_vectored(writev.call(), pieces);
      ASSERT_TRUE(written.ok()) << written.error().message;
      EXPECT_EQ(writev.out, expected);
    }
  }

  // The frame sent this way is the encoded frame.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The 21-byte frame fits into the pipe's buffer, so writing and reading on the same thread
  // cannot block here.
  ASSERT_TRUE(write_transcribe_request(fds[1], samples).ok());
  ::close(fds[1]);
  // The buffer is one byte larger than the frame, so that an extra byte would show up in the count
  // returned by read.
  Bytes piped(expected.size());
  EXPECT_EQ(::read(fds[0], piped.data(), piped.size()), static_cast<ssize_t>(expected.size() - 1));
  ::close(fds[0]);
  // Drops the spare byte, which read did not fill.
  piped.pop_back();
  EXPECT_EQ(piped, *encode_transcribe_request(samples));
}

TEST(RunnerFrames, VectoredWriteFailures) {
  const Bytes bytes = {1, 2, 3, 4, 5};
  const std::span<const std::uint8_t> pieces[] = {bytes};

  // A call that writes nothing is reported, after the bytes that did go.
  int calls = 0;
  // The first call takes two of the five bytes and the second takes none. Trying again after a
  // zero could go on forever, so the loop has to stop with WriteZero at the second call.
  auto zero = write_all_vectored([&](const iovec*, int) -> ssize_t { return calls++ == 0 ? 2 : 0; }, pieces);
  expect_failure(zero, IoErrorKind::WriteZero, "failed to write whole buffer");
  EXPECT_EQ(calls, 2);

  calls = 0;
  auto broken = write_all_vectored(
      [&](const iovec*, int) -> ssize_t {
        ++calls;
        errno = EPIPE;
        return -1;
      },
      pieces);
  ASSERT_FALSE(broken.ok());
  // Unlike EINTR, EPIPE ends the write at once and reaches the caller with its errno.
  EXPECT_EQ(broken.error(), IoError::from_errno(EPIPE));
  EXPECT_EQ(calls, 1);

  // Nothing to write makes no call; an over-limit count writes nothing.
  calls = 0;
  // The callback counts itself, so a needless call with no pieces would show in the check below.
  EXPECT_TRUE(write_all_vectored([&](const iovec*, int) -> ssize_t { return ++calls; }, {}).ok());
  EXPECT_EQ(calls, 0);
  int fds[2];
  // The write end stays open during the read below, so without O_NONBLOCK reading the empty pipe
  // would wait forever instead of returning -1.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  void* area = mmap(nullptr, 57'600'001 * sizeof(float), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  expect_failure(write_transcribe_request(fds[1], std::span(static_cast<const float*>(area), 57'600'001)),
                 IoErrorKind::InvalidData, "runner request sample count exceeds limit: 57600001");
  munmap(area, 57'600'001 * sizeof(float));
  std::uint8_t byte = 0;
  EXPECT_EQ(::read(fds[0], &byte, 1), -1);  // empty
  ::close(fds[0]);
  ::close(fds[1]);
}

// --- the runner's reader with its kept buffer ---------------------------------

std::vector<float> ramp(std::size_t n, float step) {
  // Values climb from -1 in equal steps: ramp(3, 0.5f) gives -1, -0.5 and 0. Samples that are
  // shifted or left over from an earlier request therefore break the comparison.
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(i) * step - 1.0f;
  return samples;
}

void append_frame(Bytes& stream, const Bytes& frame) { stream.insert(stream.end(), frame.begin(), frame.end()); }

// Every request until the end of input or an error, and the error's text.
struct ReadOutcome {
  std::vector<RunnerRequest> requests;
  // Stays empty after a clean end of input. Requests read before an error are kept, so two
  // outcomes match only if both readers failed at the same point.
  std::string error;
  bool operator==(const ReadOutcome&) const = default;
};

// Reads with the free function, which keeps nothing between calls. Its outcome is the reference
// for read_kept.
ReadOutcome read_fresh(ByteReader& in) {
  ReadOutcome outcome;
  for (;;) {
    auto r = read_runner_request(in);
    if (!r) {
      outcome.error = std::string(io_error_kind_name(r.error().kind)) + ": " + r.error().display();
      return outcome;
    }
    if (!*r) return outcome;
    outcome.requests.push_back(**r);
  }
}

ReadOutcome read_kept(ByteReader& in) {
  ReadOutcome outcome;
  // One reader serves the whole stream, since its buffer is carried from one request to the next.
  RunnerRequestReader requests(in);
  for (;;) {
    auto r = requests.next();
    if (!r) {
      outcome.error = std::string(io_error_kind_name(r.error().kind)) + ": " + r.error().display();
      return outcome;
    }
    // next() yields a pointer, and a null one marks the clean end of input.
    if (!*r) return outcome;
    // Stores a copy, because the following next() may reuse the sample storage behind the pointer.
    outcome.requests.push_back(**r);
  }
}

TEST(RunnerFrames, TheKeptBufferReaderReadsWhatTheFreshReaderReads) {
  // The order of lengths matters: 1000, 10, 1200 and then 0 samples make the kept buffer shrink,
  // grow and empty, where stale samples or a wrong size would show.
  Bytes good;
  append_frame(good, *encode_transcribe_request(ramp(1000, 1e-3f)));
  append_frame(good, *encode_transcribe_request(ramp(10, 0.25f)));    // shorter: the buffer shrinks
  append_frame(good, *encode_detect_speech_request("/t/a.pcm", 5));   // no samples in between
  append_frame(good, *encode_transcribe_request(ramp(1200, 2e-3f)));  // longer than any before
  append_frame(good, *encode_transcribe_request({}));
  good.push_back(kRunnerShutdownFrame);
  append_frame(good, *encode_transcribe_request(ramp(3, 0.5f)));

  std::vector<Bytes> streams = {good};
  // A stream cut after the first frame at every place of the second,
  // including on the header/payload boundary.
  const Bytes first = *encode_transcribe_request(ramp(4, 0.1f));
  const Bytes second = *encode_transcribe_request(ramp(5, 0.2f));
  // The second frame has 29 bytes. Cut 0 leaves a clean end after the first frame, cut 9 ends
  // exactly after the header, and the other cuts end inside a field or the payload.
  for (std::size_t cut = 0; cut < second.size(); ++cut) {
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.begin() + static_cast<std::ptrdiff_t>(cut));
    streams.push_back(stream);
  }
  // Refused frames after a good one.
  for (Bytes bad : {Bytes{0x07}, Bytes{kTranscribeRequestTag, 0x81, 0xEE, 0x6E, 0x03, 0, 0, 0, 0},
                    Bytes{kDetectSpeechRequestTag, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                    Bytes{kDetectSpeechRequestTag, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xFF}}) {
    // The bad frames are, in order, an unknown tag, a count of 57,601,665 samples, a path of
    // length zero and a path made of the single byte 0xFF.
    Bytes stream = first;
    append_frame(stream, bad);
    streams.push_back(stream);
  }

  for (std::size_t i = 0; i < streams.size(); ++i) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << "stream " << i << ", chunk " << chunk);
      SpanReader fresh_in(streams[i], chunk);
      SpanReader kept_in(streams[i], chunk);
      const ReadOutcome expected = read_fresh(fresh_in);
      EXPECT_EQ(read_kept(kept_in), expected);
      // Both readers must also have consumed equally much, including after a refused or cut frame.
      EXPECT_EQ(kept_in.remaining(), fresh_in.remaining());
      // An interruption inside a frame is retried the same way.
      FailingOnceReader fresh_interrupted(streams[i], 3, IoError::from_errno(EINTR));
      // With two bytes per call, call 3 falls inside the eight-byte count of the first frame. Call
      // 0 would hit the tag, where an interruption is returned and not retried.
      FailingOnceReader kept_interrupted(streams[i], 3, IoError::from_errno(EINTR));
      EXPECT_EQ(read_kept(kept_interrupted), read_fresh(fresh_interrupted));
    }
  }
  SpanReader in(good);
  const ReadOutcome all = read_kept(in);
  EXPECT_EQ(all.error, "");
  EXPECT_EQ(all.requests.size(), 7u);  // Shutdown ends the serve loop, not the reader
}

TEST(RunnerFrames, TheKeptBufferServesLaterRequestsInPlace) {
  // The longest request comes first, so the later ones of 600 and 1000 samples fit into the
  // storage it left behind.
  Bytes stream;
  append_frame(stream, *encode_transcribe_request(ramp(1000, 1e-3f)));
  append_frame(stream, *encode_detect_speech_request("/t/a.pcm", 5));
  append_frame(stream, *encode_transcribe_request(ramp(600, 1e-3f)));
  append_frame(stream, *encode_transcribe_request(ramp(1000, 3e-3f)));
  SpanReader in(stream);
  RunnerRequestReader requests(in);
  // Holds addresses for comparison only; the samples behind them are overwritten by later
  // requests.
  std::vector<const float*> where;
  for (int i = 0; i < 4; ++i) {
    auto r = requests.next();
    ASSERT_TRUE(r.ok() && *r);
    // The speech detection request has no samples and is skipped, which leaves three addresses
    // from four requests.
    if (auto* t = std::get_if<RunnerRequest::Transcribe>(&(*r)->value)) where.push_back(t->samples.data());
  }
  ASSERT_EQ(where.size(), 3u);
  // Equal addresses mean that the buffer was neither reallocated for the shorter request nor given
  // up during the detection request between them.
  EXPECT_EQ(where[1], where[0]);
  EXPECT_EQ(where[2], where[0]);
  auto end = requests.next();
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, nullptr);
}

// --- a real pipe ----------------------------------------------------------------

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// Blocks SIGUSR1 with a handler that does not restart calls.
class SignalCounter {
 public:
  // The default action of SIGUSR1 ends the process, so this object must exist before the first
  // signal is sent.
  SignalCounter() {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART a blocked write returns early, with EINTR or a short count, and the
    // kernel does not resume it unseen.
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &old_);
  }
  // Puts the earlier handler back, so other tests in the process are not affected.
  ~SignalCounter() { sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// Reads a descriptor in odd-sized pieces and signals the writer thread before
// each read, so that its blocked writes are cut short or interrupted.
class OddPieceReader final : public ByteReader {
 public:
  // Keeps a reference to the flag, which must outlive the reader.
  OddPieceReader(int fd, pthread_t writer, const std::atomic<bool>& writing)
      : fd_(fd), writer_(writer), writing_(writing) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    static constexpr std::size_t kPieces[] = {1, 5, 4093, 9, 8191, 3};
    // Signals stop once the writer has cleared the flag. The thread handle remains valid until
    // join, which the test calls after reading has ended.
    if (writing_.load()) pthread_kill(writer_, SIGUSR1);
    // The sizes repeat in a cycle of six, capped by the caller's buffer, so pieces end at shifting
    // places in headers and payloads.
    const std::size_t n = std::min(buffer.size(), kPieces[calls_++ % std::size(kPieces)]);
    return FdReader(fd_).read(buffer.first(n));
  }

 private:
  int fd_;
  pthread_t writer_;
  const std::atomic<bool>& writing_;
  std::size_t calls_ = 0;
};

TEST(RunnerFrames, TranscribeFramesThroughASmallPipeWithASignalledWriter) {
  SignalCounter counter;
  g_signals = 0;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The first frame alone has 200,009 bytes, so a pipe of 4096 bytes makes the writer block again
  // and again. The call returns the capacity that was actually set.
  ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  const std::vector<std::vector<float>> sent = {ramp(50'000, 1e-5f), ramp(3, 0.5f), ramp(20'001, 1e-4f)};
  std::atomic<bool> writing{true};
  std::vector<bool> written;
  std::thread writer([&] {
    // Results are collected here and checked after join, when no other thread touches the vector.
    for (const auto& samples : sent) written.push_back(write_transcribe_request(fds[1], samples).ok());
    // Cleared before the thread finishes, so that signals cease. Closing the write end then gives
    // the reader its end of input, without which read_kept would wait forever.
    writing = false;
    ::close(fds[1]);
  });
  OddPieceReader in(fds[0], writer.native_handle(), writing);
  const ReadOutcome got = read_kept(in);
  // No ASSERT stands between starting the thread and this join: leaving the test with a joinable
  // thread would terminate the process.
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(written, std::vector<bool>(sent.size(), true));
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.requests.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got.requests[i], (RunnerRequest{RunnerRequest::Transcribe{sent[i]}})) << i;
  }
  // Makes sure that signals really arrived; without them the test would pass without trying an
  // interrupted write.
  EXPECT_GT(g_signals.load(), 0);
}

TEST(RunnerFrames, DebugText) {
  EXPECT_EQ(runner_response_debug_text({RunnerResponse::Ready{}}), "Ready");
  EXPECT_EQ(runner_response_debug_text({RunnerResponse::Transcription{"при \"в\"\\\n\t\x01"}}),
            "Transcription(\"при \\\"в\\\"\\\\\\n\\t\\u{1}\")");
  // U+0085 is a control character and is escaped, while U+00A0, the no-break space, passes through
  // as its two bytes.
  EXPECT_EQ(runner_response_debug_text({RunnerResponse::Error{"boom \x7F\xC2\x85\xC2\xA0"}}),
            "Error(\"boom \\u{7f}\\u{85}\xC2\xA0\")");
  EXPECT_EQ(runner_response_debug_text({RunnerResponse::SpeechRanges{}}), "SpeechRanges([])");
  EXPECT_EQ(runner_response_debug_text({RunnerResponse::SpeechRanges{{{0, 8000}, {9000, 9500}}}}),
            "SpeechRanges([SampleRange { start_sample: 0, end_sample: 8000 }, "
            "SampleRange { start_sample: 9000, end_sample: 9500 }])");
}

}  // namespace
}  // namespace voxmerin
