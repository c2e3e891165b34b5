/*
 * Tests the short start and stop sounds, from the tone parameters through the sample formats to
 * playing on a fake output device. A cue voice holds two overlapping tones and a sample index;
 * each generated frame advances the index, and the writer copies the sample to every channel in
 * the device's format. The player tests then check that a stream stays open until the device has
 * taken the whole cue, that failures come back as text, and that no stream is left open.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "signals.hpp"
#include "voxmerin/audio_input/cue_sound.hpp"
#include "voxmerin/platform/audio_fake.hpp"

namespace voxmerin {
namespace {

using platform::AudioSampleFormat;

// A tone lasts 150 ms, its attack 10 ms, and the second tone starts after 100 ms. At 50 Hz these
// give 7.5, 0.5 and 5 samples, and the fractions go up to 8 and 1.
TEST(CueTones, ParametersFromTheRate) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t length, attack, second_start;
  } cases[] = {{48000, 7200, 480, 4800}, {44100, 6615, 441, 4410}, {50, 8, 1, 5}};
  for (const auto& c : cases) {
    auto start = make_cue_voice(CueSound::Start, c.rate, 2);
    EXPECT_EQ(start.first.length, c.length) << c.rate;
    EXPECT_EQ(start.first.attack, c.attack) << c.rate;
    EXPECT_EQ(start.first.start, 0u);
    EXPECT_EQ(start.second.start, c.second_start) << c.rate;
    EXPECT_EQ(start.second.length, c.length);
    EXPECT_EQ(start.first.frequency, 220.0f);
    EXPECT_EQ(start.second.frequency, 440.0f);
  }
  // Stop plays the tones of start in reverse order. A channel count of 0 is treated as one
  // channel, so a frame is never empty.
  auto stop = make_cue_voice(CueSound::Stop, 48000, 0);
  EXPECT_EQ(stop.first.frequency, 440.0f);
  EXPECT_EQ(stop.second.frequency, 220.0f);
  EXPECT_EQ(stop.frame_width, 1u);
}

TEST(CueTones, EnvelopeAndTones) {
  auto voice = make_cue_voice(CueSound::Start, 48000, 1);
  // 300 ms, which is 50 ms more than the cue lasts, so that the silence after it can be checked.
  std::vector<float> cue(48000 * 3 / 10);
  for (auto& s : cue) s = next_cue_sound_sample(voice);
  float alone = 0.0f, overlap = 0.0f, tail = 0.0f;
  for (std::size_t i = 0; i < cue.size(); ++i) {
    float a = std::fabs(cue[i]);
    // Both tones sound from sample 4800, where the second starts, to 7200, where the first ends.
    // The sum may reach twice the peak of one tone, hence 0.32 against 0.16.
    if (i >= 4800 && i < 7200)
      overlap = std::max(overlap, a);
    else if (i < 12000)
      alone = std::max(alone, a);
    else
      tail = std::max(tail, a);
  }
  EXPECT_LE(alone, 0.16f);
  EXPECT_GT(alone, 0.15f);
  EXPECT_LE(overlap, 0.32f);
  EXPECT_EQ(tail, 0.0f);  // nothing after 250 ms
  // The window starts after the 480-sample attack and ends at 4500, before the second tone joins.
  EXPECT_NEAR(test::zero_crossing_frequency(std::span<const float>(cue).subspan(500, 4000), 48000), 220.0, 2.0);
  // Starts after the first tone has ended at 7200 and stops at 11300, before the cue ends at
  // 12000.
  EXPECT_NEAR(test::zero_crossing_frequency(std::span<const float>(cue).subspan(7300, 4000), 48000), 440.0, 3.0);
}

// Seven samples in stereo are three whole frames and half of a fourth. The half frame still uses
// up a sample of the cue, so the index moves from 100 to 104.
TEST(CueFrames, EveryChannelGetsTheSameSampleAndShortLastFrame) {
  auto voice = make_cue_voice(CueSound::Start, 48000, 2);
  // Starts inside the attack of the first tone, where neighbouring frames differ.
  voice.sample_index = 100;
  std::vector<float> buffer(7);
  platform::AudioOutputBuffer out{AudioSampleFormat::F32, buffer.data(), buffer.size()};
  write_cue_frames(voice, out);
  EXPECT_EQ(buffer[0], buffer[1]);
  EXPECT_EQ(buffer[2], buffer[3]);
  EXPECT_NE(buffer[0], buffer[2]);
  EXPECT_EQ(voice.sample_index, 104u);
}

// Signed formats map 0 to 0 and unsigned ones to their midpoint. The 24-bit formats sit in 32-bit
// values, so +1.0 gives 8388608 and 16777216 there, while the other integer formats stop at their
// type's maximum.
TEST(CueFrames, FullScaleConversions) {
  struct Case {
    AudioSampleFormat format;
    std::vector<unsigned char> one, minus_one, zero;
  };
  // Turning every value into its bytes lets one table hold all formats and compare exactly what
  // was written.
  auto bytes_of = [](auto v) {
    std::vector<unsigned char> b(sizeof(v));
    std::memcpy(b.data(), &v, sizeof(v));
    return b;
  };
  Case cases[] = {
      {AudioSampleFormat::I8, bytes_of(std::int8_t{127}), bytes_of(std::int8_t{-128}), bytes_of(std::int8_t{0})},
      {AudioSampleFormat::I16, bytes_of(std::int16_t{32767}), bytes_of(std::int16_t{-32768}),
       bytes_of(std::int16_t{0})},
      {AudioSampleFormat::I24, bytes_of(std::int32_t{8388608}), bytes_of(std::int32_t{-8388608}),
       bytes_of(std::int32_t{0})},
      {AudioSampleFormat::I32, bytes_of(std::int32_t{2147483647}), bytes_of(std::int32_t{-2147483647 - 1}),
       bytes_of(std::int32_t{0})},
      {AudioSampleFormat::I64, bytes_of(std::int64_t{INT64_MAX}), bytes_of(std::int64_t{INT64_MIN}),
       bytes_of(std::int64_t{0})},
      {AudioSampleFormat::U8, bytes_of(std::uint8_t{255}), bytes_of(std::uint8_t{0}), bytes_of(std::uint8_t{128})},
      {AudioSampleFormat::U16, bytes_of(std::uint16_t{65535}), bytes_of(std::uint16_t{0}),
       bytes_of(std::uint16_t{32768})},
      {AudioSampleFormat::U24, bytes_of(std::uint32_t{16777216}), bytes_of(std::uint32_t{0}),
       bytes_of(std::uint32_t{8388608})},
      {AudioSampleFormat::U32, bytes_of(std::uint32_t{4294967295u}), bytes_of(std::uint32_t{0}),
       bytes_of(std::uint32_t{2147483648u})},
      {AudioSampleFormat::U64, bytes_of(std::uint64_t{UINT64_MAX}), bytes_of(std::uint64_t{0}),
       bytes_of(std::uint64_t{9223372036854775808ull})},
      {AudioSampleFormat::F32, bytes_of(1.0f), bytes_of(-1.0f), bytes_of(0.0f)},
      {AudioSampleFormat::F64, bytes_of(1.0), bytes_of(-1.0), bytes_of(0.0)},
  };
  for (const auto& c : cases) {
    for (float x : {1.0f, -1.0f, 0.0f}) {
      // Sized for exactly one sample of the format, so comparing the vectors also checks the
      // sample width.
      std::vector<unsigned char> out(platform::audio_sample_format_bytes(c.format));
      platform::AudioOutputBuffer buffer{c.format, out.data(), 1};
      write_cue_sample(buffer, 0, x);
      EXPECT_EQ(out, x > 0   ? c.one
                     : x < 0 ? c.minus_one
                             : c.zero)
          << platform::audio_sample_format_name(c.format) << " " << x;
    }
  }
}

// A cue (250 ms) in samples of the fake's default output: 48 kHz stereo.
constexpr std::size_t kWholeStereoCue = 2 * 12000;

// One scripted output device and the outcome of playing on it; an empty error means the cue must
// play.
struct PlayerCase {
  const char* name;
  void (*script)(platform::FakeAudioHost&);
  std::optional<std::string> error;
};

// Each failure stage puts its own prefix before the backend's text. The "no device" case needs no
// script because a new fake host has no output.
TEST(CuePlayer, PlaysAndReportsFailures) {
  const PlayerCase cases[] = {
      {"plays",
       [](platform::FakeAudioHost& h) {
         h.output = platform::FakeAudioDevice{};
         // Lets the fake take the whole cue as soon as it plays, so the player has nothing left to
         // wait for.
         h.output->pull_on_play = kWholeStereoCue;
       },
       std::nullopt},
      {"no device", [](platform::FakeAudioHost&) {}, "default output device is unavailable"},
      {"no config",
       [](platform::FakeAudioHost& h) {
         h.output = platform::FakeAudioDevice{};
         h.output->default_output = Err(platform::audio_device_gone());
       },
       "failed to get default output config: The requested device is no longer available. For example, it has been "
       "unplugged."},
      {"dsd",
       [](platform::FakeAudioHost& h) {
         h.output = platform::FakeAudioDevice{};
         h.output->default_output = platform::AudioStreamConfig{2, 48000, AudioSampleFormat::DsdU16};
       },
       "unsupported output sample format: dsdu16"},
      {"build",
       [](platform::FakeAudioHost& h) {
         h.output = platform::FakeAudioDevice{};
         h.output->build_failure = platform::audio_backend_specific("Connection refused");
       },
       "failed to build output stream: A backend-specific error has occurred: Connection refused"},
      {"start",
       [](platform::FakeAudioHost& h) {
         h.output = platform::FakeAudioDevice{};
         h.output->play_failure = platform::audio_device_gone_on_start();
       },
       "failed to start output stream: the device associated with the stream is no longer available"},
      {"stream errors",
       [](platform::FakeAudioHost& h) {
         h.output = platform::FakeAudioDevice{};
         // Two errors are raised, and the expected text is that of the first.
         h.output->errors_on_play = {platform::audio_buffer_underrun(), platform::audio_device_gone()};
         h.output->pull_on_play = kWholeStereoCue;
       },
       "audio output stream failed: Buffer underrun/overrun occurred."},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<platform::FakeAudioHost>();
    c.script(*host);
    // A play time of 1 ms keeps the test from waiting as long as the real cue lasts.
    OutputDeviceCueSoundPlayer player(host, std::chrono::milliseconds(1));
    auto played = player.play_cue_sound(CueSound::Stop);
    if (c.error) {
      ASSERT_FALSE(played) << c.name;
      EXPECT_EQ(played.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(played) << c.name;
    }
    // Holds for success and failure alike: once the call returns, no stream may remain open.
    for (const auto& s : host->streams()) EXPECT_TRUE(s->closed()) << c.name;
  }
}

// A busy sound server asks for the cue later than it lasts: the stream stays
// open until the device has taken all of it, however long after the play time.
TEST(CuePlayer, KeepsTheStreamUntilALateDeviceHasTakenTheWholeCue) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  host->output = platform::FakeAudioDevice{};
  // The limit of 60 seconds is far above the delay below, so it cannot be what ends the play.
  OutputDeviceCueSoundPlayer player(host, std::chrono::milliseconds(1), std::chrono::seconds(60));
  std::optional<Result<void, std::string>> played;
  // Playing blocks until the device has taken the cue, and this test is the device, so the player
  // needs its own thread.
  std::thread playing([&] { played = player.play_cue_sound(CueSound::Stop); });
  std::shared_ptr<platform::FakeAudioStreamControl> stream;
  // Waits until the player has started its stream. A closed stream also ends the loop, so a failed
  // start does not leave it spinning.
  while (!stream || !(stream->playing() || stream->closed())) {
    stream = host->last_stream();
    std::this_thread::yield();
  }
  std::size_t taken = 0;
  constexpr std::size_t kChunk = 2 * 480;  // 10 ms
  // Takes only the first 960 of 24000 samples before the pause.
  if (stream->pull(kChunk)) taken += kChunk;
  // The device comes back well after the play time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  while (stream->pull(kChunk)) taken += kChunk;
  // The result is written by the other thread and may only be read after the join.
  playing.join();
  ASSERT_TRUE(played && *played);
  // The device can pull a little more before the player closes the stream, so the count may exceed
  // the cue.
  EXPECT_GE(taken, kWholeStereoCue);
  EXPECT_TRUE(stream->closed());
}

// A stream that fails before the device took the cue will take no more of it:
// the player gives up at once instead of waiting out its limit.
TEST(CuePlayer, AStreamThatFailsEarlyEndsThePlayAtOnce) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  host->output = platform::FakeAudioDevice{};
  host->output->errors_on_play = {platform::audio_device_gone()};
  // With a limit of one hour, a player that waited it out would visibly hang the test.
  OutputDeviceCueSoundPlayer player(host, std::chrono::milliseconds(1), std::chrono::hours(1));
  auto played = player.play_cue_sound(CueSound::Start);
  ASSERT_FALSE(played);
  // Searching backwards from position 0 can only match at the start, so this checks the prefix.
  EXPECT_EQ(played.error().rfind("audio output stream failed: ", 0), 0u) << played.error();
  for (const auto& s : host->streams()) EXPECT_TRUE(s->closed());
}

}  // namespace
}  // namespace voxmerin
