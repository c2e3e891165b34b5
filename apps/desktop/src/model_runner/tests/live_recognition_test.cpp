// Live recognition of a spilled recording (speech detection, chunks) and of
// in-memory samples, against the scripted fake runner.

#include <gtest/gtest.h>

#include <thread>

#include "runner_fixture.hpp"
#include "test_audio.hpp"
#include "voxmerin/model_runner/live_recognition.hpp"

namespace voxmerin::model_runner {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// A silent recording of 1,000,000 samples is on disk before each test. What counts as speech comes
// from the script's answer, not from the audio.
class LiveRecognition : public ::testing::Test {
 protected:
  void SetUp() override { voxmerin::testing::write_pcm(pcm.string(), std::vector<float>(kTotal, 0.0f)); }
  // The script is written before the worker starts, because the fake opens it at its own start.
  // Each call uses a new worker, so a test can recognise twice with different scripts.
  LiveRecognitionOutcome recognise(const std::string& script, CancelToken cancel = CancelToken()) {
    folder.script(script);
    WorkerFixture w(folder);
    auto outcome = recognize_pcm_with_vad(kTotal, cancel, pcm, *w.worker);
    // Read while the worker lives: its stop may or may not let the runner log
    // the shutdown request before it is killed.
    asked = folder.requests();
    return outcome;
  }

  static constexpr std::uint64_t kTotal = 1'000'000;
  RunnerFolder folder{Runner::fake};
  Strings asked;  // the requests the last recognition made
  // Built from folder.dir, so it must stay declared after folder.
  std::filesystem::path pcm = folder.dir / "audio.f32le";
  // The cuts used without speech ranges: at most 480,000 samples each, and each next chunk starts
  // 4,800 before the end of the last, as in 480,000 - 4,800 = 475,200. The last one holds the
  // remaining 49,600.
  const std::vector<SampleRange> fixed_chunks = {{0, 480'000}, {475'200, 955'200}, {950'400, 1'000'000}};
};

TEST_F(LiveRecognition, NoSpeechFoundFallsBackToFixedChunksAndJoinsTheirTexts) {
  // The fake drops one space after "text", so the three answers are "word ", two spaces and "
  // second". The blank one adds nothing to the text and is not counted, which leaves 2 recognised
  // chunks out of 3.
  auto outcome = recognise("ready\nranges\ntext word \ntext   \ntext  second");
  EXPECT_EQ(*outcome.result, "word second");
  EXPECT_EQ(outcome.raw_text, "word second");
  EXPECT_EQ(outcome.recognized_chunks, 2u);
  EXPECT_EQ(outcome.chunks, fixed_chunks);
  EXPECT_EQ(outcome.fallback_reason, "vad-empty");
  EXPECT_EQ(outcome.vad_status.kind, VadStatus::Kind::no_speech);
  EXPECT_TRUE(outcome.vad_used);
  EXPECT_TRUE(outcome.vad_duration_ms.has_value());
  EXPECT_EQ(asked,
            (Strings{"detect 1000000 " + pcm.string(), "transcribe 480000", "transcribe 480000", "transcribe 49600"}));
}

TEST_F(LiveRecognition, SpeechRangesDecideWhereTheChunksAreCut) {
  // Speech around 6 s and 20 s: one cut in the pause between them.
  auto outcome = recognise("ready\nranges 96000-112000 320000-336000\ntext one\ntext two\ntext");
  EXPECT_EQ(*outcome.result, "one two");
  // Each range is widened by 4,000 samples on both sides: 96,000-112,000 becomes 92,000-116,000.
  EXPECT_EQ(outcome.speech_ranges, (std::vector<SampleRange>{{92'000, 116'000}, {316'000, 340'000}}));
  EXPECT_EQ(outcome.pauses, (std::vector<SampleRange>{{116'000, 316'000}}));
  // The middle of the pause: (116,000 + 316,000) / 2 = 216,000.
  EXPECT_EQ(outcome.cut_points, (std::vector<std::uint64_t>{216'000}));
  // Chunks meet without overlap at a cut in a pause. The 784,000 samples after it exceed 480,000,
  // so they are split again, this time with the 4,800 overlap.
  EXPECT_EQ(outcome.chunks, (std::vector<SampleRange>{{0, 216'000}, {216'000, 696'000}, {691'200, 1'000'000}}));
  EXPECT_EQ(outcome.vad_status.kind, VadStatus::Kind::speech);
  EXPECT_FALSE(outcome.fallback_reason);
}

TEST_F(LiveRecognition, AFailedDetectionStillRecognisesInFixedChunks) {
  // The detection request takes the "error" line, and the three chunks take the "text" lines.
  auto outcome = recognise("ready\nerror cannot open\ntext a\ntext b\ntext c");
  EXPECT_EQ(*outcome.result, "a b c");
  EXPECT_EQ(outcome.fallback_reason, "vad-error");
  EXPECT_EQ(outcome.vad_status, (VadStatus{VadStatus::Kind::failed, "model runner VAD failed: cannot open"}));
  EXPECT_EQ(outcome.chunks, fixed_chunks);
}

TEST_F(LiveRecognition, AChunkThatFailsEndsTheRecognitionKeepingWhatCameBefore) {
  auto outcome = recognise("ready\nranges\ntext first\nerror decoder broke\nserve");
  EXPECT_EQ(outcome.result.error(),
            (RecognitionFailure{RecognitionFailure::Kind::failed, "model runner decode failed: decoder broke"}));
  EXPECT_EQ(outcome.raw_text, "first");
  EXPECT_EQ(outcome.recognized_chunks, 1u);

  // A file shorter than the recording: the read of the last chunk fails.
  std::filesystem::resize_file(pcm, 4 * 960'000);
  // The file now holds 960,000 samples of 4 bytes. The second chunk ends at 955,200 and still
  // fits, but the third needs 1,000,000.
  auto short_file = recognise("ready\nranges\nserve");
  EXPECT_EQ(short_file.result.error().text, "failed to fill whole buffer");
  EXPECT_EQ(short_file.raw_text, "samples=480000 samples=480000");
}

TEST_F(LiveRecognition, ACancellationDuringAChunkKeepsTheEarlierText) {
  const CancelToken cancel;
  // Three logged requests are the detection and two chunks. The second chunk is read by "expect"
  // and never answered, so the cancellation arrives while its answer is awaited.
  std::thread canceller([&] {
    (void)voxmerin::testing::eventually([&] { return folder.requests().size() == 3; });
    cancel.request();
  });
  auto outcome = recognise("ready\nranges\ntext first\nexpect", cancel);
  canceller.join();
  EXPECT_EQ(outcome.result.error(), (RecognitionFailure{RecognitionFailure::Kind::cancelled, "cancelled"}));
  EXPECT_EQ(outcome.raw_text, "first");

  const CancelToken already;
  already.request();
  auto nothing = recognise("ready\nserve", already);
  EXPECT_EQ(nothing.result.error(), (RecognitionFailure{RecognitionFailure::Kind::cancelled, "cancelled"}));
  // A token cancelled beforehand ends the recognition before detection counts as used.
  EXPECT_FALSE(nothing.vad_used);
}

TEST_F(LiveRecognition, InMemorySamplesAreOneRequestAndTheTextIsKeptAsIs) {
  folder.script("ready\ntext  untrimmed \nerror nope");
  WorkerFixture w(folder);
  auto outcome = recognize_samples_single_chunk(std::vector<float>(8), {}, *w.worker);
  // The fake removes one of the two spaces, and the rest comes back untrimmed, unlike the joined
  // chunk texts.
  EXPECT_EQ(*outcome.result, " untrimmed ");
  EXPECT_EQ(outcome.raw_text, " untrimmed ");
  EXPECT_FALSE(outcome.vad_used);
  EXPECT_TRUE(outcome.chunks.empty());
  EXPECT_EQ(recognize_samples_single_chunk({}, {}, *w.worker).result.error().text, "model runner decode failed: nope");
}

}  // namespace
}  // namespace voxmerin::model_runner
