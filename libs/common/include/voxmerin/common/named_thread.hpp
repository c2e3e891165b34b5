#pragma once

// Named threads with a join bounded by a deadline.
//
// Every thread of the program carries its full name ("voxmerin-processing",
// "voxmerin-model-runner-failures", ...). The full name stays available to
// the thread itself through current_thread_name() for log lines and panic
// texts; the operating system gets the name cut to its 15-byte limit.
//
// An exception that leaves the body is the thread's panic: it is caught at
// the thread's boundary (never std::terminate) and handed to the joiner as
// JoinOutcome::panicked with its message.
//
//   auto worker = NamedThread::spawn("voxmerin-processing", [&] { run(); });
//   if (!worker) return Err(worker.error());
//   auto joined = worker->join_until(std::chrono::steady_clock::now() + 5s);
//   if (joined.outcome == JoinOutcome::timed_out) worker->detach();

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/result.hpp"

namespace voxmerin {

enum class JoinOutcome {
  finished,   // the body returned; the thread is joined
  panicked,   // the body threw; the thread is joined; see panic_message
  timed_out,  // the thread still runs at the deadline; it stays joinable
};

struct JoinResult {
  JoinOutcome outcome = JoinOutcome::finished;
  std::string panic_message;  // what() of the exception, for panicked
};

struct ThreadOptions {
  std::size_t stack_size = 0;  // bytes; 0 = the system default
};

class NamedThread {
 public:
  NamedThread() = default;  // no thread
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  // A thread still joinable at destruction is detached, never waited for.
  ~NamedThread();

  // Starts `body` on a new thread. Fails (with the system's error text) only
  // when the thread cannot be created.
  static Result<NamedThread, std::string> spawn(std::string name, std::function<void()> body,
                                                ThreadOptions options = {});

  const std::string& name() const { return name_; }
  // True while there is a thread that was neither joined nor detached.
  bool joinable() const { return state_ != nullptr; }
  // True once the body has returned or thrown (the thread may still be exiting).
  bool is_finished() const;

  // Waits until the body ends or `deadline` passes. On finished or panicked
  // the thread is joined and no longer joinable; on timed_out it keeps
  // running and stays joinable: call again, or detach(). A thread that is not
  // joinable gives finished.
  JoinResult join_until(MonotonicTime deadline);
  // Waits without a limit.
  JoinResult join();
  // Lets the thread run on without a handle.
  void detach();

 private:
  struct State;
  static void* thread_main(void* arg);
  JoinResult finish_join();
  std::string name_;
  std::shared_ptr<State> state_;
};

// The full name of the calling thread as given to NamedThread::spawn, or ""
// for a thread not started through it (the main thread included).
std::string_view current_thread_name();

// `name` cut to at most 15 bytes at a UTF-8 character boundary: the form the
// operating system keeps.
std::string os_thread_name(std::string_view name);

}  // namespace voxmerin
