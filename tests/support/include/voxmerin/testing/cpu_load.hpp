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

#include <string>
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

}  // namespace voxmerin::testing
