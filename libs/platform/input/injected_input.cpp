/*
 * Keeps a queue of injected keys with their send times, against which received keys are matched in
 * order. A sender records a burst, then withdraws the tail that did not go out. One mutex guards
 * the queue, and recording, matching and counting first drop expired records from its front.
 */
#include "voxmerin/platform/injected_input.hpp"

#include <algorithm>

namespace voxmerin::platform {

std::uint64_t InjectedKeyJournal::record_burst(std::span<const InjectedKey> keys, MonotonicTime sent_at) {
  std::lock_guard lock(mutex_);
  drop_expired(sent_at);
  const std::uint64_t burst = ++bursts_;
  bool first = true;
  for (const InjectedKey& key : keys) {
    records_.push_back({key, sent_at, burst, first});
    first = false;
  }
  return burst;
}

void InjectedKeyJournal::withdraw(std::uint64_t burst, std::size_t sent) {
  std::lock_guard lock(mutex_);
  std::size_t seen = 0;
  for (auto it = records_.begin(); it != records_.end();) {
    // `seen` counts only this burst's records: with 5 recorded and `sent` 3, the fourth and fifth
    // go.
    if (it->burst == burst && seen++ >= sent) {
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
}

bool InjectedKeyJournal::consume(InjectedKey key, MonotonicTime received_at) {
  std::lock_guard lock(mutex_);
  drop_expired(received_at);
  if (records_.empty()) return false;
  if (records_.front().key == key) {
    records_.pop_front();
    return true;
  }
  // A later burst may match only at its first key, and everything before that is given up: with A
  // B | C D queued, C leaves D, while D matches nothing.
  auto later = std::find_if(records_.begin() + 1, records_.end(),
                            [&](const Record& r) { return r.first_of_burst && r.key == key; });
  if (later == records_.end()) return false;
  records_.erase(records_.begin(), later + 1);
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
