/*
 * Covers three helpers that share no state: the registry holding one object per type, the pool
 * running tasks on worker threads, and the filter for the arguments a restart passes on. The pool
 * tests get results back from the workers through promises or an atomic counter, and the timed
 * waits turn a task that never runs into a failure instead of a hang.
 */
#include <voxmerin/shell/restart.hpp>
#include <voxmerin/shell/state_registry.hpp>
#include <voxmerin/shell/task_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace voxmerin {
namespace {

// Two types with the same layout show that the registry tells entries apart by type, not by
// content.
struct Prompt {
  int value = 0;
};
struct Queue {
  int value = 0;
};

TEST(StateRegistry, OneObjectPerTypeAndTheSecondRegistrationFails) {
  StateRegistry states;
  EXPECT_EQ(states.get<Prompt>(), nullptr);
  auto first = std::make_shared<Prompt>(Prompt{1});
  EXPECT_TRUE(states.manage(first));
  EXPECT_FALSE(states.manage(std::make_shared<Prompt>(Prompt{2})));
  // The refused second registration must leave the first object in place, so the same pointer
  // comes back.
  EXPECT_EQ(states.get<Prompt>(), first);
  EXPECT_EQ(states.get<Prompt>()->value, 1);
  EXPECT_FALSE(states.has<Queue>());
  EXPECT_TRUE(states.manage_new<Queue>(Queue{3}));
  EXPECT_EQ(states.get<Queue>()->value, 3);
}

TEST(StateRegistry, AMissingStateIsRefusedWithTheTextThatNamesFieldAndCommand) {
  StateRegistry states;
  auto missing = states.require<Queue>("queue", "get_pending_error_details");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), state_not_managed_text("queue", "get_pending_error_details"));
  states.manage_new<Queue>();
  EXPECT_TRUE(states.require<Queue>("queue", "get_pending_error_details"));
}

TEST(TaskPool, RunsTasksOnNamedWorkersAndSurvivesAThrowingTask) {
  std::promise<std::string> failure;
  // The callback may run on a worker, so `failure` is declared before the pool and outlives it.
  TaskPool pool(2, "voxmerin-blocking-pool-with-a-long-name",
                [&](const std::string& what) { failure.set_value(what); });
  pool.spawn([] { throw std::runtime_error("boom"); });
  std::promise<std::string> name;
  pool.spawn([&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  auto f = failure.get_future();
  auto n = name.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "task panicked: boom");
  ASSERT_EQ(n.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Linux limits a thread name to 15 characters plus the terminator, so the long name is cut after
  // `voxmerin-blocki`.
  EXPECT_EQ(n.get(), "voxmerin-blocki");
}

TEST(TaskPool, ShutdownFinishesQueuedTasksAndRefusesNewOnes) {
  std::atomic<int> done{0};
  TaskPool pool(1, "voxmerin-test");
  for (int i = 0; i < 20; ++i) pool.spawn([&] { ++done; });
  pool.shutdown();
  // With one worker most tasks may still be queued at shutdown; a count of 20 shows it waits for
  // them.
  EXPECT_EQ(done.load(), 20);
  EXPECT_FALSE(pool.spawn([] {}));
}

TEST(Restart, TheHandOffTokenIsNotPassedOn) {
  using Args = std::vector<std::string>;
  // The separate form drops two arguments, flag and value; the `=` form drops one. A trailing flag
  // without a value is dropped alone.
  EXPECT_EQ(restart_arguments({"--hidden", "--admin-handoff-token", "abc", "--show"}), (Args{"--hidden", "--show"}));
  EXPECT_EQ(restart_arguments({"--admin-handoff-token=abc", "x"}), (Args{"x"}));
  EXPECT_EQ(restart_arguments({"--admin-handoff-token"}), Args{});
  EXPECT_EQ(restart_arguments({"--hidden"}), (Args{"--hidden"}));
}

}  // namespace
}  // namespace voxmerin
