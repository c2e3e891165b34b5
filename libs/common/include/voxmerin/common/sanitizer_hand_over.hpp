#pragma once

// Hand-overs between threads through a library the thread sanitizer cannot
// see into. GLib's main loop locks with futexes of its own, so a task posted
// to another thread's loop looks to the sanitizer as if its receiver raced
// with its sender. The sender marks the task before it hands it over and the
// receiver marks it before it touches it; everything the sender did before
// is then known to come first. Both are nothing outside the
// thread-sanitizer build.
//
//   mark_handed_over(task);  g_source_set_callback(source, run, task, ...);
//   ... on the loop's thread: mark_taken_over(task); (*task)();

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace voxmerin {

inline void mark_handed_over([[maybe_unused]] const void* what) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(what));
#endif
}

inline void mark_taken_over([[maybe_unused]] const void* what) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(what));
#endif
}

}  // namespace voxmerin
