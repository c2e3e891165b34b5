// The file transcription worker over the real runner and ffmpeg: batches,
// their event and feedback, cancel, clear, the stop before an update and the
// resume, the exit.

#include <gtest/gtest.h>

#include "file_test_support.hpp"
#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/file_transcription/file_worker.hpp"
#include "voxmerin/testing/eventually.hpp"

namespace voxmerin::file_transcription {
namespace {

using voxmerin::testing::eventually;

// Builds the whole expected payload, so comparing it with an event also catches a missing, extra
// or renamed key.
json::Value counts(std::uint64_t completed, std::uint64_t failed) {
  json::Object o;
  o["completedCount"] = json::Value(completed);
  o["failedCount"] = json::Value(failed);
  return json::Value(std::move(o));
}

// The runner and the media are made once and shared by the suite, while each test gets its own
// store, core, temporary folder and worker. Tests therefore may not change the shared media, apart
// from the "hold" file, which TearDown removes again.
class FileWorker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runner_folder_ = new RunnerFolder(model_runner::testing::Runner::real);
    runner_ = new WorkerFixture(*runner_folder_);
    media_ = new TempFolder("voxmerin-file-worker-media");
    std::vector<float> words = voxmerin::testing::privet_mir();
    voxmerin::testing::write_wav((media_->path() / "tone.wav").string(), words, 16000);
    fs::copy_file(media_->path() / "tone.wav", media_->path() / "tone-2.wav");  // the list refuses a path twice
    voxmerin::testing::write_file(media_->path() / "broken.mp3", "not audio");
    // ffmpeg that hangs while the file "hold" exists beside it.
    const fs::path held = media_->path() / "held-ffmpeg";
    // The script checks for "hold" every 50 ms and then replaces itself with ffmpeg through exec,
    // passing its arguments on unchanged. A test can so keep an item in Processing for as long as
    // it needs, instead of racing a conversion that takes a moment.
    voxmerin::testing::write_file(held, "#!/bin/sh\nwhile [ -e \"" + (media_->path() / "hold").string() +
                                            "\" ]; do sleep 0.05; done\nexec ffmpeg \"$@\"\n");
    // A freshly written file has no execute permission, and the worker starts this one as a
    // program.
    fs::permissions(held, fs::perms::owner_all);
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the runner fixture was built from the runner folder, so the
    // folder goes last.
    delete media_;
    delete runner_;
    delete runner_folder_;
  }

  void SetUp() override {
    auto started = start_file_processing_worker({store_,
                                                 core_,
                                                 runner_->worker,
                                                 [this](std::uint32_t completed, std::uint32_t failed) {
                                                   // Borrows the core's mutex for feedback_, since the
                                                   // callback can come from the worker's thread while
                                                   // the test reads through feedback().
                                                   std::lock_guard lock(core_->mutex);
                                                   feedback_.emplace_back(completed, failed);
                                                 },
                                                 {(media_->path() / "held-ffmpeg").string()},
                                                 temp_.path()});
    // A fatal failure in SetUp skips the test body, so no test runs with a null worker_.
    ASSERT_TRUE(started.ok()) << started.error();
    worker_ = *started;
  }
  void TearDown() override { release(); }

  static fs::path media(std::string_view name) { return media_->path() / name; }
  static void hold(bool on) {
    if (on) {
      // The file's content is of no account; the script only asks whether it exists.
      voxmerin::testing::write_file(media("hold"), "");
    } else {
      fs::remove(media("hold"));
    }
  }
  void add(const std::vector<std::pair<std::string, fs::path>>& files) {
    std::vector<FileTranscriptionItem> items;
    for (const auto& [id, path] : files) items.push_back(new_file_item(id, path));
    // The items go into the store in one call and before the wake-up, so the worker finds all of
    // them when it looks.
    ASSERT_TRUE(desktop_data_store_add_file_items(*store_, items).ok());
    ASSERT_TRUE(worker_->wake().ok());
  }
  FileTranscriptionItem item(std::string_view id) {
    // Searches a fresh snapshot at each call and answers a copy, so a caller that waits for a
    // change must call again. An unknown id fails the test but still answers a default item, as
    // the function has to return something.
    for (const auto& i : desktop_data_store_files_snapshot(*store_).items)
      if (i.id == id) return i;
    ADD_FAILURE() << "no item " << id;
    return {};
  }
  bool status_becomes(std::string_view id, FileTranscriptionStatus status) {
    // Polls through item(), so waiting for an id that is not in the list records a failure at each
    // poll.
    return eventually([&] { return item(id).status == status; }, 10s);
  }
  std::vector<json::Value> batches() {
    std::vector<json::Value> out;
    for (auto& e : core_->events_named(frontend_contract::events::file_batch_completed)) out.push_back(e.second);
    return out;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> feedback() {
    std::lock_guard lock(core_->mutex);
    return feedback_;
  }
  void release() {
    // The hold is lifted before the worker is let go, so a script still in its loop can move on
    // and not keep the end of the test waiting. Removing "hold" when a test has already done so is
    // no error.
    hold(false);
    worker_.reset();
  }

  static inline RunnerFolder* runner_folder_ = nullptr;
  static inline WorkerFixture* runner_ = nullptr;
  static inline TempFolder* media_ = nullptr;
  // The order of these members matters: the store's path comes from dir_ and the core is built
  // from *store_, so each must be declared after what it uses. Destruction runs the other way,
  // with the worker first and the folders last.
  TempFolder dir_{"voxmerin-file-worker"};
  TempFolder temp_{"voxmerin-file-worker-temp"};
  std::shared_ptr<DesktopDataStore> store_ = std::make_shared<DesktopDataStore>(
      dir_.path() / "desktop-data.json", default_desktop_data_file(20240131), test_store_io());
  std::shared_ptr<RecordingCore> core_ = std::make_shared<RecordingCore>(*store_);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> feedback_;
  std::shared_ptr<FileTranscriptionWorker> worker_;
};

TEST_F(FileWorker, ABatchIsProcessedInOrderAndEndsWithOneEventAndItsFeedback) {
  // One item for each outcome: real speech, a file that exists but is not audio, and a path that
  // does not exist. The expected counts are therefore 1 completed and 2 failed, and the two
  // failures come after a success, so they must not undo it.
  add({{"a", media("tone.wav")}, {"b", media("broken.mp3")}, {"c", media("tone.wav.missing")}});
  ASSERT_TRUE(worker_->wake().ok());  // a second wake-up processes nothing twice
  ASSERT_TRUE(eventually([&] { return !batches().empty(); }, 60s));
  EXPECT_EQ(item("a").status, FileTranscriptionStatus::Completed);
  EXPECT_EQ(item("a").text, "привет мир");
  EXPECT_EQ(item("b").status, FileTranscriptionStatus::Error);
  EXPECT_EQ(item("c").status, FileTranscriptionStatus::Error);
  // The first event has already arrived; the pause gives a wrongly repeated event or feedback time
  // to show before the exact comparison.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(batches(), (std::vector<json::Value>{counts(1, 2)}));
  EXPECT_EQ(feedback(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}}));
}

TEST_F(FileWorker, ACancelDuringTheBatchCountsNeitherWayAndSuppressesTheFeedback) {
  hold(true);
  add({{"a", media("tone.wav")}, {"b", media("tone-2.wav")}});
  // Cancelling before this point would hit a queued item, a different case from stopping a running
  // job.
  ASSERT_TRUE(status_becomes("a", FileTranscriptionStatus::Processing));
  auto cancelled = worker_->cancel_task("a");
  // Two layers are checked: the call succeeded, and the optional inside it holds a value.
  ASSERT_TRUE(cancelled.ok() && cancelled->has_value());
  hold(false);
  ASSERT_TRUE(eventually([&] { return !batches().empty(); }, 60s));
  EXPECT_EQ(item("a").status, FileTranscriptionStatus::Cancelled);
  EXPECT_EQ(item("b").status, FileTranscriptionStatus::Completed);
  // Two items went in, but the cancelled one is in neither count, so the event says 1 and 0, not 1
  // and 1.
  EXPECT_EQ(batches(), (std::vector<json::Value>{counts(1, 0)}));
  EXPECT_TRUE(feedback().empty());
  // The cancelled job and the completed one have both left nothing in the temporary folder.
  EXPECT_TRUE(fs::is_empty(temp_.path()));

  // Clearing an idle list is no interruption; a cancelled-only batch sends nothing.
  ASSERT_TRUE(worker_->clear_queue().ok());
  // Held again, so that the clear meets an item in the middle of its work.
  hold(true);
  add({{"c", media("tone.wav")}});
  ASSERT_TRUE(status_becomes("c", FileTranscriptionStatus::Processing))
      << static_cast<int>(item("c").status) << " " << desktop_data_store_files_snapshot(*store_).items.size();
  ASSERT_TRUE(worker_->clear_queue().ok());
  hold(false);
  // An event that must not come can't be waited for, so the test gives it 300 ms. The one batch
  // counted next is that of "a" and "b".
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(batches().size(), 1u);
  EXPECT_TRUE(desktop_data_store_files_snapshot(*store_).items.empty());
}

TEST_F(FileWorker, AStopForUpdateRequeuesTheRunningItemUntilTheResume) {
  hold(true);
  add({{"a", media("tone.wav")}});
  ASSERT_TRUE(status_becomes("a", FileTranscriptionStatus::Processing));
  // The hold is still on, so the item can't finish by itself within the 5 s: the stop has to
  // interrupt it.
  ASSERT_TRUE(worker_->stop_for_update(5s).ok());
  EXPECT_EQ(item("a").status, FileTranscriptionStatus::Queued);
  // new_file_item starts at attempt 1, and going back to the queue makes it 2.
  EXPECT_EQ(item("a").attempt, 2u);
  hold(false);
  // While stopped, a wake-up is accepted without an error but starts nothing. With the hold
  // lifted, only the pause can keep the item queued.
  ASSERT_TRUE(worker_->wake().ok());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(item("a").status, FileTranscriptionStatus::Queued);  // paused

  // This call ends the pause and gets the item going; no further wake() is needed.
  ASSERT_TRUE(worker_->recover_interrupted_tasks().ok());
  ASSERT_TRUE(status_becomes("a", FileTranscriptionStatus::Completed));
  EXPECT_EQ(item("a").text, "привет мир");
}

TEST_F(FileWorker, TheExitStopsTheRunningJobStoresNothingAndEndsTheThread) {
  hold(true);
  add({{"a", media("tone.wav")}});
  ASSERT_TRUE(status_becomes("a", FileTranscriptionStatus::Processing));
  auto budget = core::ShutdownBudget::starting_now();
  worker_->set_shutdown_deadline(budget);
  core::ShutdownIssueLog issues(budget);
  worker_->join(budget, issues);
  // "hold" is never removed before this, so the join can be this quick only if the running job is
  // ended and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - budget.started_at, 2s);
  EXPECT_EQ(issues.size(), 0u);
  // The stored status stays as it was when the exit began: neither cancelled, failed nor requeued.
  EXPECT_EQ(item("a").status, FileTranscriptionStatus::Processing);
  EXPECT_TRUE(batches().empty());
  EXPECT_TRUE(fs::is_empty(temp_.path()));
  // After the join the worker object can still be called, but it refuses work with an error of its
  // own kind.
  EXPECT_EQ(worker_->wake().error().kind, core::FileWorkerErrorKind::shutting_down);
}

TEST(FileBatchSummary, NamesTheCountsAndWarnsOnFailures) {
  struct Case {
    std::uint32_t completed, failed;
    std::string message;
    bool warning;
  };
  // A count of zero is left out of the message: 3 and 0 names only the successes, 0 and 2 only the
  // errors, with another first line. One failure is enough for a warning, even beside 2 successes.
  for (const Case& c : std::vector<Case>{
           {3, 0, "Обработка файлов завершена.\nУспешно: 3.", false},
           {0, 2, "Не удалось распознать файлы.\nОшибок: 2.", true},
           {2, 1, "Обработка файлов завершена.\nУспешно: 2. С ошибкой: 1.", true},
       }) {
    auto s = file_batch_summary(c.completed, c.failed);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.warning, c.warning);
  }
}

}  // namespace
}  // namespace voxmerin::file_transcription
