#pragma once

// A request to stop, shared by whoever may ask for it and the work that looks
// at it. Copies of a token share one flag; once requested it stays requested.
// A token made fresh is never requested until someone asks, so a caller with
// nothing to cancel passes a fresh one.
//
//   CancelToken cancel;
//   auto job = NamedThread::spawn("voxmerin-job", [cancel] {
//     while (!cancel.is_requested()) step();
//   });
//   cancel.request();
//
// Moving a token copies it: a moved-from token still shares the flag.

#include <atomic>
#include <memory>

namespace voxmerin {

class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  CancelToken(const CancelToken&) = default;
  CancelToken& operator=(const CancelToken&) = default;

  void request() const noexcept { flag_->store(true); }
  bool is_requested() const noexcept { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace voxmerin
