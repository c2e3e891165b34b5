/*
 * Adds kBackgroundNiceSteps to the calling thread's nice value, capped at 19, and silently gives
 * up on failure.
 */
#include "voxmerin/common/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace voxmerin {

void run_as_background_thread() {
  const auto tid = static_cast<id_t>(::gettid());
  // A nice value of -1 is legitimate, so only errno, cleared beforehand, can reveal an error.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, std::min(19, nice + kBackgroundNiceSteps));
}

}  // namespace voxmerin
