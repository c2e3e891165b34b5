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
// Every thread has an owner that stops it and joins it with a deadline. The
// only way to let a thread go is join_or_detach: a thread still running at
// the owner's deadline is detached and the decision is logged. A handle
// dropped while its thread runs waits for it (never a silent detach).
//
//   auto worker = NamedThread::spawn("voxmerin-processing", [&] { run(); });
//   if (!worker) return Err(worker.error());
//   ... ask the body to stop ...
//   worker->join_or_detach(std::chrono::steady_clock::now() + 5s, log_detached);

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
  detached,   // join_or_detach: still running at the deadline, let go and logged
};

// Told the full name of a thread that join_or_detach lets go, so that the
// owner logs the decision.
using DetachLog = std::function<void(std::string_view thread_name)>;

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
  // A thread still joinable at destruction (or when another thread is moved
  // in) is joined: its owner forgot to stop it, and waiting is safe where
  // letting it run on would leave it with freed state. A handle dropped by
  // its own thread cannot wait for itself: that thread is let go, logged.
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
  // Waits until `deadline`; a thread still running then is detached (outcome
  // detached) and `log` is told its name; without a `log` one line goes to
  // standard error. The thread's own state stays alive while it runs, so
  // its body must own (or share) whatever it touches.
  JoinResult join_or_detach(MonotonicTime deadline, const DetachLog& log = {});

 private:
  struct State;
  static void* thread_main(void* arg);
  JoinResult finish_join();
  void release(const DetachLog& log);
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
