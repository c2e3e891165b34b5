/*
 * Supplies one real clock shared by the whole process, and a fake one whose wall and monotonic
 * times stand still until a caller changes them. One mutex guards both fake times; set_system
 * moves wall time alone.
 */
#include "voxmerin/common/clock.hpp"

namespace voxmerin {

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

FakeClock::FakeClock()
    : FakeClock(SystemTime(std::chrono::seconds(1704067200)), MonotonicTime(std::chrono::hours(1))) {}

FakeClock::FakeClock(SystemTime system, MonotonicTime monotonic) : system_(system), monotonic_(monotonic) {}

SystemTime FakeClock::now_system() const {
  std::lock_guard lock(mutex_);
  return system_;
}

MonotonicTime FakeClock::now_monotonic() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

void FakeClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  system_ += std::chrono::duration_cast<SystemTime::duration>(by);
  monotonic_ += std::chrono::duration_cast<MonotonicTime::duration>(by);
}

void FakeClock::set_system(SystemTime t) {
  std::lock_guard lock(mutex_);
  system_ = t;
}

// A time before the epoch gives 0, because a negative count would wrap to a huge unsigned number.
std::uint64_t unix_millis(SystemTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace voxmerin
