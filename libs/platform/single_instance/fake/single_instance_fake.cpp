/*
 * Imitates the single-instance lock within one process. Instances from one hub share a state: the
 * first to acquire stores its callback there, and later ones call it directly on their own thread
 * until the holder releases.
 */
#include <voxmerin/platform/single_instance.hpp>

#include <mutex>

namespace voxmerin::platform {

struct FakeSingleInstanceHub::State {
  std::mutex mutex;
  bool held = false;
  std::function<void(SecondStart)> callback;
};

namespace {

class FakeSingleInstance : public SingleInstance {
 public:
  explicit FakeSingleInstance(std::shared_ptr<FakeSingleInstanceHub::State> state) : state_(std::move(state)) {}
  ~FakeSingleInstance() override { release(); }

  Result<SingleInstanceRole, std::string> acquire(const std::vector<std::string>& args, const std::string& cwd,
                                                  std::function<void(SecondStart)> on_second_start) override {
    std::function<void(SecondStart)> primary;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->held) {
        state_->held = true;
        state_->callback = std::move(on_second_start);
        holder_ = true;
        return SingleInstanceRole::primary;
      }
      // Copied under the mutex but called after it is freed, so the callback may itself acquire or
      // release without a deadlock.
      primary = state_->callback;
    }
    if (primary) primary(SecondStart{args, cwd});
    return SingleInstanceRole::forwarded;
  }

  void release() override {
    std::lock_guard lock(state_->mutex);
    // Only the holder may clear the shared state: destroying a forwarded instance, or releasing
    // twice, leaves it as it is.
    if (!holder_) return;
    holder_ = false;
    state_->held = false;
    state_->callback = nullptr;
  }

 private:
  std::shared_ptr<FakeSingleInstanceHub::State> state_;
  bool holder_ = false;
};

}  // namespace

FakeSingleInstanceHub::FakeSingleInstanceHub() : state_(std::make_shared<State>()) {}

std::unique_ptr<SingleInstance> FakeSingleInstanceHub::make() { return std::make_unique<FakeSingleInstance>(state_); }

}  // namespace voxmerin::platform
