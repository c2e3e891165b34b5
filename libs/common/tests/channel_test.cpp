/*
 * Tests the channel made by make_channel, from its error texts to several threads sending at once.
 * The tests turn on how the two ends close: queued values can still be received after the senders
 * are gone or the receiver has closed, and only then does receiving fail. Threads are used where a
 * call has to block, with short sleeps to let it get that far.
 */
#include "voxmerin/common/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <atomic>
#include <thread>
#include <vector>

namespace voxmerin {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ErrorTextsAreExact) {
  EXPECT_EQ(SendError<int>{1}.message(), "sending on a closed channel");
  EXPECT_EQ(ReceiveError{}.message(), "receiving on a closed channel");
}

TEST(Channel, BufferedValuesOutliveTheSendersThenReceiveFails) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)).ok());
  ASSERT_TRUE(tx.send(std::make_unique<int>(2)).ok());
  { Sender<std::unique_ptr<int>> gone = std::move(tx); }

  auto first = rx.receive();
  ASSERT_TRUE(first.ok());
  // The first star opens the result and the second the unique_ptr. try_receive puts an optional in
  // between, hence three stars further down.
  EXPECT_EQ(**first, 1);
  auto second = rx.try_receive();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(***second, 2);

  auto after = rx.receive();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "receiving on a closed channel");
  // Closed and drained is an error for every way of receiving, while open but empty is a success
  // without a value.
  EXPECT_FALSE(rx.try_receive().ok());
  EXPECT_FALSE(rx.receive_for(1s).ok());
}

TEST(Channel, StaysOpenWhileAnyCopyOfTheSenderLives) {
  auto [tx, rx] = make_channel<int>();
  // The copy is made before the original is moved away and dropped, so one sender stays alive.
  Sender<int> copy = tx;
  { Sender<int> gone = std::move(tx); }
  auto empty = rx.try_receive();
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
  ASSERT_TRUE(copy.send(5).ok());
  EXPECT_EQ(*rx.receive(), 5);
}

TEST(Channel, CloseRefusesSendsAndHandsTheValueBack) {
  auto [tx, rx] = make_channel<std::string>();
  ASSERT_TRUE(tx.send("kept").ok());
  rx.close();
  auto refused = tx.send("late");
  ASSERT_FALSE(refused.ok());
  // The error carries the unsent value, so a failed send does not lose it.
  EXPECT_EQ(refused.error().value, "late");
  EXPECT_EQ(refused.error().message(), "sending on a closed channel");
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(*rx.receive(), "kept");
  EXPECT_FALSE(rx.receive().ok());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  { Receiver<int> gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1).ok());
}

TEST(Channel, ReceiveWithDeadlineTimesOutOnAnOpenEmptyChannel) {
  auto [tx, rx] = make_channel<int>();
  auto r = rx.receive_for(10ms);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST(Channel, BlockedReceiverWakesWhenTheLastSenderCloses) {
  auto [tx, rx] = make_channel<int>();
  // The sender moves into the thread, so its close() is the last one and must wake the receiver.
  std::thread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.close();
  });
  // The 30 s only bound a failing test; a timeout would be a success without a value and so fail
  // the check below.
  auto r = rx.receive_until(std::chrono::steady_clock::now() + 30s);
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "receiving on a closed channel");
}

TEST(Channel, ManyProducersDeliverEverything) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // Each producer owns a copy of the sender and drops it when its thread ends. With the original
    // dropped below too, the receive loop ends once the last producer is done.
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(p * 1000 + i).ok());
    });
  }
  { Sender<int> gone = std::move(tx); }
  long long sum = 0;
  int count = 0;
  while (auto v = rx.receive()) {
    sum += *v;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 4000);
  // The values p * 1000 + i cover 0 to 3999 once each, which add up to 7998000.
  EXPECT_EQ(sum, 3999LL * 4000 / 2);
}

// With a capacity: try_send tells full from closed, send waits for room, and
// the receiver's close releases a waiting sender.
TEST(Channel, CapacityLimitsTheQueue) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), TrySend::Full);

  std::atomic<bool> sent{false};
  std::thread producer([&, tx = tx]() mutable {
    EXPECT_TRUE(tx.send(4).ok());  // waits until a value is taken
    sent = true;
  });
  // Gives the producer time to block on the full queue, which holds 1 and 2. Taking 1 makes room
  // for 4, so the order that remains is 2, 4.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(*rx.receive(), 1);
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(*rx.receive(), 2);
  EXPECT_EQ(*rx.receive(), 4);

  EXPECT_EQ(tx.try_send(5), TrySend::Sent);
  EXPECT_EQ(tx.try_send(6), TrySend::Sent);
  // The queue is full again with 5 and 6, so this send can only end through the close.
  std::thread blocked([&, tx = tx]() mutable { EXPECT_FALSE(tx.send(7).ok()); });
  std::this_thread::sleep_for(20ms);
  rx.close();
  blocked.join();
  EXPECT_EQ(tx.try_send(8), TrySend::Disconnected);
  EXPECT_TRUE(rx.is_closed());
}

}  // namespace
}  // namespace voxmerin
