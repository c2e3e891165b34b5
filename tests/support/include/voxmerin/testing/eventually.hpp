#pragma once

// Bounded waits for tests that watch other threads.
//
//   ASSERT_TRUE(eventually([&] { return worker.done(); }));
//   EXPECT_EQ(next_within(events), Event::Pressed);

#include <chrono>
#include <optional>
#include <thread>

#include "voxmerin/common/channel.hpp"

namespace voxmerin::testing {

// Polls `done` until it holds (true) or `limit` passes (false).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The next value within `limit`; nothing when none came or the channel closed.
template <class T>
std::optional<T> next_within(Receiver<T>& receiver, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto got = receiver.receive_for(limit);
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

}  // namespace voxmerin::testing
