#pragma once

// A busy machine for the tests and benchmarks that must hold under load,
// kept to two CPUs so that a shared machine stays usable:
// pin_to_two_cpus() pins this process to (at most) two of the CPUs it may
// run on, and every process it starts afterwards (the program, its
// children, test windows) inherits that; CpuLoad then runs busy loops
// there, twice as many as the CPUs. Services started before (the harness)
// are not pinned.
//
//   ASSERT_GT(pin_to_two_cpus(), 0);
//   DesktopProcess app(...);      // runs on the two CPUs
//   CpuLoad load;                 // ... which are now busy
//   ASSERT_EQ(load.error(), "");

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "voxmerin/common/child_process.hpp"

namespace voxmerin::testing {

// The CPUs this process may run on now.
inline int allowed_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
}

// Pins this process to the last two CPUs it may run on (or the one it has);
// the number of CPUs it runs on then, 0 when that failed.
inline int pin_to_two_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && CPU_COUNT(&pinned) < 2; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &pinned);
  }
  if (::sched_setaffinity(0, sizeof pinned, &pinned) != 0) return 0;
  return CPU_COUNT(&pinned);
}

// Busy loops on the CPUs this process may run on, `per_cpu` for each (twice
// as many as those unless told); they end with the object.
class CpuLoad {
 public:
  explicit CpuLoad(int per_cpu = 2) {
    const int loops = per_cpu * allowed_cpus();
    for (int i = 0; i < loops; ++i) {
      SpawnOptions options;
      options.program = "/bin/sh";
      options.args = {"-c", "while :; do :; done"};
      options.stdin_mode = StdioMode::null;
      auto loop = ChildProcess::spawn(options);
      if (!loop) {
        error_ = loop.error();
        return;
      }
      loops_.push_back(std::move(*loop));
    }
    if (loops == 0) error_ = "no CPU to load";
  }

  // "" when the loops run.
  const std::string& error() const { return error_; }
  std::size_t loops() const { return loops_.size(); }

 private:
  std::string error_;
  std::vector<ChildProcess> loops_;  // killed and reaped with the object
};

// The longest a thread of this process woke up late from a short sleep,
// from the probe's creation until worst() is first read: the scheduling
// delay the machine's load gives a thread that waits for its turn, such as
// the sound server's or the program's. Close to zero on an idle machine.
class SchedulingDelayProbe {
 public:
  SchedulingDelayProbe()
      : thread_([this] {
          using clock = std::chrono::steady_clock;
          constexpr auto nap = std::chrono::milliseconds(5);
          while (!stop_.load()) {
            const auto due = clock::now() + nap;
            std::this_thread::sleep_until(due);
            const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - due);
            worst_ = std::max(worst_, late);
          }
        }) {}
  ~SchedulingDelayProbe() { (void)worst(); }
  SchedulingDelayProbe(const SchedulingDelayProbe&) = delete;
  SchedulingDelayProbe& operator=(const SchedulingDelayProbe&) = delete;

  std::chrono::milliseconds worst() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return worst_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::chrono::milliseconds worst_{0};  // written by the thread until it is joined
  std::thread thread_;
};

}  // namespace voxmerin::testing
