/*
 * Sends session events through SessionEvents and checks both consumers: the shared lock state,
 * which only lock and unlock change here, and a subscriber that receives events in order until its
 * subscription is reset.
 */
#include <gtest/gtest.h>

#include "session_events.hpp"

namespace voxmerin::app_core {
namespace {

using platform::SessionEvent;

TEST(SessionEvents, LockStateAndSubscribersFollowTheSession) {
  auto events = std::make_shared<SessionEvents>();
  auto lock = events->lock_state();
  std::vector<SessionEvent> seen;
  auto subscription = events->subscribe([&](SessionEvent e) { seen.push_back(e); });
  ASSERT_TRUE(subscription);
  events->dispatch(SessionEvent::lock);
  EXPECT_TRUE(lock->is_locked());
  events->dispatch(SessionEvent::suspend);
  EXPECT_TRUE(lock->is_locked()) << "a suspend does not unlock";
  events->dispatch(SessionEvent::unlock);
  EXPECT_FALSE(lock->is_locked());
  // Ends delivery, so the resume below must be missing from seen.
  subscription->reset();
  events->dispatch(SessionEvent::resume);
  EXPECT_EQ(seen, (std::vector<SessionEvent>{SessionEvent::lock, SessionEvent::suspend, SessionEvent::unlock}));
}

}  // namespace
}  // namespace voxmerin::app_core
