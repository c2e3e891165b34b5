#pragma once

// Bounded multi-producer channel and observable threads used by the capture
// path. (Kept private to this library until the shared ones in libs/common
// are available.)

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace voxmerin::audio_detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
};

enum class TrySend { Sent, Full, Disconnected };

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard g(s_->mutex);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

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
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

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
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A thread whose end can be observed and whose result can be taken. An
// exception escaping the body counts as an abnormal end ("panicked").
template <class R>
class JoinHandle {
 public:
  struct State {
    std::mutex mutex;
    bool finished = false;
    bool panicked = false;
    std::optional<R> result;
  };
  struct Outcome {
    bool panicked = false;
    std::optional<R> result;
  };

  // Throws std::system_error when the thread cannot be created.
  static JoinHandle spawn(std::function<R()> body) {
    JoinHandle h;
    h.state_ = std::make_shared<State>();
    h.thread_ = std::thread([state = h.state_, body = std::move(body)]() mutable {
      std::optional<R> result;
      bool panicked = false;
      try {
        result.emplace(body());
      } catch (...) {
        panicked = true;
      }
      body = nullptr;
      std::lock_guard g(state->mutex);
      state->result = std::move(result);
      state->panicked = panicked;
      state->finished = true;
    });
    return h;
  }

  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      detach();
      thread_ = std::move(o.thread_);
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~JoinHandle() { detach(); }

  bool is_finished() const {
    std::lock_guard g(state_->mutex);
    return state_->finished;
  }

  Outcome join() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard g(state_->mutex);
    return Outcome{state_->panicked, std::move(state_->result)};
  }

  // Lets the thread go; it keeps running and frees its own result.
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::thread thread_;
  std::shared_ptr<State> state_;
};

}  // namespace voxmerin::audio_detail
