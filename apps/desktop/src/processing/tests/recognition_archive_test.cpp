/*
 * Checks the recognition archive on real temporary folders: how a session's folder is named and
 * protected, how its audio becomes a wave file, and how its log is worded. Opening an archive
 * creates the folder and writes audio.wav; the returned object carries the folder, the audio's
 * format and any audio failures. The log is made afterwards from that object and a record of the
 * session. Trouble with the audio does not fail the opening, so a session can still get its log.
 */
#include "voxmerin/processing/recognition_archive.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "voxmerin/testing/files.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::processing {
namespace {

TEST(RecognitionArchive, FoldersOfOneSecondGetNumberedAndBadNamesAreRefused) {
  voxmerin::testing::TempFolder temp;
  const auto root = temp / "nested" / "recognition-archive";
  // Also creates the missing parent folders. The folder has to exist on return, because the next
  // call finds the name taken only by seeing it on disk.
  auto first = choose_archive_folder(root, "2026-03-05 14-07-09");
  auto second = choose_archive_folder(root, "2026-03-05 14-07-09");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->name, "2026-03-05 14-07-09");
  EXPECT_EQ(second->name, "2026-03-05 14-07-09 (2)");
  EXPECT_TRUE(std::filesystem::is_directory(second->path));
  // Joined to the root, these would name the root itself, its parent, a deeper folder or a place
  // outside it: an absolute path replaces the root when appended.
  for (const char* bad : {"", ".", "..", "a/b", "/abs"}) {
    auto refused = choose_archive_folder(root, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "session directory base name must be one non-empty path component");
  }
}

// The archive holds the user's speech: its folders are 0700 and its files
// 0600 from their creation, whatever the umask.
TEST(RecognitionArchive, FoldersAndFilesAreTheUsersOnly) {
  voxmerin::testing::TempFolder temp;
  // With a mask of 0 the files show exactly the modes they were created with; a strict mask could
  // hide a creation that asks for too much. The mask belongs to the whole process, so it is put
  // back before the first ASSERT, which may leave the test.
  const mode_t umask_before = ::umask(0);
  auto opened = open_recognition_archive(temp / "data" / "recognition-archive", "a",
                                         RecordedAudio{InMemoryAudio{std::vector<float>(1600, 0.25f), {}, 16000, 1}});
  // The log is written only if the opening succeeded, as there is no archive to dereference
  // otherwise.
  const bool logged = opened && write_session_log(*opened, ArchiveRecord{}).ok();
  ::umask(umask_before);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(logged);
  const auto mode = [](const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
  };
  using std::filesystem::perms;
  // The parent "data" did not exist either, so it too must be created as 0700.
  for (const auto& folder : {temp / "data", temp / "data" / "recognition-archive", opened->folder.path}) {
    EXPECT_EQ(mode(folder), perms::owner_all) << folder;
  }
  for (const char* file : {"audio.wav", "session.log"}) {
    EXPECT_EQ(mode(opened->folder.path / file), perms::owner_read | perms::owner_write) << file;
  }
}

TEST(RecognitionArchive, SpilledAudioIsStreamedIntoAFloatWaveAndAShortSpillIsAnAudioFailure) {
  voxmerin::testing::TempFolder temp;
  std::filesystem::create_directories(temp / "spill");
  std::vector<float> samples(48000);
  // A changing value lets the byte comparison notice samples that are shifted by one, which a
  // constant would hide.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 100) / 100.0f;
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // archive reads it.
  std::ofstream(temp / "spill" / "audio.f32le", std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));

  RecordedAudio whole = SpilledAudio{LiveSpill(temp / "spill" / "audio.f32le", temp / "spill"), 48000};
  auto opened = open_recognition_archive(temp / "root", "a", whole);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->audio_failures.empty());
  const std::string wav = voxmerin::testing::read_file(opened->folder.path / "audio.wav");
  // The header is 12 bytes of RIFF, 8 + 40 of "fmt " and 8 of "data": 68 in all. With 48000
  // samples of 4 bytes the file has 192068 bytes.
  ASSERT_EQ(wav.size(), 68u + 48000 * 4);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // 0x28 is the 40-byte size of the format chunk. The explicit length keeps the zero bytes in the
  // expected string.
  EXPECT_EQ(wav.substr(12, 8), std::string("fmt \x28\x00\x00\x00", 8));
  EXPECT_EQ(wav.substr(20, 2), std::string("\xFE\xFF", 2));
  EXPECT_EQ(wav.substr(60, 4), "data");
  EXPECT_EQ(wav.substr(68), std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 4));

  ArchiveRecord record;
  // Held for 2900 ms but captured 3000 ms: the difference would be negative, and the log shows a
  // loss of 0 ms.
  record.hold_duration_ms = 2900;
  record.captured_audio_duration_ms = 3000;
  const std::string log = session_log_text(*opened, record);
  for (const char* line : {"Частота дискретизации: 16000 Гц\n", "Каналов: 1\n", "Длина аудио в сэмплах: 48000\n",
                           "Длительность захваченного аудио: 3000 мс\n", "Потеря на старте: 0 мс\n",
                           "Сырой текст:\nн/д\n", "Длительность распознавания: н/д\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }

  // The file holds 48000 samples, one less than announced. The archive still opens and lists the
  // problem among its audio failures.
  RecordedAudio short_spill = SpilledAudio{LiveSpill(temp / "spill" / "audio.f32le", temp / "spill"), 48001};
  auto broken = open_recognition_archive(temp / "root", "b", short_spill);
  ASSERT_TRUE(broken);
  ASSERT_EQ(broken->audio_failures.size(), 1u);
  EXPECT_EQ(broken->audio_failures[0].rfind("recognition archive audio stage failed: ", 0), 0u);
}

TEST(RecognitionArchive, SessionLogWritesTheSpeechDetectionAndTheError) {
  // Filled by hand, so the text is checked without touching the disk.
  OpenedArchive archive;
  archive.folder.name = "2026-03-05 14-07-09 (2)";
  // The record sets no captured duration, yet the log must say 4000 ms: 64000 samples at 16000 a
  // second.
  archive.sample_count = 64000;
  archive.sample_rate = 16000;
  archive.channel_count = 1;
  ArchiveRecord record;
  record.raw_text = "привет";
  record.start_display_time = "2026-03-05 14:07:09";
  record.start_unix_ms = 1772719629000;
  record.hotkey_mode = HotkeyMode::Toggle;
  record.recognition_duration_ms = 120;
  model_runner::LiveRecognitionOutcome vad;
  vad.vad_used = true;
  vad.vad_duration_ms = 15;
  // Positions are in samples: 8000 / 16000 gives 0.50 s and 40000 / 16000 gives 2.50 s, so the
  // equal pause below lasts 2000 ms. The cut at 24000 is 1.50 s.
  vad.speech_ranges = {{8000, 40000}};
  vad.pauses = {{8000, 40000}};
  vad.cut_points = {24000};
  vad.chunks = {{0, 64000}};
  vad.recognized_chunks = 1;
  // The reason is printed even though the fallback itself is logged as "нет"; the two lines do not
  // depend on each other.
  vad.fallback_reason = "vad-empty";
  record.segmentation = vad;
  record.status = ArchiveStatus::recognition_error;
  record.error = "model runner died";
  // Comparing the whole text fixes the order of the sections and the blank lines too. Values left
  // unset appear as "н/д", as an empty end time or as 0 ms.
  const std::string expected =
      "=== Результат распознавания ===\nСырой текст:\nпривет\n\nИтоговый текст:\nн/д\n\n=== Сессия ===\n"
      "Директория сессии: 2026-03-05 14-07-09 (2)\nСтатус: recognition_error\nНачало: 2026-03-05 14:07:09\n"
      "Начало Unix: 1772719629000 мс\nКонец: \nКонец Unix: 0 мс\nМикрофон: н/д\nРежим хоткея: toggle\n\n"
      "=== Аудио ===\nДлительность удержания: 0 мс\nЧастота дискретизации: 16000 Гц\nКаналов: 1\n"
      "Длина аудио в сэмплах: 64000\nДлительность захваченного аудио: 4000 мс\nПотеря на старте: 0 мс\n\n"
      "=== Распознавание ===\nДлительность распознавания: 120 мс\n\n=== VAD ===\nVAD использован: да\n"
      "Речевых сегментов VAD: 1\nДиапазоны сегментов VAD: 0.50-2.50 с\n"
      "Паузы между сегментами VAD: 0.50-2.50 с (2000 мс)\nТочек разреза VAD: 1\n"
      "Позиции точек разреза VAD: 1.50 с\nЧанков распознавания после VAD: 1\nРаспознано чанков: 1\n"
      "Диапазоны чанков VAD: 0.00-4.00 с\nFallback на single-chunk: нет\nДлительность VAD сегментации: 15 мс\n"
      "Причина fallback VAD: vad-empty\n\n=== Ошибка ===\nОшибка:\nmodel runner died\n";
  EXPECT_EQ(session_log_text(archive, record), expected);
}

}  // namespace
}  // namespace voxmerin::processing
