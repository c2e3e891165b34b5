// The file transcription job: the real ffmpeg decodes media made from the tone
// words of the generated test model, the real runner transcribes them; the
// list is the real data store's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "file_test_support.hpp"

namespace voxmerin::file_transcription {
namespace {

// Shared by the tests: one real runner, the tone WAV and the media made from it.
class FileJob : public ::testing::Test {
 protected:
  // Built once for the suite, because every test can share the runner and the media; the store,
  // the core and the folders below are new for each test.
  static void SetUpTestSuite() {
    runner_folder_ = new RunnerFolder(model_runner::testing::Runner::real);
    runner_ = new WorkerFixture(*runner_folder_);
    media_ = new TempFolder("voxmerin-file-job-media");
    std::vector<float> words = voxmerin::testing::privet_mir();
    // Half a second of silence after the words, so the speech does not run up to the end of the
    // file.
    voxmerin::testing::append_silence(words, 0.5);
    voxmerin::testing::write_wav((media_->path() / "tone.wav").string(), words, 16000);
  }
  // In reverse order of creation, as the worker fixture was built on the runner folder.
  static void TearDownTestSuite() {
    delete media_;
    delete runner_;
    delete runner_folder_;
  }

  // Tests also call this between runs to get a fresh list, so "file-1" can be added again and
  // item() reads the current run. The core is made after the store because it is constructed with
  // it.
  void SetUp() override {
    store_ = std::make_unique<DesktopDataStore>(dir_.path() / "desktop-data.json", default_desktop_data_file(20240131),
                                                test_store_io());
    core_ = std::make_unique<RecordingCore>(*store_);
  }
  static fs::path media(std::string_view name) { return media_->path() / name; }

  // Adds the file to the list, claims it and runs the job.
  FileJobResult run(const fs::path& path, std::vector<std::string> programs = {}) {
    // EXPECT and not ASSERT, since a fatal assertion can only return from a void function.
    EXPECT_TRUE(desktop_data_store_add_file_items(*store_, {new_file_item("file-1", path)}).ok());
    auto claim = desktop_data_store_start_next_file_item(*store_);
    EXPECT_TRUE(claim.ok() && claim->has_value());
    claim_ = **claim;
    // An empty program list is what the tests pass when the ordinary FFmpeg should decode.
    FileJobContext context{
        *store_,     *runner_->worker, *core_, std::make_shared<SharedShutdownDeadlines>(), std::move(programs),
        temp_.path()};
    return transcribe_file_task(context, claim_, cancel_);
  }
  // The list holds one item per run; at() throws if it is missing instead of reading past the end.
  FileTranscriptionItem item() { return desktop_data_store_files_snapshot(*store_).items.at(0); }
  std::vector<fs::path> temp_entries() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(temp_.path())) out.push_back(e.path());
    return out;
  }

  static inline RunnerFolder* runner_folder_ = nullptr;
  static inline WorkerFixture* runner_ = nullptr;
  static inline TempFolder* media_ = nullptr;
  TempFolder dir_{"voxmerin-file-job"};
  // Kept apart from the store's folder, so whatever temp_entries() finds was left by the job.
  TempFolder temp_{"voxmerin-file-job-temp"};
  std::unique_ptr<DesktopDataStore> store_;
  std::unique_ptr<RecordingCore> core_;
  // Not renewed by SetUp: a token once requested would cancel the next run too, so tests with
  // several runs assign a new one.
  CancelToken cancel_;
  FileTranscriptionJob claim_;
};

TEST_F(FileJob, AudioAndVideoFilesAreTranscribedWithProgressInOrderAndNoTempFileLeft) {
  // Names a shell or ffmpeg's own option parser would misread.
  const fs::path wav = media("-запись с \"кавычками\" 'и' $HOME.wav");
  fs::copy_file(media("tone.wav"), wav, fs::copy_options::overwrite_existing);
  const fs::path mp3 = media("речь.mp3");
  run_ffmpeg({"-i", media("tone.wav").string(), mp3.string()});
  const fs::path mp4 = media("video clip.mp4");
  // The picture lasts 3 s, and -shortest ends the clip with the shorter stream. The job has to
  // pick the audio out of a file that also has video.
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=64x48:d=3", "-i", media("tone.wav").string(), "-shortest", "-c:v",
              "mpeg4", "-c:a", "aac", mp4.string()});

  for (const fs::path& path : {wav, mp3, mp4}) {
    SCOPED_TRACE(path.filename().string());
    SetUp();
    cancel_ = CancelToken();
    ASSERT_EQ(run(path), FileJobResult::completed);
    auto done = item();
    EXPECT_EQ(done.status, FileTranscriptionStatus::Completed);
    EXPECT_EQ(done.text, "привет мир");
    ASSERT_EQ(done.subtitleSegments.size(), 1u);
    EXPECT_EQ(done.subtitleSegments[0].startSample, 0u);
    // At 16 kHz, 30000 samples are 1.875 s, so the range must cover nearly all the speech; the
    // exact end is left open.
    EXPECT_GT(done.subtitleSegments[0].endSample, 30'000u);  // about 2 s of audio
    // Comparing the whole list checks the values and their order, and also that no step is
    // reported twice.
    EXPECT_EQ(core_->progress, (std::vector<float>{25.0f, 35.0f, 90.0f, 100.0f}));
    EXPECT_TRUE(temp_entries().empty());
  }
}

TEST_F(FileJob, FailuresAreStoredWithTheirCodesAndDetails) {
  voxmerin::testing::write_file(media("broken.mp3"), "this is not audio at all");
  const fs::path silent_video = media("no audio.mp4");
  // A valid file with a video stream alone: it opens, but there is no sound to decode.
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48:d=1", "-c:v", "mpeg4", silent_video.string()});
  fs::create_directories(media("a folder"));

  // The reported flag picks two expectations at once: an unexpected error with its detail among
  // the reports, or an expected one with its detail in the log.
  struct Case {
    std::string name;
    fs::path path;
    std::vector<std::string> programs;
    std::string code, detail_prefix;
    bool reported;
  };
  // The two program cases differ in the list walk. With both names missing, the detail names the
  // last one, so the job went on to it. A first entry that exists but cannot be executed fails at
  // once, although a usable ffmpeg follows it.
  const std::vector<Case> cases = {
      {"corrupt file", media("broken.mp3"), {}, "file_audio_unreadable", "FFmpeg не смог прочитать файл: ", false},
      {"no audio stream", silent_video, {}, "file_audio_unreadable", "FFmpeg не смог прочитать файл: ", false},
      {"missing ffmpeg",
       media("tone.wav"),
       {"/nonexistent/ffmpeg", "voxmerin-no-such-ffmpeg"},
       "file_processing_failed",
       "FFmpeg не найден: failed to start voxmerin-no-such-ffmpeg",
       true},
      {"ffmpeg not runnable",
       media("tone.wav"),
       {media("tone.wav").string(), "ffmpeg"},
       "file_processing_failed",
       "Не удалось запустить FFmpeg: ",
       true},
      {"file gone", media("deleted.wav"), {}, "file_unavailable", "No such file or directory", false},
      {"a folder", media("a folder"), {}, "file_unavailable", "selected file no longer exists", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and core for each case, so lines.back() cannot be a line from the case before.
    SetUp();
    EXPECT_EQ(run(c.path, c.programs), FileJobResult::failed);
    auto failed = item();
    EXPECT_EQ(failed.status, FileTranscriptionStatus::Error);
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_EQ(failed.error->code, c.code);
    EXPECT_EQ(failed.error->kind, c.reported ? AppErrorKind::Unexpected : AppErrorKind::Expected);
    // The technical detail goes to the log line or the failure report.
    const auto& lines = c.reported ? core_->reports : core_->logs;
    ASSERT_FALSE(lines.empty());
    // Only the start is compared, because what follows can be the wording of FFmpeg or the system.
    EXPECT_TRUE(lines.back().second.starts_with(c.detail_prefix)) << lines.back().second;
    EXPECT_TRUE(temp_entries().empty());
  }
}

TEST_F(FileJob, CancelDuringDecodeOrTranscriptionStoresNothingAndRemovesTheTempFolder) {
  // A decoder that never ends stands in for a long decode; the cancel comes
  // once it runs.
  const fs::path slow = media("slow-ffmpeg");
  const fs::path running = dir_.path() / "decoder-running";
  // The script creates the marker file first, then exec replaces the shell with sleep, so the
  // process that gets killed is the sleeping one itself and no child is left behind.
  voxmerin::testing::write_file(slow, "#!/bin/sh\n: > '" + running.string() + "'\nexec sleep 30\n");
  fs::permissions(slow, fs::perms::owner_all);
  // Needs its own thread because run() blocks until the job ends. After 60 s it cancels even
  // without the marker, so the token is requested in any case.
  std::thread canceller([&] {
    (void)voxmerin::testing::eventually([&] { return fs::exists(running); }, 60s);
    cancel_.request();
  });
  auto started = std::chrono::steady_clock::now();
  // A cancelled job counts neither as completed nor as failed, which keeps it out of the batch
  // totals.
  EXPECT_EQ(run(media("tone.wav"), {slow.string()}), FileJobResult::not_counted);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // well before the decoder's own 30 s
  ASSERT_FALSE(core_->logs.empty());
  EXPECT_EQ(core_->logs.back().first, "desktop_shutdown_component");  // the forced kill of ffmpeg
  EXPECT_TRUE(core_->logs.back().second.starts_with("component=ffmpeg; outcome=forced_kill"))
      << core_->logs.back().second;
  EXPECT_EQ(item().status, FileTranscriptionStatus::Processing);  // the canceller owns the item's state
  EXPECT_TRUE(temp_entries().empty());

  // The item cancelled in the list after the speech was planned.
  SetUp();
  // The first half requested the old token, which would end this run before it reached the speech.
  cancel_ = CancelToken();
  core_->on_progress = [&](float p) {
    // Only the store is told and the token stays untouched, so the job has to learn of the cancel
    // from the item's state. Stopping at 35, before the text is stored, leaves the item without
    // any.
    if (p == 35.0f) (void)desktop_data_store_cancel_file_item(*store_, "file-1");
  };
  EXPECT_EQ(run(media("tone.wav")), FileJobResult::not_counted);
  EXPECT_EQ(item().status, FileTranscriptionStatus::Cancelled);
  EXPECT_EQ(item().text, "");
  EXPECT_TRUE(temp_entries().empty());
}

TEST(TranscriptLines, AreTrimmedAndBlankOnesSkipped) {
  std::string text;
  EXPECT_TRUE(append_transcript_line(text, "  привет "));
  // The no-break space shows that trimming covers Unicode white space; a line that is blank after
  // it returns false and adds no separator.
  EXPECT_FALSE(append_transcript_line(text, " \t\u00a0"));
  EXPECT_TRUE(append_transcript_line(text, "мир\n"));
  // The line feed stands between lines only, with none at the end.
  EXPECT_EQ(text, "привет\nмир");
}

TEST(TempFolder, NamesAreFreshAndPrivate) {
  TempFolder base("voxmerin-file-temp");
  auto first = create_file_transcription_temp_dir_in(base.path());
  ASSERT_TRUE(first.ok());
  // A folder left with the next name is skipped.
  const std::string prefix = "voxmerin-transcription-" + std::to_string(::getpid()) + "-";
  // Read from the first name instead of assumed, as other tests in this process may have taken
  // numbers already.
  std::uint64_t n = std::stoull(first->folder.filename().string().substr(prefix.size()));
  fs::create_directory(base.path() / (prefix + std::to_string(n + 1)));
  auto second = create_file_transcription_temp_dir_in(base.path());
  ASSERT_TRUE(second.ok());
  // If the first folder got number 7, 8 is occupied by hand and the second call must move on to 9.
  EXPECT_EQ(second->folder.filename().string(), prefix + std::to_string(n + 2));
  EXPECT_EQ(second->pcm_path, second->folder / "audio.pcm");
  EXPECT_EQ(fs::status(second->folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // The PCM file is there, empty and the user's only, before FFmpeg writes it.
  EXPECT_EQ(fs::status(second->pcm_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(second->pcm_path), 0u);

  // A base folder that does not exist is an error; it is not created on the way.
  auto missing = create_file_transcription_temp_dir_in(base.path() / "missing");
  EXPECT_TRUE(missing.error().starts_with("Не удалось создать временную папку: ")) << missing.error();
}

TEST(TempFolder, WithoutABaseItLiesInThePerUserTemporaryFolder) {
  TempFolder temp;
  const char* saved = std::getenv("TMPDIR");
  // Copied, because the setenv below may invalidate the pointer that getenv returned.
  const std::string before = saved ? saved : "";
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  auto made = create_file_transcription_temp_dir();
  // Put back before the assertions, so a failing one cannot leave later tests with a TMPDIR that
  // is already deleted.
  saved ? ::setenv("TMPDIR", before.c_str(), 1) : ::unsetenv("TMPDIR");
  ASSERT_TRUE(made) << made.error();
  // The effective user id in the folder name keeps users of one shared temporary folder apart.
  EXPECT_EQ(made->folder.parent_path(), temp.path() / ("voxmerin-" + std::to_string(::geteuid())));
}

}  // namespace
}  // namespace voxmerin::file_transcription
