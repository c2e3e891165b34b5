/*
 * Runs a function on a named pthread and lets the owner join it, wait until a deadline or detach
 * it. The owner and the running thread share one State. thread_main stores the outcome and sets
 * done under the mutex, then wakes the waiters, which go on to finish_join. An empty state_ means
 * there is nothing left to join, so further joins return a default result at once.
 */
#include "voxmerin/common/named_thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

namespace voxmerin {

struct NamedThread::State {
  std::string name;
  std::function<void()> body;
  pthread_t handle{};
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool panicked = false;
  std::string panic_message;
};

namespace {

// Holds the full name, while the system's copy may be cut; it stays empty on threads that were not
// started through spawn.
thread_local std::string t_thread_name;

}  // namespace

void* NamedThread::thread_main(void* arg) {
  // The thread holds its own reference so that a detached thread keeps its
  // state alive.
  auto* holder = static_cast<std::shared_ptr<State>*>(arg);
  std::shared_ptr<State> state = std::move(*holder);
  delete holder;

  t_thread_name = state->name;
  pthread_setname_np(pthread_self(), os_thread_name(state->name).c_str());

  bool panicked = false;
  std::string message;
  try {
    state->body();
  } catch (const std::exception& e) {
    panicked = true;
    message = e.what();
  } catch (...) {
    panicked = true;
    message = "unknown panic";
  }
  // Destroys whatever the body captured before done is set, so a joiner never resumes while those
  // objects are still alive here.
  state->body = nullptr;
  {
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->panicked = panicked;
    state->panic_message = std::move(message);
  }
  state->done_cv.notify_all();
  return nullptr;
}

// Blocks until the thread held so far has ended, since overwriting state_ would lose the only
// handle to it.
NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    (void)join();
    name_ = std::move(other.name_);
    state_ = std::move(other.state_);
  }
  return *this;
}

NamedThread::~NamedThread() { (void)join(); }

Result<NamedThread, std::string> NamedThread::spawn(std::string name, std::function<void()> body,
                                                    ThreadOptions options) {
  auto state = std::make_shared<State>();
  state->name = name;
  state->body = std::move(body);

  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return Err(std::string("failed to create thread ") + name + ": " + std::strerror(rc));
  // Zero keeps the default stack size.
  if (options.stack_size != 0) {
    rc = pthread_attr_setstacksize(&attr, options.stack_size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return Err(std::string("failed to create thread ") + name + ": " + std::strerror(rc));
    }
  }
  auto* holder = new std::shared_ptr<State>(state);
  rc = pthread_create(&state->handle, &attr, &thread_main, holder);
  pthread_attr_destroy(&attr);
  // No thread started, so thread_main will not free the holder and it must be deleted here.
  if (rc != 0) {
    delete holder;
    return Err(std::string("failed to create thread ") + name + ": " + std::strerror(rc));
  }
  NamedThread thread;
  thread.name_ = std::move(name);
  thread.state_ = std::move(state);
  return thread;
}

bool NamedThread::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

// On a timeout state_ is kept, so the caller may wait again, join or detach later.
JoinResult NamedThread::join_until(MonotonicTime deadline) {
  if (!state_) return {};
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->done_cv.wait_until(lock, deadline, [&] { return state_->done; })) {
      return {JoinOutcome::timed_out, {}};
    }
  }
  return finish_join();
}

JoinResult NamedThread::join() {
  if (!state_) return {};
  // done is set only after the body returns, so a thread waiting here for itself would never wake.
  if (pthread_equal(pthread_self(), state_->handle)) {
    // The thread drops its own handle: it cannot wait for itself.
    release({});
    return {JoinOutcome::detached, {}};
  }
  {
    std::unique_lock lock(state_->mutex);
    state_->done_cv.wait(lock, [&] { return state_->done; });
  }
  return finish_join();
}

// Call only once done is true. After pthread_join the thread can no longer touch the state, so the
// panic fields are read without the lock.
JoinResult NamedThread::finish_join() {
  // The body has ended; the thread only has to return from thread_main.
  pthread_join(state_->handle, nullptr);
  JoinResult result;
  if (state_->panicked) {
    result.outcome = JoinOutcome::panicked;
    result.panic_message = std::move(state_->panic_message);
  }
  state_.reset();
  return result;
}

JoinResult NamedThread::join_or_detach(MonotonicTime deadline, const DetachLog& log) {
  if (!state_) return {};
  if (!pthread_equal(pthread_self(), state_->handle)) {
    JoinResult joined = join_until(deadline);
    if (joined.outcome != JoinOutcome::timed_out) return joined;
  }
  release(log);
  return {JoinOutcome::detached, {}};
}

// Dropping the owner's reference leaves the state alive through the one that thread_main holds.
void NamedThread::release(const DetachLog& log) {
  pthread_detach(state_->handle);
  state_.reset();
  if (log) {
    log(name_);
  } else {
    std::fprintf(stderr, "voxmerin: thread %s was detached while still running\n", name_.c_str());
  }
}

std::string_view current_thread_name() { return t_thread_name; }

std::string os_thread_name(std::string_view name) {
  // Linux allows 16 bytes including the terminator and rejects longer names. With 14 ASCII bytes
  // and then a two-byte character, byte 15 is a continuation, so the cut moves back to 14.
  constexpr std::size_t kLimit = 15;
  if (name.size() <= kLimit) return std::string(name);
  std::size_t cut = kLimit;
  // Step back over continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

}  // namespace voxmerin
