#pragma once

// The dictation record: where the current dictation stands (phase), how many
// recognition jobs are still queued, who owns the text output (keyboard and
// clipboard), whether the program's stop or an update installation has
// closed the door to new work, and the revision the user interface follows. The
// application state holds it; the recording runtime decides on it, the
// processing worker and the hotkey actions claim the text output through it.
//
// The record keeps its lock: every operation decides and acts under one
// hold of it, and nothing outside DictationRecordState takes it (a look at
// the record goes through inspect()). Rules every operation keeps:
//   - every change the user interface shows bumps `revision` in the same
//     critical section (bump_revision, saturating at 2^64 - 1), and after
//     unlocking the writer notifies (notify_changed) or requests a
//     user-interface synchronisation (request_ui_sync);
//   - no log write, window operation or synchronisation request under the
//     lock. Lock order: the record's lock, then the stop-tracker lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "voxmerin/common/cancel_token.hpp"
#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/common/saturating.hpp"
#include "voxmerin/core/core_services.hpp"
#include "voxmerin/core/recording_request.hpp"
#include "voxmerin/core/runtime_seams.hpp"

namespace voxmerin::recording {

// ---- the recording held by the record ----------------------------------------------

enum class CollectorRelease { finished, panicked, timed_out };

// The capture stream of a recording stopped by the shutdown: its collector
// thread is released (joined) against the hard deadline.
class CaptureStreamHandle {
 public:
  virtual ~CaptureStreamHandle() = default;
  virtual CollectorRelease release(MonotonicTime hard_deadline) = 0;
};

// The recording in progress, owned by the phase Recording of the dictation record.
// Destroying it releases it without processing (its capture stops).
class ActiveRecording {
 public:
  virtual ~ActiveRecording() = default;
  // Stops the capture and releases the device (a kept-open microphone may go
  // back to its slot); the stream's collector is released later.
  virtual std::unique_ptr<CaptureStreamHandle> stop_capture_and_release() = 0;
};

// Tells the shutdown when the stop worker of a recording has registered (its
// thread can then be joined) or the stop has finished without one.
class RecordingStopTracker {
 public:
  enum class State { not_registered, registered, finished, taken };
  // The stop worker's spawner hands over the worker's thread handle; the
  // handle comes back when the stop has already finished or been taken.
  std::optional<NamedThread> register_worker(NamedThread worker);
  // When no stop worker has registered yet: finished, and every waiter woken.
  void finish();
  // Called by the stop worker as its last step: its own handle is let go
  // (nobody has to join it any more) and the stop counts as finished.
  void release_finished_worker();
  // Waits until a worker registered or the stop finished, at most until
  // `deadline`, then takes the state out (leaving "taken").
  std::pair<State, std::optional<NamedThread>> wait_and_take(MonotonicTime deadline);
  State state() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::not_registered;
  std::optional<NamedThread> worker_;
};

// A recording taken out of the phase for its stop, with the tracker of that stop.
struct RecordingStopJob {
  std::unique_ptr<ActiveRecording> recording;
  std::uint64_t recording_id = 0;
  std::shared_ptr<RecordingStopTracker> tracker;
};

// The outcome of a recording request: asked for, then decided. Its name is
// the "outcome" the request log writes.
enum class RecordingRequestOutcome : std::uint8_t { requested, accepted, deferred, ignored, update_blocked };
// "requested", "accepted", "deferred", "ignored", "update_blocked".
std::string_view recording_request_outcome_name(RecordingRequestOutcome outcome);

// The decisions the recording runtime takes on the dictation record,
// each under one hold of the main lock.
struct RecordingStartDecision {
  RecordingRequestOutcome outcome = RecordingRequestOutcome::ignored;
  std::optional<std::uint64_t> recording_id;  // accepted
};

struct RecordingToggleDecision {
  bool idle = false;  // the phase was Idle: the toggle becomes a start request
  RecordingRequestOutcome outcome = RecordingRequestOutcome::ignored;
  std::optional<std::uint64_t> recording_id;  // Starting and Recording
  std::optional<RecordingStopJob> job;        // Recording: taken for its stop
};

// A finished start whose recording goes to a stop worker at once.
struct RecordingStartStop {
  RecordingStopJob job;
  bool for_update = false;
};

// A stop worker's claim of a place in the processing queue: the job number
// and the queue depth it makes; none when the recording is to be discarded.
struct RecognitionJobPlace {
  std::uint64_t job_id = 0;
  std::uint64_t queue_depth = 0;
};

struct RecordingUpdateGateDecision {
  // The gate differs from the one the record held (the revision then
  // changed). An unchanged gate changes nothing and the rest of the decision
  // stays empty.
  bool gate_changed = false;
  // The gate's stop request, made (and logged) only by an installation.
  std::optional<RecordingRequestOutcome> stop_request;
  std::optional<std::uint64_t> recording_id;  // Starting and Recording
  bool starting = false;                      // a start is in progress
  std::optional<RecordingStopJob> job;        // Recording: taken for its stop with for_update
};

// The start in progress: the wall-clock milliseconds and the monotonic
// instant at which it was accepted.
struct StartAttempt {
  std::uint64_t started_at_ms = 0;
  MonotonicTime began;
};

// ---- the record ------------------------------------------------------------------------

struct PhaseIdle {};
struct PhaseStarting {
  std::uint64_t recording_id = 0;
  bool stop_requested = false;
  bool discard_requested = false;
};
struct PhaseRecording {
  std::unique_ptr<ActiveRecording> recording;
  std::uint64_t recording_id = 0;
};
struct PhaseStopping {};
using RecordingPhase = std::variant<PhaseIdle, PhaseStarting, PhaseRecording, PhaseStopping>;

struct DictationRecord {
  RecordingPhase phase = PhaseIdle{};
  std::uint64_t pending_jobs = 0;
  std::uint64_t next_job_id = 1;
  std::uint64_t next_recording_id = 1;
  std::uint64_t revision = 0;
  bool text_output_claimed = false;
  bool text_selection_active = false;
  bool ai_processing = false;
  bool text_delivery_started = false;
  // The program's stop (the record reads it; the stop's first step requests it).
  CancelToken program_stop;
  core::RecordingUpdateGate update_gate = core::RecordingUpdateGate::open;

  bool idle() const { return std::holds_alternative<PhaseIdle>(phase); }
  // A required update or an installation refuses new work.
  bool update_gate_closed() const { return update_gate != core::RecordingUpdateGate::open; }
  bool program_stopping() const { return program_stop.is_requested(); }
  // Nothing recorded, recognised, inserted or selected, no stop of the
  // program and no update gate: a dictation, a repeat or a quick add may begin.
  bool open_for_new_work() const {
    return idle() && pending_jobs == 0 && !text_output_claimed && !text_selection_active && !program_stopping() &&
           !update_gate_closed();
  }
};

inline void bump_revision(DictationRecord& record) { record.revision = saturating_increment(record.revision); }

namespace testing {
struct DictationRecordAccess;  // tests only: voxmerin/recording/dictation_record_access.hpp
}  // namespace testing

// The record under its lock, with the condition its waiters wait on (a job
// claiming the text output, the update quiescence, the shutdown).
class DictationRecordState {
 public:
  // `core` writes the records of the stop decision and of a finished job;
  // `request_ui_sync` asks for a desktop user-interface synchronisation;
  // `program_stop` is the program's stop, which closes the record to new
  // work from the moment it is requested.
  DictationRecordState(std::shared_ptr<core::CoreServices> core, std::function<void()> request_ui_sync,
                       CancelToken program_stop);
  DictationRecordState(const DictationRecordState&) = delete;
  DictationRecordState& operator=(const DictationRecordState&) = delete;

  // ---- looks at the record
  // Runs `look` on the record under its lock and answers what it answers
  // (the menu and widget tables of the user-interface synchronisation).
  // `look` only reads: no log write, window operation or synchronisation.
  template <class Look>
  auto inspect(Look&& look) {
    std::lock_guard hold(mutex_);
    return std::forward<Look>(look)(std::as_const(record_));
  }
  // A copy taken under the lock (tests, logs); the phase's recording is not copied.
  struct RecordView {
    int phase_index = 0;  // 0 Idle, 1 Starting, 2 Recording, 3 Stopping
    std::optional<std::uint64_t> recording_id;
    bool stop_requested = false;
    std::uint64_t pending_jobs = 0, next_job_id = 1, next_recording_id = 1, revision = 0;
    bool text_output_claimed = false, text_selection_active = false, ai_processing = false,
         text_delivery_started = false, program_stopping = false, update_gate_closed = false;
  };
  RecordView view();

  // Wakes every waiter of the condition, then requests a synchronisation.
  void notify_changed();
  // Wakes every waiter without a synchronisation. The lock is taken for a
  // moment first, so that a waiter between its check and its wait cannot
  // miss the wake-up (the shutdown's "state_waiters").
  void wake_waiters();
  // A synchronisation without waking the waiters.
  void request_ui_sync();

  // ---- claims of the text output
  bool try_claim_idle_dictation();
  bool claim_text_output_for_job();
  void mark_ai_processing_started();
  void mark_text_delivery_started();
  void release_text_output_slot();
  void record_recording_job_finished(std::uint64_t job_id);
  // The quick-add claim: set when idle as try_claim_idle_dictation finds it
  // (revision bumped, no synchronisation); its end wakes the waiters.
  bool try_begin_text_selection();
  void end_text_selection();
  bool program_stopping();
  bool update_gate_closed();
  // The recording id of Starting and Recording (the widget's level stream).
  std::optional<std::uint64_t> active_recording_id();

  // ---- the runtime's decisions: one hold of the lock each, revision bumped
  // for every change the user interface shows; the callers log and notify
  // after them.
  // A start request; `blocked_by_update` is asked under the lock.
  RecordingStartDecision decide_recording_start(const std::function<bool()>& blocked_by_update);
  RecordingToggleDecision decide_recording_toggle();
  // Logs the request and the decision; a taken recording comes back with its tracker.
  std::optional<RecordingStopJob> decide_recording_stop_request(const core::RecordingRequest& request);
  // The end of a start: a recording (or null when the start failed) and the
  // id the start was accepted with. A recording that must stop at once comes
  // back with its stop job.
  std::optional<RecordingStartStop> finish_recording_start(std::unique_ptr<ActiveRecording> recording,
                                                           std::uint64_t recording_id);
  // Stopping becomes Idle (a stop that failed or served an update).
  void settle_recording_stop();
  // A stop worker's finished recording: Stopping with neither shutdown nor
  // installation takes the next job number and counts the job as pending;
  // otherwise the recording is discarded (Stopping becomes Idle). A required
  // update does not discard it: the dictation that was recording when the
  // update was found is still recognised and delivered.
  std::optional<RecognitionJobPlace> claim_recognition_job_place();
  // The enqueue failed: the pending count goes back and Stopping becomes Idle.
  void return_recognition_job_place();
  // A required update only closes the gate to new work. An installation also
  // stops what records: a start in progress stops (discarding) as soon as it
  // completes, a recording is taken for its stop with for_update. The same
  // gate published again changes nothing (gate_changed false): the hold that
  // finds the gate changed is the hold that changes it.
  RecordingUpdateGateDecision set_recording_update_gate(core::RecordingUpdateGate gate);
  // Releases a taken recording without processing it, with its log records.
  void drop_active_recording(RecordingStopJob job);

  // ---- the stop tracker (its own lock)
  RecordingStopJob install_recording_tracker(std::unique_ptr<ActiveRecording> recording, std::uint64_t recording_id);
  void release_recording_tracker(const std::shared_ptr<RecordingStopTracker>& tracker);
  std::shared_ptr<RecordingStopTracker> take_recording_stop_tracker();

  // ---- the start in progress and the last failed start (own locks)
  std::optional<StartAttempt> start_attempt();
  void set_start_attempt(std::optional<StartAttempt> attempt);
  std::optional<core::MicrophoneStartFailure> last_start_failure();
  void set_last_start_failure(std::optional<core::MicrophoneStartFailure> failure);

  // ---- update installation and shutdown
  // Waits until nothing is recorded, queued, inserted or selected; false
  // when `deadline` came first.
  bool wait_until_quiet(MonotonicTime deadline);
  // Waits while a dictation is between its release and the end of its job
  // (a stop in progress or a job pending), unless the program stops;
  // false when `deadline` came first. Background work takes its turn here.
  bool wait_until_no_dictation_pending(MonotonicTime deadline);
  // The shutdown's hold, once the program's stop has been requested: no
  // pending job, the phase taken out (Idle left) and the stop tracker taken,
  // revision bumped.
  struct Closed {
    RecordingPhase phase;
    std::shared_ptr<RecordingStopTracker> tracker;
  };
  Closed close_for_shutdown();
  // Waits while a quick add reads the selection; false when `deadline` came first.
  bool wait_for_text_selection_end(MonotonicTime deadline);

 private:
  friend struct testing::DictationRecordAccess;

  std::shared_ptr<core::CoreServices> core_;
  std::function<void()> request_ui_sync_;

  std::mutex mutex_;
  std::condition_variable changed_;
  DictationRecord record_;

  std::mutex tracker_mutex_;
  std::shared_ptr<RecordingStopTracker> recording_stop_tracker_;
  std::mutex start_mutex_;
  std::optional<StartAttempt> start_attempt_;
  std::mutex start_failure_mutex_;
  std::optional<core::MicrophoneStartFailure> last_start_failure_;
};

// ---- the recording runtime's two log writers --------------------------------------

// "recording request" with the fields source, request_id, recording_id, outcome.
void log_recording_request(core::CoreServices& core, const core::RecordingRequest& request, std::string_view event,
                           std::optional<std::uint64_t> recording_id, RecordingRequestOutcome outcome);
// "recording transition" with the fields recording_id, outcome, elapsed_ms.
void log_recording_transition(core::CoreServices& core, std::uint64_t recording_id, MonotonicTime since,
                              std::string_view event, std::string_view outcome);

}  // namespace voxmerin::recording
