// Booking dictations, the History page operations and the statistics.

#include "store_test_support.hpp"
#include "voxmerin/desktop_data/history.hpp"

namespace voxmerin::desktop_data_test {
namespace {

// Books dictations through the real transaction, so that the counters, the history and the file
// change together as they do for a finished dictation.
class HistoryTest : public LoadedStoreTest {
 protected:
  // Takes the spoken text and its duration in milliseconds. If booking fails, the test is marked
  // as failed and goes on with an empty record.
  LastDictation book(std::string text, std::uint64_t ms, LastDictationStatus status = LastDictationStatus::Inserted) {
    auto r = store_->transact(
        [&](DesktopDataFile& f) { return record_dictation_in_desktop_data(f, text, ms, status, store_->io()); });
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : LastDictation{};
  }
};

// Unicode spaces such as U+00A0, U+3000 and U+2028 separate words just like a tab or a newline.
// Punctuation does not, so "a,b-c" is one word.
TEST(WordCountTest, RunsOfNonSpace) {
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words(" \t\n\u00A0\u3000"), 0u);
  EXPECT_EQ(count_words("  раз  два\t\tтри\nчетыре\u00A0пять\u2028шесть "), 6u);
  EXPECT_EQ(count_words("a,b-c"), 1u);
}

TEST_F(HistoryTest, BookingAddsSavedTimeOnlyWhenDictationWasFaster) {
  const std::string ten = "one two three four five six seven eight nine ten";
  book(ten, 4000);
  auto s = desktop_data_store_overview_statistics(*store_);
  // A word counts as 1500 ms of typing: ten words make 15000 ms, less 4000 ms of speech leaves
  // 11000 saved. The average is 10 * 60000 / 4000 = 150 words per minute.
  EXPECT_EQ(s, (OverviewStatistics{10, 11000, 10, 4000, 150}));
  book(ten, 20000);
  s = desktop_data_store_overview_statistics(*store_);
  // 20000 ms is slower than the 15000 ms of typing, so nothing is added and nothing is taken away.
  // The average becomes 20 * 60000 / 24000 = 50.
  EXPECT_EQ(s, (OverviewStatistics{20, 11000, 20, 24000, 50}));
  EXPECT_EQ(file_on_disk().dailyWordCounts, (std::map<std::string, std::uint64_t>{{"2024-01-31", 20}}));
}

// The last dictation keeps the text exactly as spoken, while the history entry is trimmed.
TEST_F(HistoryTest, BookingKeepsTheNewestHundredAndTrimsHistoryText) {
  LastDictation first = book("  first  ", 1000);
  EXPECT_EQ(first.text, "  first  ");
  EXPECT_EQ(first.wordCount, 1u);
  EXPECT_EQ(memory().history.items.front().text, "first");
  EXPECT_EQ(first.id.rfind("dictation-1706695200000-", 0), 0u);
  EXPECT_EQ(first.createdAt, "1706695200000");
  // With "first" this makes 101 bookings, so the oldest entry falls out. The revision still counts
  // all 101.
  for (int i = 0; i < 100; ++i) book("w" + std::to_string(i), 1000);
  const DesktopDataFile f = memory();
  ASSERT_EQ(f.history.items.size(), 100u);
  EXPECT_EQ(f.history.items.front().text, "w99");
  EXPECT_EQ(f.history.items.back().text, "w0");
  EXPECT_EQ(f.historyRevision, 101u);
  EXPECT_NE(f.history.items[0].id, f.history.items[1].id);  // same millisecond, other sequence
  EXPECT_EQ(file_on_disk().history, f.history);
}

TEST_F(HistoryTest, HistoryOffStillUpdatesLastDictationAndStatistics) {
  ASSERT_TRUE(desktop_data_store_set_history_enabled(*store_, false).ok());
  // Read after the switch was turned off, because that change raises the revision itself.
  const std::uint64_t revision = memory().historyRevision;
  book("a b", 100, LastDictationStatus::InsertionFailed);
  const DesktopDataFile f = memory();
  EXPECT_TRUE(f.history.items.empty());
  EXPECT_EQ(f.historyRevision, revision);
  ASSERT_TRUE(f.lastDictation);
  EXPECT_EQ(f.lastDictation->status, LastDictationStatus::InsertionFailed);
  EXPECT_EQ(f.overview.totalWords, 2u);
}

// The two bookings fall on either side of midnight UTC. The saved time starts again with the new
// day: 1500 - 100 = 1400, without the 4400 of the day before.
TEST_F(HistoryTest, MidnightStartsANewDay) {
  clock_.set_system(SystemTime(std::chrono::seconds(1706745599)));  // 2024-01-31T23:59:59Z
  book("a b c", 100);
  clock_.advance(std::chrono::seconds(2));
  book("d", 100);
  const DesktopDataFile f = memory();
  EXPECT_EQ(f.overviewDay, 20240201u);
  EXPECT_EQ(f.overview.todaySavedTimeMs, 1400u);
  EXPECT_EQ(f.dailyWordCounts, (std::map<std::string, std::uint64_t>{{"2024-01-31", 3}, {"2024-02-01", 1}}));
  // Asked for the earlier day, the words come from the daily counts (3), but the saved time is 0
  // because the stored value belongs to February 1. The totals cover both days: 4 * 60000 / 200 =
  // 1200.
  EXPECT_EQ(overview_statistics_for_day(f, 20240131), (OverviewStatistics{3, 0, 4, 200, 1200}));
}

TEST_F(HistoryTest, DeleteClearAndSwitchRaiseTheRevisionOnlyOnChange) {
  book("a", 1);
  book("b", 1);
  const std::string id = memory().history.items[0].id;
  // Booking gives each entry its own id, so the duplicate has to be planted. Deleting must then
  // remove both entries while raising the revision once.
  ASSERT_TRUE(store_
                  ->transact([&](DesktopDataFile& f) {
                    f.history.items[1].id = id;
                    return true;
                  })
                  .ok());
  std::uint64_t revision = memory().historyRevision;
  auto deleted = desktop_data_store_delete_history_item(*store_, id);
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(deleted->items.empty());
  EXPECT_EQ(memory().historyRevision, ++revision);
  ASSERT_TRUE(desktop_data_store_delete_history_item(*store_, "nobody").ok());
  ASSERT_TRUE(desktop_data_store_clear_history(*store_).ok());
  EXPECT_EQ(memory().historyRevision, revision);

  book("c", 1);
  revision = memory().historyRevision;
  ASSERT_TRUE(desktop_data_store_set_history_enabled(*store_, false).ok());
  ASSERT_TRUE(desktop_data_store_set_history_enabled(*store_, true).ok());
  ASSERT_TRUE(desktop_data_store_set_history_enabled(*store_, true).ok());
  // Off and on are two changes; the second "on" is none. Switching history off does not delete its
  // entries.
  EXPECT_EQ(memory().historyRevision, revision + 2);
  EXPECT_EQ(memory().history.items.size(), 1u);
  ASSERT_TRUE(desktop_data_store_clear_history(*store_).ok());
  EXPECT_EQ(memory().historyRevision, revision + 3);
  EXPECT_TRUE(file_on_disk().history.items.empty());
}

// Only a dictation whose insertion failed can be claimed. The claim marks it as inserted and saves
// that, so a second claim for the same id comes back empty and the text is not inserted twice.
TEST_F(HistoryTest, FailedDictationIsClaimedOnce) {
  LastDictation ok = book("fine", 1);
  EXPECT_EQ(desktop_data_store_claim_failed_dictation(*store_, ok.id).value_or(ok), std::nullopt);
  LastDictation failed = book(" again ", 1, LastDictationStatus::InsertionFailed);
  auto claimed = desktop_data_store_claim_failed_dictation(*store_, failed.id);
  ASSERT_TRUE(claimed.ok() && *claimed);
  EXPECT_EQ((*claimed)->status, LastDictationStatus::Inserted);
  EXPECT_EQ(file_on_disk().lastDictation->status, LastDictationStatus::Inserted);
  EXPECT_EQ(desktop_data_store_claim_failed_dictation(*store_, failed.id).value_or(failed), std::nullopt);
  EXPECT_EQ(desktop_data_store_last_dictation_preview(*store_)->text, "again");
  EXPECT_EQ(desktop_data_store_last_dictation(*store_)->text, " again ");
}

TEST_F(HistoryTest, AverageAndResetOfStatistics) {
  DesktopDataFile f;
  f.overview = PersistedOverviewTotals{0, 1, 1};
  EXPECT_EQ(overview_statistics_for_day(f, 0).averageWordsPerMinute, 60000u);
  // The product of words and 60000 does not fit into 64 bits, so the average stops at the largest
  // value and does not wrap. A duration of 0 gives 0 and avoids the division.
  f.overview = PersistedOverviewTotals{0, ~0ull, 1};
  EXPECT_EQ(overview_statistics_for_day(f, 0).averageWordsPerMinute, ~0ull);
  f.overview.totalDurationMs = 0;
  EXPECT_EQ(overview_statistics_for_day(f, 0).averageWordsPerMinute, 0u);

  book("a b c", 10);
  // Resets the totals and the daily counts only. The history entry and the last dictation stay.
  auto reset = desktop_data_store_reset_statistics(*store_);
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(*reset, OverviewStatistics{});
  const DesktopDataFile saved = file_on_disk();
  EXPECT_TRUE(saved.dailyWordCounts.empty());
  EXPECT_EQ(saved.history.items.size(), 1u);
  EXPECT_TRUE(saved.lastDictation);
}

}  // namespace
}  // namespace voxmerin::desktop_data_test
