/*
 * Tests NamedThread and run_as_background_thread: the thread's name, its stack size and priority,
 * and above all how a handle ends. A handle can be joined, joined with a deadline, detached after
 * one, or dropped, and the outcome tells which of these happened and whether the body threw.
 * Threads that must still be running at a certain point poll a release flag, so the tests decide
 * when they finish.
 */
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/common/thread_priority.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace voxmerin {
namespace {

using namespace std::chrono_literals;

// Turns a duration into the point in time that the join calls expect.
MonotonicTime in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(NamedThread, KeepsFullNameAndGivesTheSystemA15ByteCut) {
  // Written by the thread and read only after the join, so no lock is needed.
  std::string seen_full, seen_os;
  auto t = NamedThread::spawn("voxmerin-model-runner-failures", [&] {
    seen_full = std::string(current_thread_name());
    char buffer[64] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    seen_os = buffer;
  });
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->join().outcome, JoinOutcome::finished);
  EXPECT_EQ(seen_full, "voxmerin-model-runner-failures");
  // Linux holds 16 bytes for a thread name with its final zero, which leaves 15: "voxmerin-" is
  // nine, "model-" six more.
  EXPECT_EQ(seen_os, "voxmerin-model-");
  // The test's own thread was not started by NamedThread and so has no name here.
  EXPECT_EQ(current_thread_name(), "");
}

TEST(NamedThread, OsNameCutsAtCharacterBoundary) {
  EXPECT_EQ(os_thread_name("voxmerin-ui"), "voxmerin-ui");
  EXPECT_EQ(os_thread_name("123456789012345"), "123456789012345");
  // "ж" is two bytes: the first fits in bytes 13-14, the second would be
  // split and is dropped whole.
  EXPECT_EQ(os_thread_name("voxmerin-abcd\xD0\xB6\xD0\xB6"), "voxmerin-abcd\xD0\xB6");
  // The name has 14 bytes before the letter, whose second byte would be the sixteenth. The cut
  // therefore leaves 14 bytes, not 15.
  EXPECT_EQ(os_thread_name("voxmerin-abcde\xD0\xB6"), "voxmerin-abcde");
}

TEST(NamedThread, JoinBeforeDeadlineAndPanicIsReported) {
  auto quick = NamedThread::spawn("voxmerin-quick", [] {});
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->join_until(in(10s)).outcome, JoinOutcome::finished);
  EXPECT_FALSE(quick->joinable());

  auto failing = NamedThread::spawn("voxmerin-failing", [] { throw std::runtime_error("worker broke"); });
  ASSERT_TRUE(failing.ok());
  // The exception does not leave the thread, where it would end the process; its text arrives with
  // the join.
  const JoinResult joined = failing->join_until(in(10s));
  EXPECT_EQ(joined.outcome, JoinOutcome::panicked);
  EXPECT_EQ(joined.panic_message, "worker broke");
}

TEST(NamedThread, DeadlinePassesWhileThreadRunsThenJoinsLater) {
  std::atomic<bool> release{false};
  auto slow = NamedThread::spawn("voxmerin-slow", [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow->join_until(in(20ms)).outcome, JoinOutcome::timed_out);
  // A timeout leaves the handle as it was, so the same thread can be joined later.
  EXPECT_TRUE(slow->joinable());
  EXPECT_FALSE(slow->is_finished());
  release = true;
  EXPECT_EQ(slow->join_until(in(10s)).outcome, JoinOutcome::finished);
}

// Letting a thread go is the owner's logged decision after its deadline; a
// dropped handle waits instead; a thread dropping its own handle is let go.
TEST(NamedThread, OnlyJoinOrDetachLetsAThreadGo) {
  // The flags are shared, not captured by reference, because a detached thread may outlive this
  // test's locals.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> detached;
  {
    auto t = NamedThread::spawn("voxmerin-detached", [done, release] {
      while (!*release) std::this_thread::sleep_for(1ms);
      *done = true;
    });
    ASSERT_TRUE(t.ok());
    // The thread waits for release, which is set only later, so the 5 ms are sure to pass. The
    // callback then receives the name of the thread being let go.
    const JoinResult r = t->join_or_detach(in(5ms), [&](std::string_view name) { detached.emplace_back(name); });
    EXPECT_EQ(r.outcome, JoinOutcome::detached);
    EXPECT_FALSE(t->joinable());
  }
  EXPECT_EQ(detached, std::vector<std::string>{"voxmerin-detached"});
  *release = true;
  // A detached thread cannot be joined, so its end is seen by polling, with a limit in case it
  // never comes.
  const auto limit = in(10s);
  while (!*done && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*done);

  // In time: joined, nothing logged.
  auto quick = NamedThread::spawn("voxmerin-quick", [] {});
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->join_or_detach(in(10s), [&](std::string_view name) { detached.emplace_back(name); }).outcome,
            JoinOutcome::finished);
  EXPECT_EQ(detached.size(), 1u);

  // A dropped handle waits for its thread.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    auto t = NamedThread::spawn("voxmerin-dropped", [finished] {
      std::this_thread::sleep_for(30ms);
      *finished = true;
    });
    ASSERT_TRUE(t.ok());
  }
  // Holds only if leaving the scope waited out the thread's 30 ms sleep.
  EXPECT_TRUE(*finished);

  // A thread that drops its own handle does not wait for itself.
  auto holder = std::make_shared<std::optional<NamedThread>>();
  // Keeps the thread away from holder until its own handle has been moved in.
  auto ready = std::make_shared<std::atomic<bool>>(false);
  auto exited = std::make_shared<std::atomic<bool>>(false);
  auto self = NamedThread::spawn("voxmerin-self", [holder, ready, exited] {
    while (!*ready) std::this_thread::sleep_for(1ms);
    // Destroys the thread's handle on that very thread. Waiting here would be a wait for itself,
    // and exited would never be set.
    holder->reset();
    *exited = true;
  });
  ASSERT_TRUE(self.ok());
  holder->emplace(std::move(*self));
  *ready = true;
  const auto self_limit = in(10s);
  while (!*exited && std::chrono::steady_clock::now() < self_limit) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*exited);
}

TEST(NamedThread, StackSizeIsApplied) {
  std::size_t stack = 0;
  auto t = NamedThread::spawn(
      "voxmerin-context",
      [&] {
        pthread_attr_t attr;
        // Reads the attributes of the running thread rather than those it was asked to have. The
        // check is "at least", which allows for a larger stack than requested.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
      },
      ThreadOptions{8 * 1024 * 1024});
  ASSERT_TRUE(t.ok());
  t->join();
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(NamedThread, ABackgroundThreadRunsBelowItsSpawnerAndLeavesItAlone) {
  // On Linux each thread has its own nice value, and getpriority accepts a thread id here.
  auto nice_of_this_thread = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
  const int spawner = nice_of_this_thread();
  // Outside the range of nice values, -20 to 19, so it cannot pass for a real one.
  int nice = -100;
  auto t = NamedThread::spawn("voxmerin-background", [&] {
    run_as_background_thread();
    nice = nice_of_this_thread();
  });
  ASSERT_TRUE(t.ok());
  t->join();
  // The system stops at 19, so a spawner already close to it gets fewer steps.
  EXPECT_EQ(nice, std::min(19, spawner + kBackgroundNiceSteps));
  EXPECT_EQ(nice_of_this_thread(), spawner);
}

}  // namespace
}  // namespace voxmerin
