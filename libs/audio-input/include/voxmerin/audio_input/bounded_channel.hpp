#pragma once

// Bounded multi-producer channel for the capture path: the capture callback,
// the collector and the level listener only ever offer values without
// waiting, so a full queue must be seen as such ("Full") and told apart from
// a receiver that is gone ("Disconnected"). (The channel of libs/common has
// no size limit.)

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace voxmerin {

template <class T>
struct BoundedChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  explicit BoundedChannelState(std::size_t cap) : capacity(cap) {}
};

enum class TrySend { Sent, Full, Disconnected };

template <class T>
class BoundedSender {
 public:
  explicit BoundedSender(std::shared_ptr<BoundedChannelState<T>> s) : s_(std::move(s)) {}
  BoundedSender(const BoundedSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard g(s_->mutex);
      ++s_->senders;
    }
  }
  BoundedSender(BoundedSender&& o) noexcept : s_(std::move(o.s_)) {}
  BoundedSender& operator=(BoundedSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BoundedSender() { reset(); }

  // Never blocks.
  TrySend try_send(T value) {
    if (!s_) return TrySend::Disconnected;
    {
      std::lock_guard g(s_->mutex);
      if (!s_->receiver_alive) return TrySend::Disconnected;
      if (s_->items.size() >= s_->capacity) return TrySend::Full;
      s_->items.push_back(std::move(value));
    }
    s_->ready.notify_one();
    return TrySend::Sent;
  }

  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard g(s_->mutex);
      last = --s_->senders == 0;
    }
    if (last) s_->ready.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<BoundedChannelState<T>> s_;
};

template <class T>
class BoundedReceiver {
 public:
  explicit BoundedReceiver(std::shared_ptr<BoundedChannelState<T>> s) : s_(std::move(s)) {}
  BoundedReceiver(BoundedReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  BoundedReceiver& operator=(BoundedReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  BoundedReceiver(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(const BoundedReceiver&) = delete;
  ~BoundedReceiver() { close(); }

  // Waits for the next value; nullopt once every sender is gone and the
  // queue is empty.
  std::optional<T> recv() {
    std::unique_lock l(s_->mutex);
    s_->ready.wait(l, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop(l);
  }

  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock l(s_->mutex);
    s_->ready.wait_for(l, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop(l);
  }

  std::optional<T> try_recv() {
    std::unique_lock l(s_->mutex);
    return pop(l);
  }

  // True once every sender is gone (values may still be queued).
  bool disconnected() const {
    std::lock_guard g(s_->mutex);
    return s_->senders == 0;
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }
  void close() {
    if (!s_) return;
    std::lock_guard g(s_->mutex);
    s_->receiver_alive = false;
    s_->items.clear();
  }
  std::shared_ptr<BoundedChannelState<T>> s_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<BoundedChannelState<T>>(capacity);
  return {BoundedSender<T>(s), BoundedReceiver<T>(s)};
}

}  // namespace voxmerin
