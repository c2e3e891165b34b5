// Store transactions after earlier ones: a failed or declined change leaves
// the memory and the file as they were, and the next change starts from the
// current document, whatever members the earlier changes touched.

#include <atomic>
#include <functional>
#include <thread>

#include "store_test_support.hpp"
#include "voxmerin/desktop_data/history.hpp"

namespace voxmerin::desktop_data_test {
namespace {

using Change = std::function<void(DesktopDataFile&)>;

// Puts one table of changes through three outcomes of a transaction: a write that fails, a change
// that declines and a save that succeeds. The fixture builds a store whose write hook reads a
// shared error number, so a test can switch failure on and off without a new store. After a failed
// or declined change, expect_next_change_starts_from saves one more change and checks the document
// handed to it. A last test has two threads change different large members at once.
struct NamedChange {
  const char* name;
  Change change;
};

// Changes to the large members (history, daily counts) and to small ones.
const std::vector<NamedChange>& changes() {
  // The changes run on the store and again on an expected document, so they must give the same
  // result each time. Their order counts too: editing the last history text needs a non-empty list
  // and so stands before clearing the history.
  static const std::vector<NamedChange> table = {
      {"add a day", [](DesktopDataFile& f) { f.dailyWordCounts["2024-02-01"] = 3; }},
      {"change a day", [](DesktopDataFile& f) { f.dailyWordCounts["2024-01-30"] += 100; }},
      {"clear the days", [](DesktopDataFile& f) { f.dailyWordCounts.clear(); }},
      {"add a history item",
       [](DesktopDataFile& f) {
         f.history.items.insert(f.history.items.begin(), HistoryItem{"dictation-9", "новый текст", "9"});
       }},
      {"edit a history text", [](DesktopDataFile& f) { f.history.items.back().text += " и ещё"; }},
      {"clear the history", [](DesktopDataFile& f) { f.history.items.clear(); }},
      {"settings and key",
       [](DesktopDataFile& f) {
         f.settings.microphoneId = "alsa_input.usb";
         f.commands.ai.apiKey = "sk-new";
       }},
      {"everything",
       [](DesktopDataFile& f) {
         f = default_desktop_data_file(20240201);
         // This member is not in the file, so only the store's memory can carry it to the next
         // change.
         f.historyRevision = 77;
       }},
  };
  return table;
}

class TransactionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    DesktopDataIo failing = io();
    // The hook holds the shared pointers by value, so both counters live as long as the store.
    // Counting create_temp shows whether a write was begun; failing at rename tests the latest
    // point before the new file takes effect, with a temporary file already there to clean up.
    failing.inject_write_failure = [fail = fail_, temps = temps_](AtomicWriteStep s) {
      if (s == AtomicWriteStep::create_temp) ++*temps;
      return s == AtomicWriteStep::rename ? fail->load() : 0;
    };
    DesktopDataFile file = default_desktop_data_file(20240131);
    file.dailyWordCounts = {{"2024-01-29", 4}, {"2024-01-30", 9}, {"2024-01-31", 2}};
    file.history.items = {{"dictation-2", "второй", "2"}, {"dictation-1", "первый", "1"}};
    // Built straight from the document, not loaded, so the file first appears with the saves
    // below.
    store_ = std::make_unique<DesktopDataStore>(path_, std::move(file), failing);
    // Two saved changes first: the store then holds more than one document's worth of state.
    for (const char* day : {"2024-01-28", "2024-01-27"}) {
      ASSERT_TRUE(store_->transact([day](DesktopDataFile& f) {
        f.dailyWordCounts[day] = 1;
        // After both rounds there are five days and four history items, the numbers the thread
        // test starts from.
        f.history.items.push_back(HistoryItem{day, day, "0"});
        return true;
      }));
    }
  }

  DesktopDataFile memory() {
    return store_->read([](const DesktopDataFile& f) { return f; });
  }

  // One saved change that checks it was handed `expected`; afterwards memory
  // and file hold `expected` with that change.
  void expect_next_change_starts_from(DesktopDataFile expected) {
    // The check runs inside the closure because that is where the store's working copy can be
    // seen. Remains of an earlier change in that copy would show here, even when memory() looks
    // right.
    auto r = store_->transact([&](DesktopDataFile& copy) {
      EXPECT_EQ(copy, expected);
      ++copy.importGeneration;
      return true;
    });
    ASSERT_TRUE(r.ok());
    ++expected.importGeneration;
    EXPECT_EQ(memory(), expected);
    DesktopDataFile on_disk = file_on_disk();
    on_disk.historyRevision = expected.historyRevision;  // memory only
    EXPECT_EQ(on_disk, expected);
  }

  std::shared_ptr<std::atomic<int>> fail_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> temps_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<DesktopDataStore> store_;
};

TEST_F(TransactionTest, FailedWriteLeavesMemoryAndFileAndTheNextChangeStartsFromThem) {
  for (const auto& [name, change] : changes()) {
    SCOPED_TRACE(name);
    // Taken afresh in each round, since the check that ends a round saves a change of its own.
    const DesktopDataFile before = memory();
    const std::string bytes = read_file(path_);
    fail_->store(ENOSPC);
    auto r = store_->transact([&](DesktopDataFile& f) {
      change(f);
      return true;
    });
    // Switched off before the checks, because the follow-up change needs a save that works.
    fail_->store(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().os_code, ENOSPC);
    EXPECT_EQ(memory(), before);
    EXPECT_EQ(read_file(path_), bytes);
    // The temporary file made before the failed rename must be gone.
    EXPECT_EQ(folder_entries(folder_), std::vector<std::string>{"desktop-data.json"});
    expect_next_change_starts_from(before);
  }
}

TEST_F(TransactionTest, DeclinedChangeWritesNothingAndLeavesNoTrace) {
  for (const auto& [name, change] : changes()) {
    SCOPED_TRACE(name);
    const DesktopDataFile before = memory();
    const std::string bytes = read_file(path_);
    const int temps = temps_->load();
    // The change works on its copy, then declines.
    auto r = store_->transact_if([&](DesktopDataFile& f) -> std::optional<int> {
      change(f);
      return std::nullopt;
    });
    // Declining is not an error: the result is ok and holds an empty optional.
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    // Equal bytes would not reveal a rewrite with the same content; an unchanged count of
    // temporary files shows that no write was begun.
    EXPECT_EQ(temps_->load(), temps);
    EXPECT_EQ(memory(), before);
    EXPECT_EQ(read_file(path_), bytes);
    expect_next_change_starts_from(before);
  }
}

TEST_F(TransactionTest, SavedChangesFollowOneAnother) {
  // Each change must see the previous one, also when it touched other members.
  DesktopDataFile expected = memory();
  for (const auto& [name, change] : changes()) {
    SCOPED_TRACE(name);
    auto r = store_->transact([&](DesktopDataFile& copy) {
      EXPECT_EQ(copy, expected);
      change(copy);
      return true;
    });
    ASSERT_TRUE(r.ok());
    // The expected document is built up here and not read back from the store, so a change lost in
    // one round would still show in later ones.
    change(expected);
    EXPECT_EQ(memory(), expected);
  }
  // Within the loop only memory is compared; this call also checks the file after the whole
  // series.
  expect_next_change_starts_from(expected);
}

TEST_F(TransactionTest, TwoThreadsChangingTheLargeMembersKeepBothChanges) {
  constexpr int kRounds = 60;
  std::thread days([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(store_->transact([i](DesktopDataFile& f) {
        // The numbers run from 20230101 to 20230160. They only have to give distinct keys, not
        // real calendar days.
        f.dailyWordCounts[daily_word_count_key(20230101 + static_cast<std::uint64_t>(i))] = 1;
        return true;
      }));
    }
  });
  std::thread history([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(store_->transact([i](DesktopDataFile& f) {
        f.history.items.push_back(HistoryItem{"t" + std::to_string(i), "текст", "1"});
        return true;
      }));
    }
  });
  // Both threads must end before the document is read, and they use locals of this test by
  // reference.
  days.join();
  history.join();
  const DesktopDataFile after = memory();
  // Five days come from the set-up and 60 from the first thread; a lost update would make the
  // count smaller.
  EXPECT_EQ(after.dailyWordCounts.size(), 5u + kRounds);
  ASSERT_EQ(after.history.items.size(), 4u + kRounds);
  // Only one thread appends history, so t0 to t59 must follow the four earlier items in order,
  // however the two threads interleave.
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(after.history.items[4 + i].id, "t" + std::to_string(i));
  EXPECT_EQ(file_on_disk(), after);
}

}  // namespace
}  // namespace voxmerin::desktop_data_test
