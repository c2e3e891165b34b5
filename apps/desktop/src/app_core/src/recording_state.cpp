// The recording runtime's decisions on the dictation record of AppState:
// start, toggle, the end of a start, the stop worker's settlement with the
// processing queue, the update gate and the quick-add claim. Each is one hold
// of the main lock; logging and notification are the caller's.

#include "voxmerin/app_core/app_state.hpp"

namespace voxmerin::app_core {

// Every refusal returns before the record is touched, so a refused start leaves the phase, the id
// counter and the revision as they were. The callback runs with the main lock held, so nothing
// that holds the update service's lock may wait for the main lock.
RecordingStartDecision AppState::decide_recording_start(const std::function<bool()>& blocked_by_update) {
  std::lock_guard lock(mutex_);
  DictationRecord& r = record_;
  // The update service's status lock is taken under the main lock (that order).
  const bool blocked = blocked_by_update && blocked_by_update();
  // Shutdown decides the text when both reasons hold: a start blocked by an update while the
  // program shuts down is "ignored", not "update_blocked".
  if (blocked || r.shutting_down) return {r.shutting_down ? "ignored" : "update_blocked", std::nullopt};
  if (r.update_gate_closed) return {"update_blocked", std::nullopt};
  if (!r.open_for_new_work()) return {"ignored", std::nullopt};
  // The caller gets the id read before the counter moves: with next_recording_id at 7 the start is
  // accepted as 7 and the record keeps 8 for the next one.
  const std::uint64_t id = r.next_recording_id;
  r.next_recording_id = saturating_increment(id);
  r.phase = PhaseStarting{id, false, false};
  bump_revision(r);
  return {"accepted", id};
}

// An idle record only sets d.idle and leaves the start to the caller. A start under way is marked
// for finish_recording_start to stop, and a running recording is handed out as a job. While an
// earlier stop is still being settled the decision goes back with its defaults.
RecordingToggleDecision AppState::decide_recording_toggle() {
  std::lock_guard lock(mutex_);
  DictationRecord& r = record_;
  RecordingToggleDecision d;
  if (r.idle()) {
    d.idle = true;
  } else if (auto* starting = std::get_if<PhaseStarting>(&r.phase)) {
    // The outcome is read before the flag is set: the first toggle during a start gives
    // "deferred", a second one gives "ignored".
    d.outcome = starting->stop_requested ? "ignored" : "deferred";
    starting->stop_requested = true;
    d.recording_id = starting->recording_id;
    bump_revision(r);
  } else if (auto* recording = std::get_if<PhaseRecording>(&r.phase)) {
    // The recording and its id are taken out first, because assigning the phase destroys the
    // PhaseRecording that `recording` points into.
    std::unique_ptr<ActiveRecording> active = std::move(recording->recording);
    const std::uint64_t id = recording->recording_id;
    r.phase = PhaseStopping{};
    bump_revision(r);
    d.outcome = "accepted";
    d.recording_id = id;
    d.job = install_recording_tracker(std::move(active), id);
  }
  return d;
}

// Settles a start with whatever phase it finds now, since a toggle, the update gate or shutdown
// may have acted meanwhile. A null recording only takes a starting phase back to idle. A returned
// value means the caller has a recording to stop; an empty one means there is none.
std::optional<RecordingStartStop> AppState::finish_recording_start(std::unique_ptr<ActiveRecording> recording,
                                                                   std::uint64_t recording_id) {
  std::optional<RecordingStartStop> stop;
  std::unique_ptr<ActiveRecording> dropped;
  {
    std::lock_guard lock(mutex_);
    DictationRecord& r = record_;
    auto* starting = std::get_if<PhaseStarting>(&r.phase);
    if (!recording) {
      if (starting) {
        r.phase = PhaseIdle{};
        bump_revision(r);
      }
    } else if (r.shutting_down) {
      // A recording still held by the phase is moved out first; otherwise the assignment of
      // PhaseIdle would destroy it under the lock.
      if (auto* held = std::get_if<PhaseRecording>(&r.phase)) dropped = std::move(held->recording);
      r.phase = PhaseIdle{};
      bump_revision(r);
      stop = RecordingStartStop{install_recording_tracker(std::move(recording), recording_id), true};
    } else if (starting && !starting->stop_requested) {
      r.phase = PhaseRecording{std::move(recording), starting->recording_id};
      bump_revision(r);
    } else if (starting) {
      // Copied before the phase is replaced, as `starting` points into it. A stop asked for by a
      // toggle gives false here, one asked for by the update gate gives true.
      const bool for_update = starting->discard_requested;
      r.phase = PhaseStopping{};
      bump_revision(r);
      stop = RecordingStartStop{install_recording_tracker(std::move(recording), recording_id), for_update};
    } else {
      // Another party moved the phase on: the new recording is not wanted.
      stop = RecordingStartStop{install_recording_tracker(std::move(recording), recording_id), true};
    }
  }
  // A recording is released (its collector joined) only outside the lock.
  dropped.reset();
  return stop;
}

// Acts only while the phase is stopping, so a late call cannot undo a phase that has since moved
// on.
void AppState::settle_recording_stop() {
  std::lock_guard lock(mutex_);
  if (std::holds_alternative<PhaseStopping>(record_.phase)) {
    record_.phase = PhaseIdle{};
    bump_revision(record_);
  }
}

// On success the phase stays stopping, so the caller still has to end it with
// settle_recording_stop, or with return_recognition_job_place if the job is not queued.
std::optional<RecognitionJobPlace> AppState::claim_recognition_job_place() {
  std::lock_guard lock(mutex_);
  DictationRecord& r = record_;
  if (!std::holds_alternative<PhaseStopping>(r.phase)) return std::nullopt;
  // Shutdown or a closed gate may have come after the stop began; the phase then ends here and no
  // job is counted.
  if (r.shutting_down || r.update_gate_closed) {
    r.phase = PhaseIdle{};
    bump_revision(r);
    return std::nullopt;
  }
  // The place carries the count with this job included: with 2 jobs pending and next_job_id 5 it
  // is {5, 3}, and the record goes on with 3 and 6.
  r.pending_jobs = saturating_increment(r.pending_jobs);
  const std::uint64_t job_id = r.next_job_id;
  r.next_job_id = saturating_increment(job_id);
  bump_revision(r);
  return RecognitionJobPlace{job_id, r.pending_jobs};
}

// Takes back the count that claim_recognition_job_place added and ends the stop. The job id is not
// reused, so ids may have gaps.
void AppState::return_recognition_job_place() {
  std::lock_guard lock(mutex_);
  DictationRecord& r = record_;
  if (!std::holds_alternative<PhaseStopping>(r.phase)) return;
  if (r.pending_jobs > 0) --r.pending_jobs;
  r.phase = PhaseIdle{};
  bump_revision(r);
}

// Uses the worker's own mutex and leaves the record alone: if this fails, a place claimed before
// stays counted until it is returned.
Result<void, std::string> AppState::enqueue_recognition_job(std::uint64_t job_id, RecognitionJob job) {
  std::lock_guard lock(processing_mutex_);
  if (!processing_worker_) return Err(std::string("processing worker is unavailable"));
  return processing_worker_->enqueue_recognition_job(job_id, std::move(job));
}

// The outcome is worked out from the phase for opening and closing alike, but only closing marks a
// start or takes a recording away.
RecordingUpdateGateDecision AppState::set_recording_update_gate(bool blocked) {
  std::lock_guard lock(mutex_);
  DictationRecord& r = record_;
  RecordingUpdateGateDecision d;
  auto* starting = std::get_if<PhaseStarting>(&r.phase);
  auto* recording = std::get_if<PhaseRecording>(&r.phase);
  if (starting) {
    // Both flags must already be set for "ignored"; after a plain toggle the discard is still new,
    // so the answer is "deferred".
    d.outcome = starting->stop_requested && starting->discard_requested ? "ignored" : "deferred";
    d.recording_id = starting->recording_id;
  } else if (recording) {
    d.outcome = "accepted";
    d.recording_id = recording->recording_id;
  } else if (std::holds_alternative<PhaseStopping>(r.phase)) {
    d.outcome = r.update_gate_closed ? "ignored" : "accepted";
  }
  const bool changed = r.update_gate_closed != blocked;
  r.update_gate_closed = blocked;
  // Opening the gate later does not clear these flags here, so a start marked now still ends as a
  // discarded one.
  if (blocked && starting) {
    starting->stop_requested = true;
    starting->discard_requested = true;
  }
  // This branch does not depend on `changed`: a recording found while the gate is already closed
  // is stopped too. The revision moves once for the gate and the phase together.
  if (blocked && recording) {
    std::unique_ptr<ActiveRecording> active = std::move(recording->recording);
    const std::uint64_t id = recording->recording_id;
    r.phase = PhaseStopping{};
    d.job = install_recording_tracker(std::move(active), id);
    bump_revision(r);
    d.revision_changed = true;
  } else if (changed) {
    bump_revision(r);
    d.revision_changed = true;
  }
  return d;
}

// The test and the claim share one hold of the lock, so no recording start can be accepted between
// them. A caller that gets true must call end_text_selection.
bool AppState::try_begin_text_selection() {
  std::lock_guard lock(mutex_);
  DictationRecord& r = record_;
  if (!r.open_for_new_work()) return false;
  r.text_selection_active = true;
  bump_revision(r);
  return true;
}

void AppState::end_text_selection() {
  {
    std::lock_guard lock(mutex_);
    record_.text_selection_active = false;
    bump_revision(record_);
  }
  // Waiters are woken after the lock is released, so they can take it at once.
  changed_.notify_all();
}

bool AppState::shutting_down() {
  std::lock_guard lock(mutex_);
  return record_.shutting_down;
}

}  // namespace voxmerin::app_core
