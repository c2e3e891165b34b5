/*
 * Passes the events of one logind monitor on to any number of handlers and keeps the lock flag up
 * to date. The monitor's callback reaches dispatch through a weak pointer, so an event after the
 * object's end is dropped. A subscription erases its handler when destroyed, and mutex_ guards the
 * handlers, the monitor and the start error.
 */
#include "session_events.hpp"

#include <vector>

namespace voxmerin::app_core {

namespace {

// A subscription: removes its handler when it goes.
class Subscription final : public platform::SessionMonitor {
 public:
  Subscription(std::weak_ptr<SessionEvents> events, std::function<void()> remove)
      : events_(std::move(events)), remove_(std::move(remove)) {}
  ~Subscription() override {
    if (events_.lock()) remove_();
  }

 private:
  std::weak_ptr<SessionEvents> events_;
  std::function<void()> remove_;
};

}  // namespace

Result<void, std::string> SessionEvents::start(GMainContext* context) {
  std::weak_ptr<SessionEvents> weak = weak_from_this();
  auto monitor = platform::start_logind_session_monitor(context, [weak](platform::SessionEvent event) {
    if (auto self = weak.lock()) self->dispatch(event);
  });
  std::lock_guard lock(mutex_);
  if (!monitor) {
    start_error_ = monitor.error();
    return Err(std::move(monitor).error());
  }
  monitor_ = std::move(*monitor);
  start_error_.reset();
  return Ok{};
}

Result<std::unique_ptr<platform::SessionMonitor>, std::string> SessionEvents::subscribe(
    platform::SessionEventHandler handler) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // Only a failed start refuses handlers; subscribing before start is allowed.
    if (start_error_) return Err(*start_error_);
    id = next_id_++;
    handlers_.emplace(id, std::move(handler));
  }
  std::weak_ptr<SessionEvents> weak = weak_from_this();
  return std::unique_ptr<platform::SessionMonitor>(std::make_unique<Subscription>(weak, [weak, id] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->handlers_.erase(id);
    }
  }));
}

void SessionEvents::dispatch(platform::SessionEvent event) {
  // The flag changes before any handler runs, so handlers already see the new state.
  if (event == platform::SessionEvent::lock) lock_->locked = true;
  if (event == platform::SessionEvent::unlock) lock_->locked = false;
  std::vector<platform::SessionEventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    // Handlers are copied and run without the mutex, so one may subscribe or unsubscribe without a
    // deadlock. One removed meanwhile may still get this event.
    for (const auto& [id, handler] : handlers_) handlers.push_back(handler);
  }
  for (const auto& handler : handlers) handler(event);
}

}  // namespace voxmerin::app_core
