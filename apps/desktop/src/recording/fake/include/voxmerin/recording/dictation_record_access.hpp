#pragma once

// Tests only: puts a dictation record into the state a test starts from (a
// phase, a pending count, a claim, a gate), under the record's lock, and
// wakes its waiters. Program code never reaches the record this way: it asks
// DictationRecordState's operations, which decide and act in one hold.
//
//   DictationRecordAccess::edit(state, [](DictationRecord& r) { r.pending_jobs = 1; });

#include <functional>
#include <mutex>

#include "voxmerin/recording/dictation_state.hpp"

namespace voxmerin::recording::testing {

struct DictationRecordAccess {
  static void edit(DictationRecordState& state, const std::function<void(DictationRecord&)>& change) {
    {
      std::lock_guard hold(state.mutex_);
      change(state.record_);
    }
    state.changed_.notify_all();
  }
};

}  // namespace voxmerin::recording::testing
