// desktop_retry_last_insertion against a real data store and a double of the
// program's window and delivery: which last dictations are retried, what is
// answered for each way the retry ends, and what the store keeps.

#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_command_host.hpp"
#include "voxmerin/desktop_commands/retry_last_insertion.hpp"
#include "voxmerin/desktop_data/history.hpp"
#include "voxmerin/testing/json_lines.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::desktop_commands {
namespace {

using namespace std::chrono_literals;

// Each test puts a last dictation straight into the store, runs the command and compares three
// things: the answer, the stored record and what the host double was asked to do.
class RetryTest : public testing::CommandTest {
 protected:
  // Replaces the whole record, and nullopt removes it. It is also called from inside a delivery,
  // so it relies on the store accepting a write while a retry is under way.
  void set_last(std::optional<LastDictation> last) {
    ASSERT_TRUE(store->transact([&](DesktopDataFile& f) {
      f.lastDictation = last;
      return true;
    }));
  }
  static LastDictation dictation(std::string id, std::string text, LastDictationStatus status) {
    LastDictation last;
    last.id = std::move(id);
    last.text = std::move(text);
    last.createdAt = "1700000000000";
    last.status = status;
    return last;
  }
  // The zero duration keeps the tests from spending real time on the command's last argument.
  Result<HomeSnapshot, AppError> retry(std::string_view id) { return retry_last_insertion(context(), id, 0ms); }
  // Reads the store rather than the answer, so a status that was answered but not saved would be
  // noticed. Nullopt means that there is no last dictation.
  std::optional<LastDictationStatus> stored_status() const {
    auto last = desktop_data_store_last_dictation(*store);
    return last ? std::optional(last->status) : std::nullopt;
  }
};

// The first retry delivers the text and marks the record Inserted. That mark is what refuses the
// second one, so the same text cannot be typed twice.
TEST_F(RetryTest, AFailedDictationIsInsertedOnceAndThenNoLongerOffered) {
  set_last(dictation("d1", "Привет, мир", LastDictationStatus::InsertionFailed));
  auto first = retry("d1");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->lastDictation);
  EXPECT_EQ(first->lastDictation->status, LastDictationStatus::Inserted);
  EXPECT_EQ(stored_status(), LastDictationStatus::Inserted);
  EXPECT_EQ(host.delivered, std::vector<std::string>{"Привет, мир"});
  EXPECT_EQ(host.minimized, 1);
  EXPECT_EQ(state->home_changes(), 1u);

  auto second = retry("d1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "last_insertion_retry_unavailable");
  EXPECT_EQ(host.delivered.size(), 1u);
  EXPECT_EQ(state->home_changes(), 2u) << "the overview is told even when nothing was retried";
}

// The three rows break one condition each: a record exists, its id is the one asked for, and its
// status is InsertionFailed.
TEST_F(RetryTest, OnlyTheStoredFailedDictationWithThisIdIsRetried) {
  struct Case {
    std::string name;
    std::optional<LastDictation> last;
  };
  for (const Case& c : std::vector<Case>{
           {"no last dictation", std::nullopt},
           {"another id", dictation("d2", "текст", LastDictationStatus::InsertionFailed)},
           {"already inserted", dictation("d1", "текст", LastDictationStatus::Inserted)},
       }) {
    set_last(c.last);
    auto answered = retry("d1");
    ASSERT_FALSE(answered) << c.name;
    EXPECT_EQ(answered.error().code, "last_insertion_retry_unavailable") << c.name;
    EXPECT_EQ(json::to_compact(answered.error().kind).value(), "\"expected\"");
    EXPECT_EQ(answered.error().message, "Текст для повторной вставки больше недоступен.");
    EXPECT_FALSE(answered.error().recovery);
    // The whole record is compared, so a refused retry may not alter the text or the time either.
    EXPECT_EQ(desktop_data_store_last_dictation(*store), c.last) << c.name;
  }
  EXPECT_TRUE(host.delivered.empty());
  auto logged = log_of("last_insertion_retry_unavailable");
  // One line for each refused row; the store is shared by the rows, so the log adds up.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].find("message")->as_string(), "latest dictation cannot be retried");
}

// A delivery that showed its own notice, or was called off, leaves the
// dictation failed and is answered with the snapshot, not a second error.
TEST_F(RetryTest, AFailedDeliveryLeavesTheDictationFailed) {
  using text_delivery::DeliveryFailure;
  // The record is set again for each failure, so the second row does not depend on what the first
  // one left.
  for (const DeliveryFailure failure : {DeliveryFailure::reported, DeliveryFailure::cancelled}) {
    SCOPED_TRACE(text_delivery::delivery_failure_text(failure));
    set_last(dictation("d1", "текст", LastDictationStatus::InsertionFailed));
    host.delivery_failure = failure;
    auto answered = retry("d1");
    EXPECT_EQ(stored_status(), LastDictationStatus::InsertionFailed);
    // The command answers with success here, so a caller has to look at the status in the snapshot
    // to learn whether the text went in.
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->lastDictation->status, LastDictationStatus::InsertionFailed);
  }
  EXPECT_TRUE(log_of("last_insertion_retry_failed").empty());
}

TEST_F(RetryTest, ANewerDictationIsNotMarkedByAnOlderRetry) {
  set_last(dictation("d1", "старый", LastDictationStatus::InsertionFailed));
  // The newer dictation has failed as well, so its status alone would let it pass; the differing
  // id is what must stop the mark.
  const LastDictation newer = dictation("d2", "новый", LastDictationStatus::InsertionFailed);
  // The swap happens after the command has chosen d1 and before it marks the result. The old text
  // has been delivered by then, the store holds d2, and marking d2 as Inserted would take away the
  // retry of a text that was never typed.
  host.during_delivery = [&] { set_last(newer); };
  auto answered = retry("d1");
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().code, "last_insertion_retry_failed");
  EXPECT_EQ(answered.error().message, "Не удалось повторно вставить текст.");
  EXPECT_EQ(answered.error().recovery, "Попробуйте ещё раз.");
  EXPECT_EQ(log_of("last_insertion_retry_failed").at(0).find("message")->as_string(),
            "latest dictation changed before retry completed");
  EXPECT_EQ(host.delivered, std::vector<std::string>{"старый"}) << "the text was inserted";
  EXPECT_EQ(desktop_data_store_last_dictation(*store), newer);
}

// With nothing to type the delivery is skipped, but the record is still marked; otherwise a retry
// that has no effect would stay on offer.
TEST_F(RetryTest, AnEmptyTextIsMarkedInsertedWithoutTyping) {
  set_last(dictation("d1", "", LastDictationStatus::InsertionFailed));
  auto answered = retry("d1");
  ASSERT_TRUE(answered);
  EXPECT_TRUE(host.delivered.empty());
  EXPECT_EQ(stored_status(), LastDictationStatus::Inserted);
}

TEST_F(RetryTest, AWindowOrTaskFailureInsertsNothingAndTellsNoWindow) {
  set_last(dictation("d1", "текст", LastDictationStatus::InsertionFailed));
  // The window is minimised before the delivery, so this failure ends the retry with no text
  // handed over.
  host.minimize_failure = "event loop is gone";
  auto unminimized = retry("d1");
  ASSERT_FALSE(unminimized);
  EXPECT_EQ(unminimized.error().code, "last_insertion_retry_failed");
  EXPECT_EQ(log_of("last_insertion_window_minimize_failed").size(), 1u);
  EXPECT_TRUE(host.delivered.empty());

  // Without this reset the retry would stop at the window again and not reach the delivery.
  host.minimize_failure.reset();
  // The double notes the text before it runs this hook, so delivered is no longer empty afterwards
  // and is not checked again. The exception must come back as an AppError with its own log line,
  // not escape from the command.
  host.during_delivery = [] { throw std::runtime_error("key output crashed"); };
  auto panicked = retry("d1");
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().code, "last_insertion_retry_failed");
  EXPECT_EQ(log_of("last_insertion_retry_task_failed").size(), 1u);
  // Neither failure announces a change of the overview, unlike the refused retry in the first
  // test, which does.
  EXPECT_EQ(state->home_changes(), 0u);
  // The dictation stays failed and so can still be retried.
  EXPECT_EQ(stored_status(), LastDictationStatus::InsertionFailed);
}

}  // namespace
}  // namespace voxmerin::desktop_commands
