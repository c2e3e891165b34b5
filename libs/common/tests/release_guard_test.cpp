/*
 * Tests that a ReleaseGuard runs its callback once per claim, however the claim ends: by scope
 * exit, early release, move, assignment or exception. Counters record the calls, and the expected
 * totals build up from block to block within a test.
 */
#include "voxmerin/common/release_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "voxmerin/common/named_thread.hpp"

namespace voxmerin {
namespace {

TEST(ReleaseGuard, TheClaimComesBackOnceWhateverTheOwnerDoes) {
  int released = 0;
  auto count = [&] { ++released; };
  { const ReleaseGuard guard(count); }
  EXPECT_EQ(released, 1) << "scope exit";

  {
    ReleaseGuard guard(count);
    guard.release();
    EXPECT_FALSE(guard.held());
  }
  EXPECT_EQ(released, 2) << "an early release, then the scope exit";

  {
    ReleaseGuard first(count);
    ReleaseGuard second = std::move(first);
    EXPECT_FALSE(first.held());  // NOLINT(bugprone-use-after-move): the moved-from guard is empty
    EXPECT_TRUE(second.held());
  }
  EXPECT_EQ(released, 3) << "moved: only the new owner gives it back";

  int other = 0;
  {
    ReleaseGuard guard(count);
    // Assigning gives back the old claim at once, taking released from 3 to 4; the new claim lasts
    // until the block ends.
    guard = ReleaseGuard([&] { ++other; });
    EXPECT_EQ(released, 4) << "a guard given another claim gives its own back first";
  }
  EXPECT_EQ(other, 1);
}

// A claim carried into a thread's body comes back when the body ends, also
// by an exception, and when the body never runs.
TEST(ReleaseGuard, AClaimMovedIntoAThreadComesBackWhenItsWorkEndsOrNeverStarts) {
  std::atomic<int> released{0};
  auto body_with_claim = [&](bool fail) {
    // std::function needs a body that can be copied, so the guard sits behind a shared_ptr and
    // copies share one claim.
    return [claim = std::make_shared<ReleaseGuard>([&] { ++released; }), fail] {
      // Moved into a local, the claim ends with the body, even while copies of the body still
      // exist.
      const ReleaseGuard held = std::move(*claim);
      if (fail) throw std::runtime_error("the work broke");
    };
  };
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the body throws" : "the body returns");
    const int before = released.load();
    auto thread = NamedThread::spawn("voxmerin-release-test", body_with_claim(fail));
    ASSERT_TRUE(thread.ok()) << thread.error();
    EXPECT_EQ(thread->join().outcome, fail ? JoinOutcome::panicked : JoinOutcome::finished);
    EXPECT_EQ(released.load(), before + 1);
  }
  { std::function<void()> never_run = body_with_claim(false); }
  // Two came back in the loop, and the third comes from destroying the unused body.
  EXPECT_EQ(released.load(), 3) << "a body dropped unrun (a thread that did not start)";
}

}  // namespace
}  // namespace voxmerin
