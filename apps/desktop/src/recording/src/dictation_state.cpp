/*
 * Keeps the application's dictation record and decides, under one lock, which request may change
 * it. A recording goes from idle through starting and recording to stopping and back to idle;
 * pending jobs, the text-output claim and the text selection are tracked beside the phase, so that
 * waiting threads can tell when their turn has come. A stop moves the capture out of the record
 * into a job with its own tracker, through which a shutdown can find the stopping thread. Changes
 * bump the revision, but several methods leave waking the waiters to the caller, through
 * notify_changed or wake_waiters. Where both locks are needed, the record's lock is taken before
 * the tracker's.
 */
#include "voxmerin/recording/dictation_state.hpp"

#include "voxmerin/diagnostics/panic.hpp"

namespace voxmerin::recording {

// ---- RecordingStopTracker ----------------------------------------------------------

std::optional<NamedThread> RecordingStopTracker::register_worker(NamedThread worker) {
  {
    std::lock_guard lock(mutex_);
    // Only a fresh tracker accepts the thread. If the worker has already finished, or a waiter has
    // already given up and taken the tracker, the handle goes back to the caller, who still has to
    // join or release it.
    if (state_ != State::not_registered) return std::optional<NamedThread>(std::move(worker));
    worker_ = std::move(worker);
    state_ = State::registered;
  }
  changed_.notify_all();
  return std::nullopt;
}

// Runs on the worker itself at its end. A worker that ends before its handle was registered leaves
// the state finished, so the late register_worker gets its handle back. A tracker already taken
// stays as it is, because the taker now owns the handle.
void RecordingStopTracker::release_finished_worker() {
  std::optional<NamedThread> own;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::registered) {
      own = std::move(worker_);
      worker_.reset();
      state_ = State::finished;
    } else if (state_ == State::not_registered) {
      state_ = State::finished;
    }
  }
  changed_.notify_all();
  // The calling thread is this handle's own: it is let go, not joined.
  if (own) (void)own->join_or_detach(std::chrono::steady_clock::now(), [](std::string_view) {});
}

// Ends the wait for a stop that has no worker thread, as in drop_active_recording. A registered
// worker is left alone, since its handle must still be joined or released.
void RecordingStopTracker::finish() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::not_registered) state_ = State::finished;
  }
  changed_.notify_all();
}

std::pair<RecordingStopTracker::State, std::optional<NamedThread>> RecordingStopTracker::wait_and_take(
    MonotonicTime deadline) {
  std::unique_lock lock(mutex_);
  // Waits for a registration or a finish, not for the thread to end; joining is up to the caller.
  changed_.wait_until(lock, deadline, [&] { return state_ != State::not_registered; });
  const State was = state_;
  std::optional<NamedThread> worker = std::move(worker_);
  // Moving from an optional leaves it engaged with an emptied handle, so it has to be reset.
  worker_.reset();
  // Set after a timeout too, so a worker that registers late is refused. The returned earlier
  // state tells the cases apart: not_registered means the deadline passed, registered comes with
  // the thread, finished comes without one.
  state_ = State::taken;
  return {was, std::move(worker)};
}

RecordingStopTracker::State RecordingStopTracker::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// ---- the log writers ------------------------------------------------------------------------

namespace {

// A missing id is logged as an explicit null, so the field is present in the log line either way.
json::Value optional_number(std::optional<std::uint64_t> n) { return n ? json::Value(*n) : json::Value(nullptr); }

}  // namespace

std::string_view recording_request_outcome_name(RecordingRequestOutcome outcome) {
  switch (outcome) {
    case RecordingRequestOutcome::requested: return "requested";
    case RecordingRequestOutcome::accepted: return "accepted";
    case RecordingRequestOutcome::deferred: return "deferred";
    case RecordingRequestOutcome::update_blocked: return "update_blocked";
    case RecordingRequestOutcome::ignored: break;
  }
  return "ignored";
}

void log_recording_request(core::CoreServices& core, const core::RecordingRequest& request, std::string_view event,
                           std::optional<std::uint64_t> recording_id, RecordingRequestOutcome outcome) {
  core.log(AppLogLevel::info, event, "recording request",
           log_fields_from_4_pairs({"source", request.source}, {"request_id", optional_number(request.request_id)},
                                   {"recording_id", optional_number(recording_id)},
                                   {"outcome", std::string(recording_request_outcome_name(outcome))}));
}

void log_recording_transition(core::CoreServices& core, std::uint64_t recording_id, MonotonicTime since,
                              std::string_view event, std::string_view outcome) {
  core.log(AppLogLevel::info, event, "recording transition",
           log_fields_from_3_pairs({"recording_id", recording_id}, {"outcome", std::string(outcome)},
                                   {"elapsed_ms", core::whole_millis(std::chrono::steady_clock::now() - since)}));
}

// ---- the record ----------------------------------------------------------------------------

DictationRecordState::DictationRecordState(std::shared_ptr<core::CoreServices> core,
                                           std::function<void()> request_ui_sync, CancelToken program_stop)
    : core_(std::move(core)), request_ui_sync_(std::move(request_ui_sync)) {
  record_.program_stop = std::move(program_stop);
}

// Copies the record under a single lock, so the values belong to one revision. The recording id is
// filled only while starting or recording; in the stopping phase the id has moved on with the stop
// job.
DictationRecordState::RecordView DictationRecordState::view() {
  std::lock_guard lock(mutex_);
  RecordView v;
  v.phase_index = static_cast<int>(record_.phase.index());
  if (auto* s = std::get_if<PhaseStarting>(&record_.phase)) {
    v.recording_id = s->recording_id;
    v.stop_requested = s->stop_requested;
  } else if (auto* r = std::get_if<PhaseRecording>(&record_.phase)) {
    v.recording_id = r->recording_id;
  }
  v.pending_jobs = record_.pending_jobs;
  v.next_job_id = record_.next_job_id;
  v.next_recording_id = record_.next_recording_id;
  v.revision = record_.revision;
  v.text_output_claimed = record_.text_output_claimed;
  v.text_selection_active = record_.text_selection_active;
  v.ai_processing = record_.ai_processing;
  v.text_delivery_started = record_.text_delivery_started;
  v.program_stopping = record_.program_stopping();
  v.update_gate_closed = record_.update_gate_closed();
  return v;
}

// Call this without holding the record's lock, so that the UI callback is free to read the record
// through view().
void DictationRecordState::notify_changed() {
  changed_.notify_all();
  request_ui_sync();
}

// The empty lock section matters when the awaited change was made outside this lock, as the
// program's stop token can be. A waiter that has just checked its condition but is not yet asleep
// still holds the lock; passing through it first ensures that the notification is not lost.
void DictationRecordState::wake_waiters() {
  { std::lock_guard hold(mutex_); }
  changed_.notify_all();
}

void DictationRecordState::request_ui_sync() {
  if (request_ui_sync_) request_ui_sync_();
}

bool DictationRecordState::try_claim_idle_dictation() {
  {
    std::lock_guard lock(mutex_);
    DictationRecord& r = record_;
    // The check and the claim share one lock section, so of two simultaneous callers only one can
    // win.
    if (!r.open_for_new_work()) return false;
    r.text_output_claimed = true;
    bump_revision(r);
  }
  notify_changed();
  return true;
}

// Blocks a finished job, with no time limit, until its text may be put out. With one job pending
// and the user already recording again, the job waits until that recording has left the record and
// the phase is idle. False means the program is stopping and nothing was claimed.
bool DictationRecordState::claim_text_output_for_job() {
  {
    std::unique_lock lock(mutex_);
    DictationRecord& r = record_;
    if (r.program_stopping()) return false;
    changed_.wait(lock, [&] {
      return r.program_stopping() ||
             (!r.text_output_claimed && !r.text_selection_active && r.pending_jobs != 0 && r.idle());
    });
    // Both conditions can hold on waking; the stop wins, so no delivery begins during a shutdown.
    if (r.program_stopping()) return false;
    r.text_output_claimed = true;
    bump_revision(r);
  }
  request_ui_sync();
  return true;
}

void DictationRecordState::mark_ai_processing_started() {
  {
    std::lock_guard lock(mutex_);
    // The flag only has meaning under a text-output claim, and a repeated call leaves the revision
    // unchanged.
    if (!record_.text_output_claimed || record_.ai_processing) return;
    record_.ai_processing = true;
    bump_revision(record_);
  }
  request_ui_sync();
}

void DictationRecordState::mark_text_delivery_started() {
  {
    std::lock_guard lock(mutex_);
    if (!record_.text_output_claimed || record_.text_delivery_started) return;
    record_.text_delivery_started = true;
    bump_revision(record_);
  }
  request_ui_sync();
}

// Gives the claim back and wakes the next waiting job. The delivery-started flag is not cleared
// here; it lasts until the last pending job is recorded as finished.
void DictationRecordState::release_text_output_slot() {
  {
    std::lock_guard lock(mutex_);
    if (record_.text_output_claimed) {
      record_.text_output_claimed = false;
      record_.ai_processing = false;
      bump_revision(record_);
    }
  }
  changed_.notify_all();
  request_ui_sync();
}

void DictationRecordState::record_recording_job_finished(std::uint64_t job_id) {
  std::uint64_t depth = 0;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t before = record_.pending_jobs;
    // Held at zero because close_for_shutdown may have cleared the count while a job was still
    // running, and an unsigned count would wrap. A count of 3 becomes 2 and keeps the delivery
    // flag; 1 becomes 0 and clears it.
    record_.pending_jobs = before > 0 ? before - 1 : 0;
    if (before <= 1) record_.text_delivery_started = false;
    bump_revision(record_);
    depth = record_.pending_jobs;
  }
  core_->log(AppLogLevel::info, "recording_job_finished",
             "job_id=" + std::to_string(job_id) + "; queue_depth=" + std::to_string(depth));
  notify_changed();
}

RecordingStopJob DictationRecordState::install_recording_tracker(std::unique_ptr<ActiveRecording> recording,
                                                                 std::uint64_t recording_id) {
  auto tracker = std::make_shared<RecordingStopTracker>();
  // Declared outside the lock section so that the previous tracker, if this was its last owner, is
  // destroyed after the tracker lock is released.
  std::shared_ptr<RecordingStopTracker> replaced;
  {
    std::lock_guard lock(tracker_mutex_);
    replaced = std::exchange(recording_stop_tracker_, tracker);
  }
  return RecordingStopJob{std::move(recording), recording_id, std::move(tracker)};
}

void DictationRecordState::release_recording_tracker(const std::shared_ptr<RecordingStopTracker>& tracker) {
  std::lock_guard lock(tracker_mutex_);
  // A newer recording may have installed its own tracker meanwhile; comparing the pointers keeps
  // this stop from removing it.
  if (recording_stop_tracker_ == tracker) recording_stop_tracker_.reset();
}

std::shared_ptr<RecordingStopTracker> DictationRecordState::take_recording_stop_tracker() {
  std::lock_guard lock(tracker_mutex_);
  return std::exchange(recording_stop_tracker_, nullptr);
}

// Returns a job only when a capture is running, and the caller must then carry out the stop.
// During a start the request is just noted and finish_recording_start acts on it. When idle or
// already stopping it is ignored and logged without a recording id.
std::optional<RecordingStopJob> DictationRecordState::decide_recording_stop_request(
    const core::RecordingRequest& request) {
  log_recording_request(*core_, request, "recording_stop_requested", std::nullopt, RecordingRequestOutcome::requested);
  std::optional<RecordingStopJob> job;
  RecordingRequestOutcome decision = RecordingRequestOutcome::ignored;
  std::optional<std::uint64_t> recording_id;
  {
    std::lock_guard lock(mutex_);
    if (auto* starting = std::get_if<PhaseStarting>(&record_.phase)) {
      // Read before the flag is set on the next line; a second stop during the same start
      // therefore counts as ignored.
      decision = starting->stop_requested ? RecordingRequestOutcome::ignored : RecordingRequestOutcome::deferred;
      starting->stop_requested = true;
      recording_id = starting->recording_id;
      bump_revision(record_);
    } else if (auto* recording = std::get_if<PhaseRecording>(&record_.phase)) {
      // Capture and id are taken out first, because assigning the new phase destroys the
      // PhaseRecording that this pointer refers to, and the capture with it.
      std::unique_ptr<ActiveRecording> active = std::move(recording->recording);
      const std::uint64_t id = recording->recording_id;
      record_.phase = PhaseStopping{};
      bump_revision(record_);
      job = install_recording_tracker(std::move(active), id);
      decision = RecordingRequestOutcome::accepted;
      recording_id = id;
    }
  }
  log_recording_request(*core_, request, "recording_stop_decided", recording_id, decision);
  return job;
}

// Throws a recording away without making a recognition job. The job must carry both the capture
// and its tracker, otherwise this panics. The capture is destroyed before the lock is taken, since
// that joins its collector thread.
void DictationRecordState::drop_active_recording(RecordingStopJob job) {
  if (!job.recording) panic("stopping recording should own the active recording");
  if (!job.tracker) panic("stopping recording should own its tracker");
  const MonotonicTime since = std::chrono::steady_clock::now();
  log_recording_transition(*core_, job.recording_id, since, "recording_drop_started", "started");
  job.recording.reset();
  log_recording_transition(*core_, job.recording_id, since, "recording_drop_completed", "discarded");
  log_recording_transition(*core_, job.recording_id, since, "recording_stop_finished", "discarded");
  job.tracker->finish();
  {
    std::lock_guard lock(mutex_);
    // A shutdown may already have closed the record, so only a phase that is still stopping is set
    // to idle.
    if (std::holds_alternative<PhaseStopping>(record_.phase)) {
      record_.phase = PhaseIdle{};
      bump_revision(record_);
    }
  }
  release_recording_tracker(job.tracker);
}

void DictationRecordState::set_last_start_failure(std::optional<core::MicrophoneStartFailure> failure) {
  std::lock_guard lock(start_failure_mutex_);
  last_start_failure_ = failure;
}

std::optional<core::MicrophoneStartFailure> DictationRecordState::last_start_failure() {
  std::lock_guard lock(start_failure_mutex_);
  return last_start_failure_;
}

std::optional<StartAttempt> DictationRecordState::start_attempt() {
  std::lock_guard lock(start_mutex_);
  return start_attempt_;
}

void DictationRecordState::set_start_attempt(std::optional<StartAttempt> attempt) {
  std::lock_guard lock(start_mutex_);
  start_attempt_ = attempt;
}

// The callback runs with the record's lock held, so it must not call back into this object. An
// accepted start reserves the id and enters the starting phase at once, which turns away a second
// start before the microphone is even open.
RecordingStartDecision DictationRecordState::decide_recording_start(const std::function<bool()>& blocked_by_update) {
  std::lock_guard lock(mutex_);
  DictationRecord& r = record_;
  // The update service's status lock is taken under the main lock (that order).
  const bool blocked = blocked_by_update && blocked_by_update();
  using Outcome = RecordingRequestOutcome;
  if (blocked || r.program_stopping())
    return {r.program_stopping() ? Outcome::ignored : Outcome::update_blocked, std::nullopt};
  if (r.update_gate_closed()) return {Outcome::update_blocked, std::nullopt};
  if (!r.open_for_new_work()) return {Outcome::ignored, std::nullopt};
  // With next_recording_id at 7, this recording gets 7 and the record keeps 8 for the next one.
  const std::uint64_t id = r.next_recording_id;
  r.next_recording_id = saturating_increment(id);
  r.phase = PhaseStarting{id, false, false};
  bump_revision(r);
  return {Outcome::accepted, id};
}

// When idle this only reports the fact and changes nothing. The start has to go through
// decide_recording_start, which checks again because the lock is free in between. In the stopping
// phase the decision keeps its default outcome.
RecordingToggleDecision DictationRecordState::decide_recording_toggle() {
  std::lock_guard lock(mutex_);
  DictationRecord& r = record_;
  RecordingToggleDecision d;
  if (r.idle()) {
    d.idle = true;
  } else if (auto* starting = std::get_if<PhaseStarting>(&r.phase)) {
    d.outcome = starting->stop_requested ? RecordingRequestOutcome::ignored : RecordingRequestOutcome::deferred;
    starting->stop_requested = true;
    d.recording_id = starting->recording_id;
    bump_revision(r);
  } else if (auto* recording = std::get_if<PhaseRecording>(&r.phase)) {
    std::unique_ptr<ActiveRecording> active = std::move(recording->recording);
    const std::uint64_t id = recording->recording_id;
    r.phase = PhaseStopping{};
    bump_revision(r);
    d.outcome = RecordingRequestOutcome::accepted;
    d.recording_id = id;
    d.job = install_recording_tracker(std::move(active), id);
  }
  return d;
}

// Settles a start once the microphone has answered; a null recording means that it failed. A
// returned stop has to be carried out by the caller, and its flag is true when the recording is
// not wanted. Nothing returned means that the recording now runs or the start has failed.
std::optional<RecordingStartStop> DictationRecordState::finish_recording_start(
    std::unique_ptr<ActiveRecording> recording, std::uint64_t recording_id) {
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
    } else if (r.program_stopping()) {
      // Tested before the ordinary cases, so a capture that becomes ready during a shutdown does
      // not enter the recording phase. One already held is moved aside, to be released after the
      // lock.
      if (auto* held = std::get_if<PhaseRecording>(&r.phase)) dropped = std::move(held->recording);
      r.phase = PhaseIdle{};
      bump_revision(r);
      stop = RecordingStartStop{install_recording_tracker(std::move(recording), recording_id), true};
    } else if (starting && !starting->stop_requested) {
      r.phase = PhaseRecording{std::move(recording), starting->recording_id};
      bump_revision(r);
    } else if (starting) {
      // Saved before the phase changes, because starting points into the phase being replaced. It
      // is false for a stop the user asked for during the start and true for one forced by an
      // update.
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

// Does not wake waiters, so those waiting for an idle phase see the change only after a later
// notification.
void DictationRecordState::settle_recording_stop() {
  std::lock_guard lock(mutex_);
  if (std::holds_alternative<PhaseStopping>(record_.phase)) {
    record_.phase = PhaseIdle{};
    bump_revision(record_);
  }
}

// Counts the job while the phase is still stopping. Since the count rises before
// settle_recording_stop makes the phase idle, no waiter can find the record quiet between the two.
// With one job pending and next_job_id 5, the place is job 5 at depth 2. Without a place, the
// recording must not be queued.
std::optional<RecognitionJobPlace> DictationRecordState::claim_recognition_job_place() {
  std::lock_guard lock(mutex_);
  DictationRecord& r = record_;
  if (!std::holds_alternative<PhaseStopping>(r.phase)) return std::nullopt;
  if (r.program_stopping() || r.update_gate == core::RecordingUpdateGate::installing) {
    r.phase = PhaseIdle{};
    bump_revision(r);
    return std::nullopt;
  }
  r.pending_jobs = saturating_increment(r.pending_jobs);
  const std::uint64_t job_id = r.next_job_id;
  r.next_job_id = saturating_increment(job_id);
  bump_revision(r);
  return RecognitionJobPlace{job_id, r.pending_jobs};
}

// Undoes the claim when the job could not be handed over. After a shutdown has closed the record
// the phase is idle and the count already zero, so nothing is taken off. The job id stays used up.
void DictationRecordState::return_recognition_job_place() {
  std::lock_guard lock(mutex_);
  DictationRecord& r = record_;
  if (!std::holds_alternative<PhaseStopping>(r.phase)) return;
  if (r.pending_jobs > 0) --r.pending_jobs;
  r.phase = PhaseIdle{};
  bump_revision(r);
}

RecordingUpdateGateDecision DictationRecordState::set_recording_update_gate(core::RecordingUpdateGate gate) {
  std::lock_guard lock(mutex_);
  DictationRecord& r = record_;
  RecordingUpdateGateDecision d;
  if (r.update_gate == gate) return d;
  d.gate_changed = true;
  const bool stops = gate == core::RecordingUpdateGate::installing;
  // Both pointers refer into the current phase and are valid only until it is replaced below.
  auto* starting = std::get_if<PhaseStarting>(&r.phase);
  auto* recording = std::get_if<PhaseRecording>(&r.phase);
  if (starting) d.recording_id = starting->recording_id;
  d.starting = starting != nullptr;
  if (recording) d.recording_id = recording->recording_id;
  if (stops) {
    if (starting) {
      // Worked out before the flags are set further down, which would make it always ignored. A
      // stop the user had already requested still counts as deferred here, because the update
      // turns it into a discard.
      d.stop_request = starting->stop_requested && starting->discard_requested ? RecordingRequestOutcome::ignored
                                                                               : RecordingRequestOutcome::deferred;
    } else if (recording) {
      d.stop_request = RecordingRequestOutcome::accepted;
    } else if (std::holds_alternative<PhaseStopping>(r.phase)) {
      // No job is returned, since a stop is already under way; claim_recognition_job_place then
      // finds the installing gate and refuses its place.
      d.stop_request = RecordingRequestOutcome::accepted;
    } else {
      d.stop_request = RecordingRequestOutcome::ignored;
    }
  }
  // The gate closes in the same lock section that stops the recording, so no new start can slip in
  // between.
  r.update_gate = gate;
  if (stops && starting) {
    starting->stop_requested = true;
    starting->discard_requested = true;
  }
  if (stops && recording) {
    std::unique_ptr<ActiveRecording> active = std::move(recording->recording);
    const std::uint64_t id = recording->recording_id;
    r.phase = PhaseStopping{};
    d.job = install_recording_tracker(std::move(active), id);
  }
  bump_revision(r);
  return d;
}

bool DictationRecordState::try_begin_text_selection() {
  std::lock_guard lock(mutex_);
  DictationRecord& r = record_;
  if (!r.open_for_new_work()) return false;
  // No notification is needed: an active selection only holds waiters back, and end_text_selection
  // wakes them.
  r.text_selection_active = true;
  bump_revision(r);
  return true;
}

// Clears the claim without asking who holds it, so only the caller whose try_begin_text_selection
// succeeded may call it.
void DictationRecordState::end_text_selection() {
  {
    std::lock_guard lock(mutex_);
    record_.text_selection_active = false;
    bump_revision(record_);
  }
  changed_.notify_all();
}

bool DictationRecordState::program_stopping() {
  std::lock_guard lock(mutex_);
  return record_.program_stopping();
}

bool DictationRecordState::update_gate_closed() {
  std::lock_guard lock(mutex_);
  return record_.update_gate_closed();
}

std::optional<std::uint64_t> DictationRecordState::active_recording_id() {
  std::lock_guard lock(mutex_);
  if (auto* s = std::get_if<PhaseStarting>(&record_.phase)) return s->recording_id;
  if (auto* r = std::get_if<PhaseRecording>(&record_.phase)) return r->recording_id;
  return std::nullopt;
}

// False means that the deadline passed while a recording, a pending job, a text output or a
// selection was still active.
bool DictationRecordState::wait_until_quiet(MonotonicTime deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] {
    const DictationRecord& r = record_;
    return r.idle() && r.pending_jobs == 0 && !r.text_output_claimed && !r.text_selection_active;
  });
}

// A recording that is starting or running does not count as pending; only a stop under way or a
// queued job does. A program stop also gives true, so the caller has to check for that separately.
bool DictationRecordState::wait_until_no_dictation_pending(MonotonicTime deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] {
    const DictationRecord& r = record_;
    return r.program_stopping() || (!std::holds_alternative<PhaseStopping>(r.phase) && r.pending_jobs == 0);
  });
}

// The old phase is handed out rather than destroyed here, so a capture still running is released
// by the caller outside the lock. The tracker, null if there is none, leads to a stop worker that
// may still be running.
DictationRecordState::Closed DictationRecordState::close_for_shutdown() {
  std::lock_guard lock(mutex_);
  DictationRecord& r = record_;
  r.pending_jobs = 0;
  Closed closed{std::exchange(r.phase, PhaseIdle{}), nullptr};
  bump_revision(r);
  closed.tracker = take_recording_stop_tracker();
  return closed;
}

bool DictationRecordState::wait_for_text_selection_end(MonotonicTime deadline) {
  std::unique_lock lock(mutex_);
  // The selection is checked before the time, so a deadline already past still gives true when no
  // selection is active. The loop also absorbs wake-ups meant for other waiters.
  while (record_.text_selection_active) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_until(lock, deadline);
  }
  return true;
}

}  // namespace voxmerin::recording
