// Clock stamps, the file transcription's temporary folder and the
// conversion of a finished recording.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "voxmerin/recording/recording_runtime.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::recording {
namespace {

TEST(RecordingClock, EveryFieldIsZeroPadded) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  // Months in std::tm count from zero, so 2 is March and the stamp must read 03.
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 9;
  local.tm_min = 7;
  local.tm_sec = 3;
  // A negative value lets mktime work out whether summer time applies; the zero from the
  // initialiser would claim it does not, and the hour could come back shifted in some zones.
  local.tm_isdst = -1;
  // mktime reads the fields as local time, so the expected text holds in any time zone. It yields
  // whole seconds, so the added 250 ms are all that unix_ms % 1000 can show.
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(250);
  const app_core::RecordingClockStamp stamp = recording_clock_stamp(at);
  EXPECT_EQ(stamp.display_time, "2026-03-05 09:07:03");
  EXPECT_EQ(stamp.file_time, "2026-03-05 09-07-03");
  EXPECT_EQ(stamp.unix_ms % 1000, 250u);
  EXPECT_EQ(format_optional_count(std::nullopt), "none");
  EXPECT_EQ(format_optional_count(42), "42");
}

TEST(FileTranscriptionTempDir, NamesTakenMoveOnToTheNextNumber) {
  voxmerin::testing::TempFolder temp;
  const std::string prefix = "voxmerin-transcription-" + std::to_string(::getpid()) + "-";
  auto first = create_file_transcription_temp_dir_in(temp.path());
  ASSERT_TRUE(first) << first.error();
  const std::string name = first->folder.filename().string();
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  // The number is read back from the first name, so the test does not depend on where the count
  // starts.
  const std::uint64_t n = std::stoull(name.substr(prefix.size()));
  EXPECT_EQ(first->pcm_path, first->folder / "audio.pcm");
  struct stat info {};
  ASSERT_EQ(::stat(first->folder.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first->pcm_path.c_str(), &info), 0) << "the file is there for FFmpeg to overwrite";
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 0);

  // The next two names are taken by someone else: the call skips them.
  std::filesystem::create_directory(temp.path() / (prefix + std::to_string(n + 1)));
  std::filesystem::create_directory(temp.path() / (prefix + std::to_string(n + 2)));
  auto next = create_file_transcription_temp_dir_in(temp.path());
  ASSERT_TRUE(next);
  // With n = 4, folders 4, 5 and 6 exist by now, so the call must settle on 7.
  EXPECT_EQ(next->folder.filename().string(), prefix + std::to_string(n + 3));

  // A missing parent is not created: the call fails with the system's reason in its message.
  auto failed = create_file_transcription_temp_dir_in(temp.path() / "missing");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Не удалось создать временную папку: No such file or directory");
}

TEST(FileTranscriptionTempDir, WithoutAFolderItLiesInThePerUserTemporaryFolder) {
  voxmerin::testing::TempFolder temp;
  const char* saved = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer getenv returned.
  const std::string before = saved ? saved : "";
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  auto made = create_file_transcription_temp_dir_in({});
  // Restored before the first assertion, since a failed ASSERT leaves the test at once and later
  // tests would inherit the changed variable. A variable that was unset is removed again, not left
  // empty.
  saved ? ::setenv("TMPDIR", before.c_str(), 1) : ::unsetenv("TMPDIR");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->folder.parent_path(), temp.path() / ("voxmerin-" + std::to_string(::geteuid())));
}

TEST(RecordedAudioConversion, ChannelsDecideTheWay) {
  InMemoryAudio mono;
  mono.samples.assign(1600, 0.25f);
  mono.sample_rate = 16000;
  mono.channels = 1;
  auto same = convert_recorded_audio_to_16k_mono(mono);
  ASSERT_TRUE(same) << same.error();
  // The rate and channel count already match the target, so the samples must come back exactly
  // equal.
  EXPECT_EQ(*same, mono.samples);

  InMemoryAudio stereo;
  stereo.samples.assign(9600, 0.5f);  // 100 ms of 48 kHz stereo
  stereo.sample_rate = 48000;
  stereo.channels = 2;
  auto converted = convert_recorded_audio_to_16k_mono(stereo);
  ASSERT_TRUE(converted) << converted.error();
  // 9600 samples over 2 channels are 4800 frames, and going from 48000 to 16000 Hz keeps a third
  // of them: 1600.
  EXPECT_EQ(converted->size(), 1600u);

  InMemoryAudio six;
  // 60 samples make ten whole frames of six, so only the channel count is left to refuse.
  six.samples.assign(60, 0.0f);
  six.sample_rate = 48000;
  six.channels = 6;
  EXPECT_EQ(convert_recorded_audio_to_16k_mono(six).error(), "unsupported recorded channel count: 6");
}

}  // namespace
}  // namespace voxmerin::recording
