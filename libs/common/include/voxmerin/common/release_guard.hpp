#pragma once

// The one owner of a claim that must be given back: the guard runs its
// release exactly once, when it goes out of scope, whichever way its owner
// leaves (a return, an exception, a body that never ran). Moving it hands
// the duty over; the moved-from guard releases nothing.
//
// A claim taken on one thread and given back by the work it starts moves
// into that work; a closure that must stay copyable (a thread body, a pool
// task) carries it in a shared_ptr and takes it out when it runs, so a
// closure dropped unrun releases it too:
//
//   auto claim = std::make_shared<ReleaseGuard>([state] { state->release_slot(); });
//   NamedThread::spawn("voxmerin-worker", [claim] {
//     const ReleaseGuard held = std::move(*claim);   // released when the body ends
//     work();
//   });

#include <functional>
#include <utility>

namespace voxmerin {

class ReleaseGuard {
 public:
  ReleaseGuard() = default;
  explicit ReleaseGuard(std::function<void()> release) : release_(std::move(release)) {}
  ReleaseGuard(ReleaseGuard&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  ReleaseGuard& operator=(ReleaseGuard&& other) noexcept {
    if (this != &other) {
      release();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
  ~ReleaseGuard() { release(); }

  // Gives the claim back now; later calls and the destructor do nothing.
  void release() {
    if (auto pending = std::exchange(release_, nullptr)) pending();
  }
  // True while the claim is still to be given back.
  bool held() const { return release_ != nullptr; }

 private:
  std::function<void()> release_;
};

}  // namespace voxmerin
