#pragma once

// Multi-producer, single-consumer channel without a size limit.
//
//   auto [tx, rx] = make_channel<Job>();
//   std::thread producer([tx = tx] () mutable { (void)tx.send(Job{}); });
//   while (auto job = rx.receive()) handle(*job);   // ends once closed and drained
//
// Senders are copied, one per producer. The channel closes when every Sender
// is gone, when the Receiver is gone, or when either side calls close().
// After closing, send() fails with "sending on a closed channel" and hands the
// value back; values sent before closing are still received, and only when
// none is left does receiving fail with "receiving on a closed channel".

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
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool closed = false;

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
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

  // Queues `value`, or hands it back in the error when the channel is closed.
  Result<void, SendError<T>> send(T value) {
    if (!shared_) return Err(SendError<T>{std::move(value)});
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) return Err(SendError<T>{std::move(value)});
      shared_->queue.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    return Ok{};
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

 private:
  void release() {
    if (!shared_) return;
    bool last;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
      if (last) shared_->closed = true;
    }
    if (last) shared_->ready.notify_all();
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

 private:
  Result<T, ReceiveError> take(std::unique_lock<std::mutex>&) {
    if (shared_->queue.empty()) return Err(ReceiveError{});
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return value;
  }

  Result<std::optional<T>, ReceiveError> take_optional(std::unique_lock<std::mutex>&) {
    if (shared_->queue.empty()) {
      if (shared_->closed) return Err(ReceiveError{});
      return std::optional<T>();
    }
    std::optional<T> value(std::move(shared_->queue.front()));
    shared_->queue.pop_front();
    return value;
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// A new open channel with one Sender (copy it for more producers).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace voxmerin
