#include "voxmerin/platform/injected_input.hpp"

#include <algorithm>

namespace voxmerin::platform {

void InjectedKeyJournal::record(InjectedKey key, MonotonicTime sent_at) {
  std::lock_guard lock(mutex_);
  drop_expired(sent_at);
  records_.push_back({key, sent_at});
}

bool InjectedKeyJournal::consume(InjectedKey key, MonotonicTime received_at) {
  std::lock_guard lock(mutex_);
  drop_expired(received_at);
  auto match = std::find_if(records_.begin(), records_.end(), [&](const Record& r) { return r.key == key; });
  if (match == records_.end()) return false;
  records_.erase(match);
  return true;
}

std::size_t InjectedKeyJournal::pending(MonotonicTime now) {
  std::lock_guard lock(mutex_);
  drop_expired(now);
  return records_.size();
}

void InjectedKeyJournal::drop_expired(MonotonicTime now) {
  while (!records_.empty() && records_.front().sent_at + lifetime_ < now) records_.pop_front();
}

InjectedKeyJournal& injected_key_journal() {
  static InjectedKeyJournal journal;
  return journal;
}

}  // namespace voxmerin::platform
