#pragma once

// Wall-clock and monotonic time behind one interface, so that code that
// stamps or measures time can run against a clock a test moves by hand.
//
//   void Worker::tick(const Clock& clock) { auto now = clock.now_monotonic(); ... }
//   FakeClock clock; clock.advance(std::chrono::seconds(5));

#include <chrono>
#include <cstdint>
#include <mutex>

namespace voxmerin {

using SystemTime = std::chrono::system_clock::time_point;
using MonotonicTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (may jump when the system time is set).
  virtual SystemTime now_system() const = 0;
  // Monotonic time for deadlines and durations.
  virtual MonotonicTime now_monotonic() const = 0;
};

// The real clocks. One shared instance: system_clock().
class SystemClock final : public Clock {
 public:
  SystemTime now_system() const override { return std::chrono::system_clock::now(); }
  MonotonicTime now_monotonic() const override { return std::chrono::steady_clock::now(); }
};
const Clock& system_clock();

// A clock that stands still until the test sets or advances it. Both times
// move together on advance(). Safe to read and move from several threads.
class FakeClock final : public Clock {
 public:
  FakeClock();  // system time 2024-01-01T00:00:00Z, monotonic time at its epoch + 1 h
  FakeClock(SystemTime system, MonotonicTime monotonic);

  SystemTime now_system() const override;
  MonotonicTime now_monotonic() const override;

  void advance(std::chrono::nanoseconds by);
  void set_system(SystemTime t);  // wall-clock jump; monotonic time unchanged

 private:
  mutable std::mutex mutex_;
  SystemTime system_;
  MonotonicTime monotonic_;
};

// Milliseconds since 1970-01-01T00:00:00Z; 0 for times before it.
std::uint64_t unix_millis(SystemTime t);

}  // namespace voxmerin
