#pragma once

// Multi-producer, single-consumer channel, without a size limit or with a
// capacity.
//
//   auto [tx, rx] = make_channel<Job>();           // no limit
//   auto [tx, rx] = make_channel<Chunk>(64);       // at most 64 queued
//   std::thread producer([tx = tx] () mutable { (void)tx.send(Job{}); });
//   while (auto job = rx.receive()) handle(*job);   // ends once closed and drained
//
// Senders are copied, one per producer. The channel closes when every Sender
// is gone, when the Receiver is gone, or when either side calls close().
// After closing, send() fails with "sending on a closed channel" and hands the
// value back; values sent before closing are still received, and only when
// none is left does receiving fail with "receiving on a closed channel".
//
// With a capacity, send() waits for room; try_send() never waits and tells a
// full channel (Full) apart from a closed one (Disconnected), for producers
// that must not block (audio callbacks, input hooks).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/result.hpp"

namespace voxmerin {

inline constexpr std::string_view kSendOnClosedChannel = "sending on a closed channel";
inline constexpr std::string_view kReceiveOnClosedChannel = "receiving on a closed channel";

// A send on a closed channel; carries the value that was not sent.
template <class T>
struct SendError {
  T value;
  std::string_view message() const { return kSendOnClosedChannel; }
};

// What try_send did with its value (which is dropped unless Sent).
enum class TrySend { Sent, Full, Disconnected };

// A receive on a closed channel with nothing left in it.
struct ReceiveError {
  std::string_view text = kReceiveOnClosedChannel;
  std::string_view message() const { return text; }
  bool operator==(const ReceiveError&) const = default;
};

namespace channel_detail {

template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;  // a value was queued, or the channel closed
  std::condition_variable room;   // a value was taken, or the channel closed
  std::deque<T> queue;
  std::optional<std::size_t> capacity;
  std::size_t senders = 1;
  bool closed = false;

  bool full() const { return capacity && queue.size() >= *capacity; }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
    room.notify_all();
  }
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value` (waiting for room when the channel has a capacity), or
  // hands it back in the error when the channel is closed.
  Result<void, SendError<T>> send(T value) {
    if (!shared_) return Err(SendError<T>{std::move(value)});
    {
      std::unique_lock lock(shared_->mutex);
      shared_->room.wait(lock, [&] { return shared_->closed || !shared_->full(); });
      if (shared_->closed) return Err(SendError<T>{std::move(value)});
      shared_->queue.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    return Ok{};
  }

  // Queues `value` only if that needs no wait.
  TrySend try_send(T value) {
    if (!shared_) return TrySend::Disconnected;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) return TrySend::Disconnected;
      if (shared_->full()) return TrySend::Full;
      shared_->queue.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    return TrySend::Sent;
  }

  // Closes the channel for every sender; queued values stay receivable.
  void close() {
    if (shared_) shared_->close();
  }

  bool is_closed() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
  }

  // How many sent values wait to be received.
  std::size_t queued() const {
    if (!shared_) return 0;
    std::lock_guard lock(shared_->mutex);
    return shared_->queue.size();
  }

 private:
  void release() {
    if (!shared_) return;
    bool last;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
      if (last) shared_->closed = true;
    }
    if (last) {
      shared_->ready.notify_all();
      shared_->room.notify_all();
    }
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for the next value; fails once the channel is closed and empty.
  Result<T, ReceiveError> receive() {
    if (!shared_) return Err(ReceiveError{});
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->closed; });
    return take(lock);
  }

  // The next value if one is queued, nothing if the channel is open and empty;
  // fails once the channel is closed and empty.
  Result<std::optional<T>, ReceiveError> try_receive() {
    if (!shared_) return Err(ReceiveError{});
    std::unique_lock lock(shared_->mutex);
    return take_optional(lock);
  }

  // Like receive(), but gives nothing when `deadline` passes first.
  Result<std::optional<T>, ReceiveError> receive_until(MonotonicTime deadline) {
    if (!shared_) return Err(ReceiveError{});
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait_until(lock, deadline, [&] { return !shared_->queue.empty() || shared_->closed; });
    return take_optional(lock);
  }

  Result<std::optional<T>, ReceiveError> receive_for(std::chrono::nanoseconds timeout) {
    return receive_until(std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<MonotonicTime::duration>(timeout));
  }

  // Closes the channel: further sends fail; queued values stay receivable.
  void close() {
    if (shared_) shared_->close();
  }

  // True once the channel is closed (every sender gone, or close() called);
  // values may still be queued.
  bool is_closed() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
  }

 private:
  T pop(std::unique_lock<std::mutex>& lock) {
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    if (shared_->capacity) {
      lock.unlock();
      shared_->room.notify_one();
    }
    return value;
  }

  Result<T, ReceiveError> take(std::unique_lock<std::mutex>& lock) {
    if (shared_->queue.empty()) return Err(ReceiveError{});
    return pop(lock);
  }

  Result<std::optional<T>, ReceiveError> take_optional(std::unique_lock<std::mutex>& lock) {
    if (shared_->queue.empty()) {
      if (shared_->closed) return Err(ReceiveError{});
      return std::optional<T>();
    }
    return std::optional<T>(pop(lock));
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// A new open channel with one Sender (copy it for more producers), without
// a size limit.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

// The same with room for at least one and at most `capacity` queued values.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  shared->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace voxmerin
