// The file transcription list: statuses, attempts and the revision.

#include <cmath>

#include "store_test_support.hpp"
#include "voxmerin/desktop_data/files.hpp"

namespace voxmerin::desktop_data_test {
namespace {

// Starts at attempt 1, the number the tests pass back when they report progress or a result. The
// name is copied from i.path because the parameter has already been moved from.
FileTranscriptionItem item(std::string id, std::string path) {
  FileTranscriptionItem i;
  i.id = std::move(id);
  i.path = std::move(path);
  i.name = i.path;
  i.attempt = 1;
  return i;
}

// Builds the store straight from default data for the day 20240131 and does not load it from
// path_. No file exists at the start, which lets a test prove that list changes never create one.
class FilesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = std::make_shared<DesktopDataStore>(path_, default_desktop_data_file(20240131), io());
  }
  // Returns a copy, so a test has to call it again after each change. An unknown id is reported as
  // a failure and gives an empty item, since a fatal assertion cannot be used in a function that
  // returns a value.
  FileTranscriptionItem get(std::string_view id) {
    for (const auto& i : desktop_data_store_files_snapshot(*store_).items) {
      if (i.id == id) return i;
    }
    ADD_FAILURE() << "no item " << id;
    return {};
  }
  std::uint64_t revision() { return desktop_data_store_files_snapshot(*store_).revision; }

  std::shared_ptr<DesktopDataStore> store_;
};

// The path decides what is a duplicate, not the id. Of "a" and "b", both for /x.wav, the first one
// stays. A batch raises the revision once, and a call that adds nothing leaves it alone.
TEST_F(FilesTest, AddKeepsOneItemPerPath) {
  auto added =
      desktop_data_store_add_file_items(*store_, {item("a", "/x.wav"), item("b", "/x.wav"), item("c", "/y.wav")});
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->revision, 1u);
  ASSERT_EQ(added->items.size(), 2u);
  EXPECT_EQ(added->items[1].id, "c");
  auto again = desktop_data_store_add_file_items(*store_, {item("d", "/y.wav")});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->revision, 1u);
  EXPECT_EQ(again->items.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(path_));  // the list is never saved
}

// Follows one item from start to completion. Starting sets the progress to 12, and later reports
// can only raise it until finishing sets it to 100.
TEST_F(FilesTest, ProgressNeverDecreasesAndFinishCompletes) {
  ASSERT_TRUE(desktop_data_store_add_file_items(*store_, {item("a", "/a")}).ok());
  auto job = desktop_data_store_start_next_file_item(*store_);
  ASSERT_TRUE(job.ok() && *job);
  EXPECT_EQ(**job, (FileTranscriptionJob{"a", "/a", 1}));
  EXPECT_EQ(get("a").progress, 12.0f);
  EXPECT_EQ(get("a").startedAtMs, 1706695200000u);
  // The only item is already running, so there is nothing queued to start. That is an empty result
  // and not an error.
  EXPECT_EQ(desktop_data_store_start_next_file_item(*store_).value_or(std::nullopt), std::nullopt);
  const std::uint64_t r = revision();

  // The fallback turns an error into an empty optional, so this one check covers both a failed
  // call and a report that was ignored. 5 is below 12 and leaves the progress alone, but the text
  // in the same report is still taken.
  ASSERT_TRUE(
      desktop_data_store_update_file_progress(*store_, "a", 1, 5.0f, "part", std::nullopt).value_or(std::nullopt));
  EXPECT_EQ(get("a").progress, 12.0f);
  EXPECT_EQ(get("a").text, "part");
  // NaN must not reach the stored progress, where every later comparison with it would be false.
  ASSERT_TRUE(desktop_data_store_update_file_progress(*store_, "a", 1, NAN, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(get("a").progress, 12.0f);
  ASSERT_TRUE(desktop_data_store_update_file_progress(*store_, "a", 1, 40.0f, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(get("a").progress, 40.0f);
  // Each of the three accepted reports raises the revision, including the two that left the
  // progress at 12.
  EXPECT_EQ(revision(), r + 3);

  auto done =
      desktop_data_store_finish_file_item(*store_, "a", 1, FileTranscriptionOutput{"all", {SubtitleSegment{0, 16000}}});
  ASSERT_TRUE(done.ok() && *done);
  const FileTranscriptionItem a = get("a");
  EXPECT_EQ(a.status, FileTranscriptionStatus::Completed);
  EXPECT_EQ(a.progress, 100.0f);
  EXPECT_EQ(a.text, "all");
  EXPECT_TRUE(a.finishedAtMs);
  // A completed item can have its text edited but cannot be retried.
  EXPECT_TRUE(desktop_data_store_edit_file_text(*store_, "a", "edited").value_or(std::nullopt));
  EXPECT_EQ(get("a").text, "edited");
  EXPECT_EQ(desktop_data_store_retry_file_item(*store_, "a").value_or(std::nullopt), std::nullopt);
}

// Cancelling and retrying each raise the attempt number. A worker that still holds the old number
// can then no longer change the item.
TEST_F(FilesTest, StaleAttemptsAreIgnoredAfterCancelAndRetry) {
  ASSERT_TRUE(desktop_data_store_add_file_items(*store_, {item("a", "/a"), item("b", "/b")}).ok());
  ASSERT_TRUE(desktop_data_store_start_next_file_item(*store_).ok());
  ASSERT_TRUE(desktop_data_store_update_file_progress(*store_, "a", 1, 30, "partial", std::nullopt).ok());
  ASSERT_TRUE(desktop_data_store_cancel_file_item(*store_, "a").value_or(std::nullopt));
  ASSERT_TRUE(desktop_data_store_cancel_file_item(*store_, "b").value_or(std::nullopt));
  EXPECT_TRUE(get("a").finishedAtMs);   // it had started
  EXPECT_FALSE(get("b").finishedAtMs);  // it never started
  const std::uint64_t r = revision();
  // This is the late result of attempt 1. It must neither turn the cancelled item into a completed
  // one nor raise the revision, as nothing changed.
  EXPECT_EQ(desktop_data_store_finish_file_item(*store_, "a", 1, FileTranscriptionOutput{}).value_or(std::nullopt),
            std::nullopt);
  EXPECT_EQ(get("a").status, FileTranscriptionStatus::Cancelled);
  EXPECT_EQ(revision(), r);

  auto retried = desktop_data_store_retry_file_item(*store_, "a");
  ASSERT_TRUE(retried.ok() && *retried);
  // The attempt went from 1 to 2 with the cancel and to 3 with the retry.
  EXPECT_EQ((*retried)->first, 3u);
  EXPECT_EQ(get("a").status, FileTranscriptionStatus::Queued);
  EXPECT_EQ(get("a").text, "");
  // The item is queued again by now, and in that state both another retry and a text edit are
  // turned down.
  EXPECT_EQ(desktop_data_store_retry_file_item(*store_, "a").value_or(std::nullopt), std::nullopt);
  EXPECT_EQ(desktop_data_store_edit_file_text(*store_, "a", "x").value_or(std::nullopt), std::nullopt);
}

// A failed item keeps the partial text it had received, but its subtitle segments are dropped. The
// failed item is also passed over when the next one is started, so "b" gets its turn.
TEST_F(FilesTest, FailureRequeueAndRecovery) {
  ASSERT_TRUE(desktop_data_store_add_file_items(*store_, {item("a", "/a"), item("b", "/b")}).ok());
  ASSERT_TRUE(desktop_data_store_start_next_file_item(*store_).ok());
  ASSERT_TRUE(
      desktop_data_store_update_file_progress(*store_, "a", 1, 50, "kept", std::vector<SubtitleSegment>{{1, 2}}).ok());
  AppError error{"file_transcription_failed", AppErrorKind::Unexpected, "m", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(desktop_data_store_finish_file_item(*store_, "a", 1, error).value_or(std::nullopt));
  FileTranscriptionItem a = get("a");
  EXPECT_EQ(a.status, FileTranscriptionStatus::Error);
  EXPECT_EQ(a.text, "kept");
  EXPECT_TRUE(a.subtitleSegments.empty());
  EXPECT_EQ(a.error, error);

  ASSERT_TRUE(desktop_data_store_start_next_file_item(*store_).ok());  // b
  // "b" is running as attempt 1, so a requeue for attempt 2 is ignored. The matching one puts it
  // back in the queue as attempt 2.
  EXPECT_EQ(desktop_data_store_requeue_file_item(*store_, "b", 2).value_or(std::nullopt), std::nullopt);
  ASSERT_TRUE(desktop_data_store_requeue_file_item(*store_, "b", 1).value_or(std::nullopt));
  EXPECT_EQ(get("b").attempt, 2u);
  // Recovery concerns running items only. With "a" failed and "b" queued it finds nothing to do;
  // once "b" is started again, it goes back to the queue as attempt 3.
  EXPECT_EQ(desktop_data_store_recover_interrupted_file_items(*store_).value_or(std::nullopt), std::nullopt);
  ASSERT_TRUE(desktop_data_store_start_next_file_item(*store_).ok());
  const std::uint64_t r = revision();
  ASSERT_TRUE(desktop_data_store_recover_interrupted_file_items(*store_).value_or(std::nullopt));
  EXPECT_EQ(revision(), r + 1);
  EXPECT_EQ(get("b").status, FileTranscriptionStatus::Queued);
  EXPECT_EQ(get("b").attempt, 3u);
}

TEST_F(FilesTest, ClearAndOverflows) {
  // Clearing an empty list is no change, so the revision stays at 0. After the add makes it 1, the
  // clear that removes an item makes it 2.
  auto cleared = desktop_data_store_clear_file_items(*store_);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->revision, 0u);
  ASSERT_TRUE(desktop_data_store_add_file_items(*store_, {item("a", "/a")}).ok());
  EXPECT_EQ(desktop_data_store_clear_file_items(*store_).value_or(FilesSnapshot{}).revision, 2u);

  // ~0ull is the largest 64-bit value. Adding a new path would wrap the revision to 0, so the call
  // fails instead. The same holds for the attempt number below, which a cancel has to raise.
  FilesSnapshot full{~0ull, {item("a", "/a")}};
  auto r = append_file_tasks(full, {item("b", "/b")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "files snapshot revision overflow");
  FilesSnapshot worn{0, {item("a", "/a")}};
  worn.items[0].attempt = ~0ull;
  auto c = cancel_file_task(worn, "a", 1);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "file task attempt overflow");

  // A failing change leaves the store's list as it was.
  ASSERT_TRUE(desktop_data_store_add_file_items(*store_, {item("x", "/x")}).ok());
  const FilesSnapshot before = desktop_data_store_files_snapshot(*store_);
  // The callback empties the list before it returns the error, so the comparison below would fail
  // if a half-done change were kept.
  auto failed = store_->change_files([](FilesSnapshot& list) -> Result<bool, IoError> {
    list.items.clear();
    return Err(IoError{IoErrorKind::Other, "no", std::nullopt});
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(desktop_data_store_files_snapshot(*store_), before);
}

}  // namespace
}  // namespace voxmerin::desktop_data_test
