/*
 * Carries a dictation from a start, stop or toggle request to a queued recognition job, and runs a
 * short microphone test. A request first asks the dictation state for a decision; a start then
 * runs on the host's blocking pool and a stop on its own worker thread. The microphone leaves the
 * slot in a lease, moves into the capture, returns to the lease when capture stops and goes back
 * to the slot. The update gate can refuse starts, discard a recording and close the slot. A busy
 * count and a thread list let shutdown wait for this work.
 */
#include "voxmerin/recording/recording_runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "voxmerin/audio_input/microphone_test.hpp"
#include "voxmerin/audio_input/recording.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/common/saturating.hpp"
#include "voxmerin/core/notification_item.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "level_profile_writer.hpp"

namespace voxmerin::recording {

using core::RecognitionJob;
using RequestOutcome = RecordingRequestOutcome;

namespace {

// Handed to the capture when a dictation starts. The microphone test does not pass it; its length
// is bounded by kMicrophoneTestDuration instead.
constexpr std::uint64_t kDictationSampleLimit = 960000;
constexpr std::size_t kLevelQueueCapacity = 8;
constexpr std::size_t kMicrophoneTestLevelCapacity = 32;
// The success result of the test states its length as a literal 3000 ms, so a change here has to
// be made there too.
constexpr auto kMicrophoneTestDuration = std::chrono::seconds(3);
constexpr const char* kStopFailedMessage = "Не удалось завершить запись.";
constexpr const char* kRecordAgainRecovery = "Попробуйте записать сообщение ещё раз.";

// Whole milliseconds since a steady-clock moment, rounded down: 2999.9 ms gives 2999. A moment
// still in the future gives 0, because a negative count cast to unsigned would turn into a huge
// value.
std::uint64_t elapsed_ms_since(MonotonicTime since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// A wall clock set before 1970 gives a negative count, which becomes 0 for the same reason as in
// elapsed_ms_since.
std::uint64_t unix_ms(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The collector of a recording stopped by the shutdown.
class CollectorStreamHandle final : public CaptureStreamHandle {
 public:
  // The optional may be empty when there is no collector to wait for; the join function receives
  // it as it is.
  explicit CollectorStreamHandle(std::optional<CollectorHandle> collector) : collector_(std::move(collector)) {}
  CollectorRelease release(MonotonicTime hard_deadline) override {
    // Waits at most until the hard deadline and translates the result one to one. LetGo means the
    // collector was still running at that point, so it is told to the shutdown as timed_out.
    switch (join_collector_before_deadline(collector_, hard_deadline)) {
      case CollectorJoinOutcome::Finished: return CollectorRelease::finished;
      case CollectorJoinOutcome::Panicked: return CollectorRelease::panicked;
      case CollectorJoinOutcome::LetGo: return CollectorRelease::timed_out;
    }
    // Reached only for a value outside the three enumerators; it gives the function a result on
    // every path.
    return CollectorRelease::finished;
  }

 private:
  std::optional<CollectorHandle> collector_;
};

// A dictation's running recording. The lease is declared first so that it
// goes last: the recording (with the microphone inside it) is released
// before the lease goes back to the slot.
class DictationRecording final : public ActiveRecording {
 public:
  // Moves only the audio out. The lease stays in this object and goes when the object is
  // destroyed, so the object must outlive this call but must not be stopped a second time.
  std::unique_ptr<CaptureStreamHandle> stop_capture_and_release() override {
    return std::make_unique<CollectorStreamHandle>(voxmerin::stop_capture_and_release(std::move(audio)));
  }

  PreparedMicrophoneLease lease;
  AudioRecording audio;
  std::string microphone_id;
  core::RecordingClockStamp started_clock;
  // Steady time for measuring the length of the recording; started_clock is the separate stamp
  // that travels with the recognition job.
  MonotonicTime started_at{};
  std::uint64_t recording_id = 0;
};

// Reduces the error to the three cases the dictation state remembers. A busy device and an
// unsupported format both land in error; the finer distinction survives only in
// start_failure_text.
std::optional<core::MicrophoneStartFailure> start_failure_of(AudioInputErrorKind kind) {
  switch (kind) {
    case AudioInputErrorKind::NoMicrophone:
    case AudioInputErrorKind::MicrophoneNotFound: return core::MicrophoneStartFailure::no_microphone;
    case AudioInputErrorKind::PermissionDenied: return core::MicrophoneStartFailure::permission_denied;
    default: return core::MicrophoneStartFailure::error;
  }
}

// Both pointers refer to string literals, so the struct can be copied and kept without owning
// anything.
struct StartFailureText {
  const char* code;
  const char* message;
};

// Chooses the stable code and the user's message for a failed start. NoMicrophone and
// MicrophoneNotFound share one entry, because the advice is the same: choose a microphone again. A
// new error kind falls into the general text until it gets its own case.
StartFailureText start_failure_text(AudioInputErrorKind kind) {
  switch (kind) {
    case AudioInputErrorKind::NoMicrophone:
    case AudioInputErrorKind::MicrophoneNotFound:
      return {"microphone_not_found", "Выбранный микрофон недоступен. Откройте настройки и выберите микрофон заново."};
    case AudioInputErrorKind::PermissionDenied:
      return {"microphone_permission_denied",
              "Доступ к микрофону запрещён. Проверьте разрешения в настройках Windows."};
    case AudioInputErrorKind::DeviceBusy:
      return {"microphone_busy", "Доступ к микрофону, похоже, занят другим приложением или ограничен защитным ПО."};
    case AudioInputErrorKind::UnsupportedFormat:
      return {"microphone_format_unsupported",
              "Формат микрофона не поддерживается. Выберите другой микрофон в настройках."};
    case AudioInputErrorKind::RecordingLimitExceeded:
      return {"recording_limit_exceeded", "Достигнут лимит длительности записи. Начните новую запись."};
    default:
      return {"recording_start_failed",
              "Не удалось начать запись. Проверьте, доступен ли микрофон и не использует ли его другое приложение."};
  }
}

// Keeps three states apart in the log: a recovery that succeeded, one that failed, and one that
// has no result, written as none.
std::string recovery_result_text(std::optional<bool> succeeded) {
  return succeeded ? (*succeeded ? "true" : "false") : "none";
}

// Work handed to other threads captures a shared_ptr to the runtime, so the object lives until the
// last of that work ends. This requires the runtime to be owned by a shared_ptr before any request
// arrives.
class Runtime final : public DesktopRecordingRuntime, public std::enable_shared_from_this<Runtime> {
 public:
  explicit Runtime(RecordingRuntimeDeps deps) : deps_(std::move(deps)) {
    const DesktopSettings settings = deps_.host->settings();
    // The slot starts from the settings read at this moment; later changes reach it through
    // reconfigure_prepared_microphone.
    slot_ = PreparedMicrophoneSlot::create(deps_.audio_host, settings.microphoneId, settings.keepMicHot);
    // The writer's callbacks hold the host, not the runtime: shared_from_this cannot be used
    // inside a constructor, and a raw this would tie the callbacks to the runtime's lifetime.
    auto host = deps_.host;
    level_profiles_ = std::make_unique<LevelProfileWriter>(
        [host](const std::string& microphone_id, const AudioLevelProfileObservation& observation) {
          return host->save_level_observation(microphone_id, observation);
        },
        [host](const std::string& microphone_id) { return host->load_level_profile(microphone_id); },
        [host] {
          // Behind the dictation's steps: the write waits until the text of
          // the dictation it came from is out (at most two minutes).
          if (auto dictation = host->dictation()) {
            (void)dictation->wait_until_no_dictation_pending(std::chrono::steady_clock::now() +
                                                             std::chrono::minutes(2));
          }
        });
  }

  // ---- requests (main thread) ----------------------------------------------------------

  void request_start(const core::RecordingRequest& request) override {
    // Without a dictation state there is nobody to decide, so the request ends here without a log
    // entry.
    auto dictation = deps_.host->dictation();
    if (!dictation) return;
    log_recording_request(*deps_.core, request, "recording_start_requested", std::nullopt, RequestOutcome::requested);
    // The update block is checked here and again by the callback given to decide_recording_start,
    // since it can appear between the two. Either way the user gets the same refusal and the same
    // prompt.
    if (blocked_by_update()) return refuse_for_update(request);
    const RecordingStartDecision decision = dictation->decide_recording_start([this] { return blocked_by_update(); });
    if (decision.outcome == RequestOutcome::update_blocked) return refuse_for_update(request);
    // No id means the state did not accept the start, for example because one is already running.
    // The request is logged as ignored together with details that help explain it.
    if (!decision.recording_id) {
      log_recording_request(*deps_.core, request, "recording_start_decided", std::nullopt, RequestOutcome::ignored);
      log_refusal_details(*dictation);
      return;
    }
    const std::uint64_t id = *decision.recording_id;
    log_recording_request(*deps_.core, request, "recording_start_decided", id, RequestOutcome::accepted);
    // From here the id belongs to an accepted start, and every path below has to end in
    // finish_recording_start, with a recording or with nullptr.
    dictation->notify_changed();
    dictation->set_last_start_failure(std::nullopt);
    // Stores two clocks: the wall time is for log text, the steady time for measuring how long the
    // start has been running. Both completion paths clear the attempt again.
    dictation->set_start_attempt(
        StartAttempt{unix_ms(std::chrono::system_clock::now()), std::chrono::steady_clock::now()});
    auto self = shared_from_this();
    // Counted before the work is queued. Counting inside the lambda would let wait_idle see zero
    // while the start is queued but has not begun.
    enter();
    const bool queued = deps_.host->spawn_blocking([self, id] {
      self->run_recording_start(id);
      self->leave();
    });
    // The lambda will not run, so its leave() has to be made up for here; otherwise the busy count
    // would never return to zero.
    if (!queued) {
      leave();
      // Nothing will carry the start out: it ends as a failed start.
      finish_failed_start(
          *dictation, id, std::chrono::steady_clock::now(),
          audio_error(AudioInputErrorKind::RecordingStartFailed, "the recording start could not be queued"));
    }
  }

  void request_stop(const core::RecordingRequest& request) override {
    auto dictation = deps_.host->dictation();
    if (!dictation) return;
    // The decision may come without a job, and then no worker starts. The display is notified in
    // both cases.
    std::optional<RecordingStopJob> job = dictation->decide_recording_stop_request(request);
    dictation->notify_changed();
    // If an update blocks recording at this moment, the worker runs in its discard mode: the audio
    // is dropped rather than sent to recognition.
    if (job) spawn_recording_stop_worker(dictation, std::move(*job), blocked_by_update());
  }

  void request_toggle(const core::RecordingRequest& request) override {
    auto dictation = deps_.host->dictation();
    if (!dictation) return;
    log_recording_request(*deps_.core, request, "recording_toggle_requested", std::nullopt, RequestOutcome::requested);
    // The state looks at its phase and takes the stop in one call, so a toggle does not act on a
    // phase read earlier.
    RecordingToggleDecision decision = dictation->decide_recording_toggle();
    // An idle toggle takes the full path of a start, including the update checks. The log then
    // holds both a toggle request and a start request.
    if (decision.idle) return request_start(request);
    log_recording_request(*deps_.core, request, "recording_stop_requested", decision.recording_id, decision.outcome);
    dictation->notify_changed();
    if (decision.job) spawn_recording_stop_worker(dictation, std::move(*decision.job), blocked_by_update());
  }

  // ---- prepared microphone ---------------------------------------------------------------

  void prime_prepared_microphone(std::string_view reason) override {
    // Cheap checks come first, so no thread is created when the microphone could not be used. The
    // result of the spawn is ignored because spawn_owned_thread reports a failure itself.
    if (blocked_by_update()) return;
    if (!slot_->eligible_for_prime()) return;
    auto dictation = deps_.host->dictation();
    if (dictation && dictation->program_stopping()) return;
    auto self = shared_from_this();
    // The thread can outlive the caller's string_view, so the reason is copied. It also becomes
    // part of the thread name.
    const std::string why(reason);
    spawn_owned_thread(
        "voxmerin-microphone-prime-" + why, [self, why] { self->run_prime(why); },
        "prepared_microphone_background_failed");
  }

  std::shared_ptr<core::PreparedMicrophoneControl> prepared_microphone() override { return slot_; }
  std::shared_ptr<PreparedMicrophoneSlot> slot() override { return slot_; }

  bool reconfigure_prepared_microphone(const std::optional<std::string>& microphone_id, bool keep_hot) override {
    return slot_->reconfigure(microphone_id, keep_hot);
  }

  // ---- update gate -----------------------------------------------------------------------

  void set_recording_update_gate(core::RecordingUpdateGate gate) override {
    // Without a dictation state the gate is not applied at all: the slot keeps its state too.
    auto dictation = deps_.host->dictation();
    if (!dictation) return;
    // The record decides and changes the gate in one hold: of two
    // publications of the same gate only the first acts.
    RecordingUpdateGateDecision decision = dictation->set_recording_update_gate(gate);
    if (!decision.gate_changed) return;
    // Both required and installing block recording; only open lets it go on.
    const bool blocked = gate != core::RecordingUpdateGate::open;
    const core::RecordingRequest request{std::nullopt, "update_gate"};
    if (gate == core::RecordingUpdateGate::installing) {
      log_recording_request(*deps_.core, request, "recording_stop_requested", std::nullopt, RequestOutcome::requested);
    }
    // Present when the gate itself led to a decision about a running recording. The outcome logged
    // is the one the state gave, not one worked out here.
    if (decision.stop_request) {
      log_recording_request(*deps_.core, request, "recording_stop_requested", decision.recording_id,
                            *decision.stop_request);
    }
    // A start in progress keeps the slot open to itself when the update is
    // only required: it closes the slot once it has its microphone.
    const bool slot_changed =
        !(gate == core::RecordingUpdateGate::required && decision.starting) && slot_->disable(blocked);
    // Logged only for a real change, so closing a slot that is already closed leaves no second
    // entry.
    if (blocked && slot_changed) {
      log_prepared_microphone_invalidated(*deps_.core, PreparedMicrophoneInvalidation::update_gate, "blocked=true");
    }
    dictation->notify_changed();
    // Always in discard mode: a recording ended by the gate is not sent to recognition.
    if (decision.job) spawn_recording_stop_worker(dictation, std::move(*decision.job), true);
    // Once the gate is open, the microphone is prepared again in the background. This runs only if
    // the slot really changed, and prime_prepared_microphone still makes its own checks.
    if (!blocked && slot_changed) prime_prepared_microphone("update_gate_released");
  }

  // ---- microphone test, quick add, repeat ------------------------------------------------

  core::MicrophoneTestOutcome run_microphone_test(
      std::function<void(float)> on_level,
      std::function<Result<std::string, std::string>(const InMemoryAudio&)> encode_wav) override;

  void start_quick_add_replacement() override {
    if (deps_.quick_add) deps_.quick_add->start();
  }
  void set_quick_add_hotkey_released() override {
    if (deps_.quick_add) deps_.quick_add->set_hotkey_released();
  }
  void start_repeat_last_dictation() override {
    if (deps_.repeat) deps_.repeat->press();
  }
  void set_repeat_hotkey_released() override {
    if (deps_.repeat) deps_.repeat->release();
  }
  void call_off_repeat_last_dictation() override {
    if (deps_.repeat) deps_.repeat->call_off();
  }

  void shutdown_repeat_last_dictation(const core::ShutdownBudget& budget, core::ShutdownIssueLog& issues) override {
    // The repeat feature is joined before the runtime's own threads, with the same budget.
    if (deps_.repeat) deps_.repeat->join(budget, issues);
    // The runtime's own short threads (primes, cues, failure watches) end by
    // themselves once the microphone is invalidated and the recording gone.
    std::list<NamedThread> threads;
    {
      // The list is taken out under the lock and joined without it. Joining under the lock would
      // block spawn_owned_thread, which needs the same mutex to store a new thread.
      std::lock_guard lock(threads_mutex_);
      threads.swap(threads_);
    }
    // All threads share one deadline, so waiting for one shortens the time left for the next. A
    // thread that misses it is let go and logged by name.
    for (auto& thread : threads) {
      (void)thread.join_or_detach(budget.cooperative_deadline, [this](std::string_view name) {
        deps_.core->log(AppLogLevel::warning, "recording_thread_detached", "thread=" + std::string(name));
      });
    }
  }

  // Uses the hard deadline, unlike the short threads, which get the cooperative one. A miss is
  // both logged by thread name and recorded as a shutdown issue.
  void finish_level_profile_writes(const core::ShutdownBudget& budget, core::ShutdownIssueLog& issues) override {
    const bool finished = level_profiles_->finish(budget.hard_deadline, [this](std::string_view name) {
      deps_.core->log(AppLogLevel::warning, "recording_thread_detached", "thread=" + std::string(name));
    });
    if (!finished) {
      issues.record("level_profiles", core::ShutdownComponentOutcome::timeout,
                    "level profile writes did not finish before the shutdown deadline");
    }
  }

  // True only when no start, stop or owned thread is running and the profile writer is idle, all
  // before one common deadline.
  bool wait_idle(MonotonicTime deadline) override {
    {
      std::unique_lock lock(busy_mutex_);
      if (!busy_changed_.wait_until(lock, deadline, [&] { return busy_ == 0; })) return false;
    }
    // Asked second on purpose: a stop worker can submit an observation while it runs, so the
    // writer's answer counts only after the busy work has ended.
    return level_profiles_->wait_idle(deadline);
  }

 private:
  core::MicrophoneTestOutcome run_microphone_test_with(
      PreparedMicrophoneLease& lease, const std::function<void(float)>& on_level,
      const std::function<Result<std::string, std::string>(const InMemoryAudio&)>& encode_wav);

  bool blocked_by_update() const { return deps_.host->blocked_by_update(); }

  // Every enter() needs exactly one leave(). The finished work calls it, or the spawner does when
  // the work could not be handed over.
  void enter() {
    std::lock_guard lock(busy_mutex_);
    ++busy_;
  }
  void leave() {
    {
      std::lock_guard lock(busy_mutex_);
      --busy_;
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    busy_changed_.notify_all();
  }

  // A short thread of the runtime, joined (or let go) at shutdown. A thread
  // that cannot be created is reported under `operation`; false then.
  bool spawn_owned_thread(std::string name, std::function<void()> body, std::string_view operation) {
    auto self = shared_from_this();
    // Counted before the thread exists, for the same reason as in request_start. The thread itself
    // calls leave() as its last step.
    enter();
    auto thread = NamedThread::spawn(std::move(name), [self, body = std::move(body)] {
      body();
      self->leave();
    });
    if (!thread) {
      leave();
      (void)deps_.core->report_failure(operation, thread.error());
      return false;
    }
    std::lock_guard lock(threads_mutex_);
    // Finished threads are removed on each spawn; otherwise the list would grow with every cue,
    // prime and watch until shutdown.
    threads_.remove_if([](const NamedThread& t) { return t.is_finished(); });
    threads_.push_back(std::move(*thread));
    return true;
  }

  // Logs the refusal each time, while the prompt it opens is throttled: several quick attempts
  // give several entries but at most one dialog.
  void refuse_for_update(const core::RecordingRequest& request) {
    log_recording_request(*deps_.core, request, "recording_start_decided", std::nullopt,
                          RequestOutcome::update_blocked);
    open_required_update_prompt();
  }

  void open_required_update_prompt() {
    // The claim is made before the dialog is opened, so a failed attempt also uses up the interval
    // and its error is not shown again on every key press. deps_.clock, when set, replaces the
    // steady clock.
    if (!prompt_throttle_.claim(deps_.clock ? deps_.clock() : std::chrono::steady_clock::now())) return;
    auto opened = deps_.host->open_available_update_dialog();
    if (opened) return;
    auto dictation = deps_.host->dictation();
    if (!dictation) return;
    AppError error = core::unexpected_app_error_from_message(*deps_.core, "required_update_dialog_failed",
                                                             opened.error(), "required_update_dialog_failed",
                                                             "Не удалось открыть обязательное обновление.");
    error.recovery = "Откройте главное окно Voxmerin и повторите попытку.";
    deps_.core->notify_error(error);
  }

  std::optional<HotkeyResumeRecovery> recent_resume_recovery() const { return deps_.host->recent_resume_recovery(); }

  // Why a start was refused: a recent resume recovery of the hotkeys, a
  // start that has run for three seconds or more.
  void log_refusal_details(DictationRecordState& dictation) {
    const std::optional<StartAttempt> attempt = dictation.start_attempt();
    const std::optional<HotkeyResumeRecovery> recovery = recent_resume_recovery();
    // Holds a value exactly when attempt does, which is why *elapsed can be read below after
    // checking only attempt.
    const std::optional<std::uint64_t> elapsed =
        attempt ? std::optional<std::uint64_t>(elapsed_ms_since(attempt->began)) : std::nullopt;
    if (recovery) {
      deps_.core->log(AppLogLevel::info, "start_recording_rejected_after_resume",
                      "trigger=" + std::string(hotkey_recovery_trigger_text(recovery->trigger)) +
                          "; recovery_age_ms=" + std::to_string(recovery->age_ms) +
                          "; recovery_started_at_ms=" + std::to_string(recovery->started_at_ms) +
                          "; recovery_succeeded=" + recovery_result_text(recovery->succeeded) + "; start_in_progress=" +
                          (attempt ? "true" : "false") + "; start_elapsed_ms=" + format_optional_count(elapsed));
    }
    // Whole milliseconds: 2999 is still quiet, 3000 is the first value that is logged.
    if (attempt && *elapsed > 2999) {
      deps_.core->log(
          AppLogLevel::info, "start_recording_still_starting",
          "elapsed_ms=" + std::to_string(*elapsed) + "; started_at_ms=" + std::to_string(attempt->started_at_ms) +
              "; recent_resume_trigger=" +
              (recovery ? std::string(hotkey_recovery_trigger_text(recovery->trigger)) : std::string("none")) +
              "; recent_resume_age_ms=" +
              format_optional_count(recovery ? std::optional<std::uint64_t>(recovery->age_ms) : std::nullopt));
    }
  }

  // Adds what is known about the attempt and a recent resume to an error text. It reads the stored
  // attempt, so it must be called before set_start_attempt(std::nullopt), or the elapsed time is
  // missing.
  std::string append_recording_start_context(DictationRecordState& dictation, std::string text) {
    if (auto attempt = dictation.start_attempt()) {
      text += "; start_elapsed_ms=" + std::to_string(elapsed_ms_since(attempt->began)) +
              "; start_started_at_ms=" + std::to_string(attempt->started_at_ms);
    }
    if (auto recovery = recent_resume_recovery()) {
      text += "; resume_trigger=" + std::string(hotkey_recovery_trigger_text(recovery->trigger)) +
              "; resume_recovery_age_ms=" + std::to_string(recovery->age_ms) +
              "; resume_recovery_started_at_ms=" + std::to_string(recovery->started_at_ms) +
              "; resume_recovery_succeeded=" + recovery_result_text(recovery->succeeded);
    }
    return text;
  }

  // ---- the start (blocking pool) -----------------------------------------------------

  void run_recording_start(std::uint64_t id) {
    auto dictation = deps_.host->dictation();
    if (!dictation) return;
    // Taken when the work begins to run, so the transition times leave out the wait in the pool's
    // queue. The stored start attempt does include that wait.
    const MonotonicTime since = std::chrono::steady_clock::now();
    auto [level_sender, level_receiver] = make_channel<LevelReading>(kLevelQueueCapacity);

    log_recording_transition(*deps_.core, id, since, "recording_microphone_acquire_started", "started");
    auto lease = slot_->acquire(PreparedMicrophoneOwner::dictation);
    log_recording_transition(*deps_.core, id, since, "recording_microphone_acquire_completed",
                             lease ? "succeeded" : "failed");
    if (!lease) return finish_failed_start(*dictation, id, since, prepared_microphone_lease_audio_error(lease.error()));
    log_prepared_microphone_lease(*deps_.core, *lease);

    // A lease without a microphone cannot record. It is still given back, so the slot does not
    // stay occupied, and the start ends as failed.
    if (!lease->microphone) {
      release_recording_microphone(id, since, std::move(*lease));
      return finish_failed_start(
          *dictation, id, since,
          audio_error(AudioInputErrorKind::InvalidAudioData, "prepared microphone lease has no resource"));
    }
    PreparedMicrophone microphone = std::move(*lease->microphone);
    // A moved-from optional still counts as holding a value. The reset makes the lease honestly
    // empty, so giving it back does not return a hollow microphone.
    lease->microphone.reset();
    const std::string microphone_id = microphone.device_id();
    // Looked up by the id of the device that was really opened, so that the levels fit this
    // microphone and not merely the one in the settings.
    const LevelCalibration calibration = level_profiles_->calibration(microphone_id);
    deps_.host->log_level_pipeline_start(id, microphone_id, calibration);

    log_recording_transition(*deps_.core, id, since, "recording_capture_starting", "started");
    auto started = start_prepared_recording_with_levels(std::move(microphone), std::move(level_sender), calibration,
                                                        kDictationSampleLimit);
    log_recording_transition(*deps_.core, id, since, "recording_capture_started", started ? "succeeded" : "failed");
    // The microphone went into the failed call, so the lease goes back empty.
    if (!started) {
      release_recording_microphone(id, since, std::move(*lease));
      return finish_failed_start(*dictation, id, since, started.error());
    }

    auto recording = std::make_unique<DictationRecording>();
    // Taken out before the audio moves into the recording: the events thread waits on it, while
    // the recording belongs to the dictation state.
    std::optional<Receiver<bool>> end_notifier = std::move(started->end_notifier);
    started->end_notifier.reset();
    recording->audio = std::move(*started);
    recording->lease = std::move(*lease);
    recording->microphone_id = microphone_id;
    recording->started_clock = capture_recording_clock();
    // The recording's length counts from here, after capture has started, so the time spent
    // opening the microphone is not part of it.
    recording->started_at = std::chrono::steady_clock::now();
    recording->recording_id = id;
    dictation->set_last_start_failure(std::nullopt);

    // The recording now belongs to the state, and another thread may stop it at once. The code
    // below therefore uses only its own locals, never the recording.
    std::optional<RecordingStartStop> stop = dictation->finish_recording_start(std::move(recording), id);
    // Needed only now: a required gate that arrived during the start left the slot open for this
    // start's sake.
    close_slot_for_update_gate(*dictation);
    dictation->set_start_attempt(std::nullopt);
    dictation->notify_changed();
    log_recording_transition(*deps_.core, id, since, "recording_start_finished", "succeeded");

    if (stop) {
      // A stop arrived while starting: straight to the stop worker, no cue,
      // no failure watch, no level display.
      spawn_recording_stop_worker(dictation, std::move(stop->job), stop->for_update);
      return;
    }
    // Read fresh, so a sound setting changed during the start is respected.
    const DesktopSettings settings = deps_.host->settings();
    if (settings.playSounds) play_recording_cue_sound(CueSound::Start);
    spawn_recording_events_thread(dictation, std::move(end_notifier));
    deps_.host->start_level_display(id, std::move(level_receiver));
  }

  // After a start: the slot closes when a required update was found while
  // the start was in progress (set_recording_update_gate left it open then).
  void close_slot_for_update_gate(DictationRecordState& dictation) {
    // disable runs only when the gate is closed, and the entry is written only if the slot
    // changed. On the usual path with an open gate this does nothing.
    if (dictation.update_gate_closed() && slot_->disable(true)) {
      log_prepared_microphone_invalidated(*deps_.core, PreparedMicrophoneInvalidation::update_gate, "blocked=true");
    }
  }

  // Takes the lease by value, so the caller cannot go on using it. The result of give_back is
  // dropped: callers that want a new prime ask for it themselves.
  void release_recording_microphone(std::uint64_t id, MonotonicTime since, PreparedMicrophoneLease lease) {
    log_recording_transition(*deps_.core, id, since, "recording_microphone_release_started", "started");
    (void)lease.give_back();
    log_recording_transition(*deps_.core, id, since, "recording_microphone_release_completed", "succeeded");
  }

  // Ends a start that has no recording. It is called from the blocking pool, or straight from
  // request_start when the work could not be queued. The order matters: the text is built while
  // the attempt is stored, the state is released next, then the user is told and the attempt
  // cleared.
  void finish_failed_start(DictationRecordState& dictation, std::uint64_t id, MonotonicTime since,
                           const AudioInputError& error) {
    dictation.set_last_start_failure(start_failure_of(error.kind));
    const std::string detail = append_recording_start_context(
        dictation, "failed to start microphone recording: " + format_audio_input_error(error));
    const StartFailureText text = start_failure_text(error.kind);
    // An expected failure, such as a denied permission, is only logged; an unexpected one is also
    // reported as an error. The user sees the same code and text either way.
    AppError app_error =
        !is_expected_audio_input_failure(error.kind)
            ? core::unexpected_app_error_reported_owned(*deps_.core, "recording_start_failed", AnyError(error), detail,
                                                        text.code, text.message)
            : core::expected_app_error_with_log(*deps_.core, "recording_start_failed", detail, text.code, text.message);
    (void)dictation.finish_recording_start(nullptr, id);
    close_slot_for_update_gate(dictation);
    core::Notice item = core::error_notification_item(app_error);
    // Set by hand so that expected and unexpected failures are shown with the same severity.
    item.severity = NotificationSeverity::Error;
    deps_.core->notify(item);
    dictation.set_start_attempt(std::nullopt);
    dictation.notify_changed();
    log_recording_transition(*deps_.core, id, since, "recording_start_finished", "failed");
    // Tries in the background to have a microphone ready for the next attempt. A failure there is
    // only logged or reported, so it does not lead back into this method.
    prime_prepared_microphone("recording_start_failed");
  }

  // ---- the failure watch and the cues ------------------------------------------------

  void spawn_recording_events_thread(const std::shared_ptr<DictationRecordState>& dictation,
                                     std::optional<Receiver<bool>> end_notifier) {
    // A recording without a notifier is not watched.
    if (!end_notifier) return;
    auto self = shared_from_this();
    // The thread body is a std::function, whose captures must be copyable. The shared_ptr meets
    // that whatever the receiver itself allows.
    auto receiver = std::make_shared<Receiver<bool>>(std::move(*end_notifier));
    const bool spawned = spawn_owned_thread(
        "voxmerin-recording-events", [self, receiver] { self->watch_recording_runtime_failure(*receiver); },
        "recording_event_thread_failed");
    // A recording nobody watches could fail unnoticed, so it is ended at once and the user is
    // told, rather than left running.
    if (!spawned) {
      AppError error = core::unexpected_app_error_from_message(
          *deps_.core, "recording_event_thread_failed", "the recording events thread could not be created",
          "recording_runtime_failed", "Запись была остановлена из-за внутреннего сбоя.");
      error.recovery = kRecordAgainRecovery;
      fail_recording_closed(dictation, error);
    }
  }

  void watch_recording_runtime_failure(Receiver<bool>& end_notifier) {
    if (!end_notifier.receive()) return;  // the recording ended and was released
    auto self = shared_from_this();
    // Stop requests belong to the main thread, so the watcher posts one instead of calling it
    // here. It then takes the ordinary stop path, and a failure in the capture shows up there.
    auto posted = deps_.core->post_to_main_thread([self] {
      self->request_stop(core::RecordingRequest{std::nullopt, "audio_runtime"});
    });
    // If the main thread cannot be reached, the recording is closed directly from this thread.
    if (posted) return;
    auto dictation = deps_.host->dictation();
    if (!dictation) return;
    AppError error =
        core::unexpected_app_error_from_message(*deps_.core, "recording_runtime_stop_dispatch_failed", posted.error(),
                                                "recording_stop_failed", kStopFailedMessage);
    error.recovery = kRecordAgainRecovery;
    fail_recording_closed(dictation, error);
  }

  // Last resort when the ordinary stop cannot be used. It takes the stop from the state like any
  // request, then drops the recording without a stop worker, so nothing is sent to recognition.
  void fail_recording_closed(const std::shared_ptr<DictationRecordState>& dictation, const AppError& error) {
    std::optional<RecordingStopJob> job =
        dictation->decide_recording_stop_request(core::RecordingRequest{std::nullopt, "runtime_fail_closed"});
    // No job means there is no recording for this call to end, for instance because another stop
    // already took it; no message is shown then.
    if (!job) return;
    dictation->drop_active_recording(std::move(*job));
    dictation->notify_changed();
    // Captures the dictation state and the core rather than the runtime, so the posted work does
    // not depend on the runtime being alive.
    auto posted = deps_.core->post_to_main_thread([dictation, core = deps_.core, error] {
      dictation->request_ui_sync();
      core->notify_error(error);
    });
    // With the main thread out of reach, the message is sent from here, without the display sync.
    if (!posted) {
      (void)deps_.core->report_failure("recording_failure_ui_dispatch_failed", posted.error());
      deps_.core->notify_error(error);
    }
  }

  // Plays on its own thread, so that neither the start nor the stop waits for the sound. Without a
  // player there are no cues. The same operation name covers a thread that cannot be created and a
  // sound that cannot be played.
  void play_recording_cue_sound(CueSound cue) {
    if (!deps_.cue_player) return;
    const char* operation = cue == CueSound::Start ? "recording_start_sound_failed" : "recording_stop_sound_failed";
    auto player = deps_.cue_player;
    auto core = deps_.core;
    spawn_owned_thread(
        cue == CueSound::Start ? "voxmerin-recording-start-sound" : "voxmerin-recording-stop-sound",
        [player, core, cue, operation] {
          auto played = player->play_cue_sound(cue);
          if (!played) (void)core->report_failure(operation, played.error());
        },
        operation);
  }

  // ---- the stop ----------------------------------------------------------------------

  void spawn_recording_stop_worker(const std::shared_ptr<DictationRecordState>& dictation, RecordingStopJob job,
                                   bool for_update) {
    auto self = shared_from_this();
    // The tracker and the id are copied out first: the next lines move the job away, and the
    // failure path below still needs both.
    auto tracker = job.tracker;
    const std::uint64_t id = job.recording_id;
    // The lambda is not mutable, so it could not move from a job captured by value. Through the
    // shared_ptr it can.
    auto shared_job = std::make_shared<RecordingStopJob>(std::move(job));
    enter();
    auto thread = NamedThread::spawn("voxmerin-recording-stop", [self, dictation, shared_job, for_update] {
      self->run_recording_stop(dictation, std::move(*shared_job), for_update);
      self->leave();
    });
    if (thread) {
      // The tracker hands the thread back when it does not take it. The worker is then waited for
      // here for at most a second and otherwise let go; its body still runs to the end.
      if (auto back = tracker->register_worker(std::move(*thread))) {
        (void)back->join_or_detach(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      }
      return;
    }
    // No worker will run, so its duties are done here: the busy count, the finished entry, the
    // tracker and the state's stop phase. Leaving one out would keep a waiter or the dictation in
    // the stopping state.
    leave();
    log_recording_transition(*deps_.core, id, std::chrono::steady_clock::now(), "recording_stop_finished", "failed");
    tracker->finish();
    AppError error = core::unexpected_app_error_from_message(
        *deps_.core, "recording_stop_thread_failed", thread.error(), "recording_stop_failed", kStopFailedMessage);
    error.recovery = kRecordAgainRecovery;
    dictation->settle_recording_stop();
    dictation->release_recording_tracker(tracker);
    dictation->notify_changed();
    deps_.core->notify_error(error);
  }

  // Ends the capture, turns the result into a recognition job or a failure, and returns the
  // microphone. In update mode the audio is discarded and only the cleanup remains.
  void run_recording_stop(const std::shared_ptr<DictationRecordState>& dictation, RecordingStopJob job,
                          bool for_update) {
    const std::uint64_t id = job.recording_id;
    const MonotonicTime stop_since = std::chrono::steady_clock::now();
    log_recording_transition(*deps_.core, id, stop_since, "recording_stop_worker_started", "started");
    if (for_update) {
      invalidate_prepared_microphone_logged(slot_.get(), *deps_.core, PreparedMicrophoneInvalidation::update_gate);
    }

    // Points into job.recording and is valid only until the reset below; everything needed later
    // is moved out before that. A recording of another type gives null and ends as a failure.
    auto* recording = dynamic_cast<DictationRecording*>(job.recording.get());
    const MonotonicTime since = std::chrono::steady_clock::now();
    // Read at the stop, so the hotkey mode and the archive setting of the job are those in force
    // when the recording ends, not when it began.
    const DesktopSettings settings = deps_.host->settings();
    const core::RecordingClockStamp stopped_clock = capture_recording_clock();
    // Exactly one of recognition and failure is set after the next block: a sound capture fills
    // the first, and a failed stop, damaged audio or a wrong recording type fills the second.
    std::optional<RecognitionJob> recognition;
    std::optional<AudioInputError> failure;
    std::optional<PreparedMicrophoneLease> lease;
    if (recording) {
      // Measured before the capture is stopped, so the time the stop itself takes does not count
      // as recorded time.
      const std::uint64_t duration_ms = elapsed_ms_since(recording->started_at);
      log_recording_transition(*deps_.core, id, since, "recording_capture_stopping", "started");
      auto stopped = stop_recording_and_release(std::move(recording->audio));
      log_recording_transition(*deps_.core, id, since, "recording_capture_stopped", stopped ? "succeeded" : "failed");
      if (stopped) {
        // Puts the microphone back into its lease before the audio is judged: damaged audio does
        // not cost the slot its microphone. If the stop itself failed, the lease stays empty.
        recording->lease.microphone = std::move(stopped->microphone);
        if (auto sound = check_recorded_audio_integrity(stopped->status); !sound) {
          failure = sound.error();
        } else {
          // Written by the profile writer: a slow disk never holds up the job.
          if (stopped->output.level_observation) {
            level_profiles_->submit(recording->microphone_id, *stopped->output.level_observation);
          }
          RecognitionJob out;
          out.audio = std::move(stopped->output.audio);
          out.stopped_clock = stopped_clock;
          out.started_clock = recording->started_clock;
          out.microphone_id = recording->microphone_id;
          out.recording_duration_ms = duration_ms;
          out.recording_id = id;
          out.hotkey_mode = settings.hotkeyMode;
          out.archive_enabled = settings.recognitionArchiveEnabled;
          recognition = std::move(out);
        }
      } else {
        failure = stopped.error();
      }
      // Moved out so that it outlives the recording. With the recording gone first, the microphone
      // can be given back later, after the job is queued.
      lease.emplace(std::move(recording->lease));
    } else {
      failure = audio_error(AudioInputErrorKind::RecordingRuntimeFailed, "the recording is not a dictation");
    }
    job.recording.reset();
    // The reset makes a second call harmless, and a stop without a lease does nothing here.
    auto release_microphone = [&] {
      if (lease) release_recording_microphone(id, since, std::move(*lease));
      lease.reset();
    };

    // Stays as it is for an update stop and when the state offers no place for the job.
    std::string_view outcome = "discarded";
    if (for_update) {
      // In update mode the microphone goes first, before the state is told that the stop is
      // settled. A failure is reported but not shown, since the recording would have been thrown
      // away anyway. No cue plays and no prime follows.
      release_microphone();
      if (failure) {
        (void)deps_.core->report_failure("update_recording_cancel_failed", format_audio_input_error(*failure));
      }
      dictation->settle_recording_stop();
      dictation->notify_changed();
    } else {
      // Started before the job is queued, and only when there is audio to recognise: a failed stop
      // gives a message, not the sound of success.
      if (recognition && settings.playSounds) play_recording_cue_sound(CueSound::Stop);
      if (failure) {
        AppError error = core::unexpected_app_error_reported_owned(
            *deps_.core, "recording_stop_failed", AnyError(*failure), format_audio_input_error(*failure),
            "recording_stop_failed", kStopFailedMessage);
        error.recovery = kRecordAgainRecovery;
        // The state leaves its stopping phase before the user reads the advice to record again.
        dictation->settle_recording_stop();
        deps_.core->notify_error(error);
        outcome = "failed";
      } else if (recognition) {
        outcome = queue_recognition_job(*dictation, id, std::move(*recognition));
      }
      // The microphone goes back to its slot (or is closed) once the job is
      // queued: no step of the text waits for it.
      release_microphone();
      dictation->notify_changed();
      prime_prepared_microphone("recording_finished");
    }
    log_recording_transition(*deps_.core, id, stop_since, "recording_stop_finished", outcome);
    // The tracker's last steps come after the microphone, the state and the log are done, so
    // whoever waits on the tracker finds this work complete.
    job.tracker->release_finished_worker();
    dictation->release_recording_tracker(job.tracker);
  }

  // Claims a place first, because the host needs the job id. The returned word becomes the outcome
  // in the stop's final log entry: discarded without a place, queued on success, failed when the
  // host refuses the job.
  std::string_view queue_recognition_job(DictationRecordState& dictation, std::uint64_t id, RecognitionJob job) {
    std::optional<RecognitionJobPlace> place = dictation.claim_recognition_job_place();
    if (!place) return "discarded";
    auto queued = deps_.host->enqueue_recognition_job(place->job_id, std::move(job));
    if (queued) {
      // Settled only once the host has the job, so there is no gap in which the dictation looks
      // idle while its text is still to come.
      dictation.settle_recording_stop();
      LogFields fields;
      fields.emplace("recording_id", json::Value(id));
      fields.emplace("job_id", json::Value(place->job_id));
      fields.emplace("queue_depth", json::Value(place->queue_depth));
      deps_.core->log(AppLogLevel::info, "recording_queued",
                      "job_id=" + std::to_string(place->job_id) + "; queue_depth=" + std::to_string(place->queue_depth),
                      fields);
      return "queued";
    }
    // Undoes the claim, so a job that was never queued does not count as pending.
    dictation.return_recognition_job_place();
    const std::string detail = "job_id=" + std::to_string(place->job_id) + "; " + queued.error();
    AppError error =
        core::unexpected_app_error_from_message(*deps_.core, "recording_queue_failed", detail, "recording_queue_failed",
                                                "Не удалось отправить запись на обработку.");
    error.recovery = "Повторите запись.";
    deps_.core->notify_error(error);
    return "failed";
  }

  // ---- the prime ---------------------------------------------------------------------

  void run_prime(const std::string& reason) {
    auto lease = slot_->acquire(PreparedMicrophoneOwner::prime);
    if (lease) {
      log_prepared_microphone_lease(*deps_.core, *lease);
      // The slot changed while this prime was under way. A new prime thread is asked for instead
      // of looping here, so the update and shutdown checks are made again.
      if (lease->give_back() == PrepareReturnOutcome::reprime_wanted) prime_prepared_microphone("prime_invalidated");
      return;
    }
    using Kind = PreparedMicrophoneLeaseError::Kind;
    const PreparedMicrophoneLeaseError& error = lease.error();
    // Lease errors of other kinds end quietly: a prime is only preparation, and no user is waiting
    // for it.
    if (error.kind == Kind::unhealthy_while_opening) {
      (void)deps_.core->report_failure(
          "prepared_microphone_background_failed",
          "trigger=" + reason + "; error=prepared microphone became unhealthy while opening");
    } else if (error.kind == Kind::audio && error.audio) {
      // An expected failure, such as an unplugged microphone, is only logged; anything else is
      // reported as a fault.
      if (is_expected_audio_input_failure(error.audio->kind)) {
        deps_.core->log(AppLogLevel::error, "prepared_microphone_background_failed",
                        "trigger=" + reason + "; error=" + format_audio_input_error(*error.audio));
      } else {
        (void)deps_.core->report_failure("prepared_microphone_background_failed",
                                         format_audio_input_error(*error.audio));
      }
    }
  }

  RecordingRuntimeDeps deps_;
  std::shared_ptr<PreparedMicrophoneSlot> slot_;
  std::unique_ptr<LevelProfileWriter> level_profiles_;
  RequiredUpdatePromptThrottle prompt_throttle_;
  std::mutex threads_mutex_;
  // Guarded by threads_mutex_. Stop workers are not in this list: they are registered with their
  // job's tracker.
  std::list<NamedThread> threads_;
  std::mutex busy_mutex_;
  std::condition_variable busy_changed_;
  // Guarded by busy_mutex_. Counts queued or running starts, stop workers and owned threads;
  // wait_idle waits for zero.
  int busy_ = 0;
};

using TestOutcome = core::MicrophoneTestOutcome;

// The detail is the technical text, kept apart from the message and the recovery advice meant for
// the user.
TestOutcome test_failure(TestOutcome::Kind kind, std::string message, std::optional<std::string> recovery,
                         std::string detail) {
  TestOutcome out;
  out.kind = kind;
  out.message = std::move(message);
  out.recovery = std::move(recovery);
  out.detail = std::move(detail);
  return out;
}

constexpr const char* kTestCheckAccess = "Проверьте доступ к микрофону и попробуйте ещё раз.";
constexpr const char* kTestFailed = "Не удалось проверить микрофон.";
constexpr const char* kTestNotFinished = "Не удалось завершить тестовую запись";

TestOutcome microphone_test_failure(const AudioInputError& error) {
  const std::string detail = format_audio_input_error(error);
  // Unexpected errors leave here, so the switch below sees only the expected kinds and its default
  // can stay a mild general answer.
  if (!is_expected_audio_input_failure(error.kind)) {
    return test_failure(TestOutcome::Kind::unexpected_failure, "Не удалось начать тестовую запись", std::nullopt,
                        detail);
  }
  const auto expected = TestOutcome::Kind::expected_failure;
  switch (error.kind) {
    case AudioInputErrorKind::NoMicrophone:
    case AudioInputErrorKind::MicrophoneNotFound:
      return test_failure(expected, "Выбранный микрофон недоступен.", "Выберите его заново в настройках микрофона.",
                          detail);
    case AudioInputErrorKind::PermissionDenied:
      return test_failure(expected, "Доступ к микрофону запрещён.",
                          "Разрешите доступ в настройках Windows и повторите.", detail);
    case AudioInputErrorKind::DeviceBusy:
      return test_failure(expected, "Микрофон найден, но аудиоисточник не удалось запустить.",
                          "Попробуйте закрыть приложения с захватом звука или временно отключить защитное ПО.", detail);
    default:  // an unsupported format, the length limit
      return test_failure(expected, kTestFailed, kTestCheckAccess, detail);
  }
}

// A lease can fail because of the audio device or because of the slot. The first case is passed to
// the overload above, so a missing microphone reads the same wherever it was noticed.
TestOutcome microphone_test_failure(const PreparedMicrophoneLeaseError& error) {
  using Kind = PreparedMicrophoneLeaseError::Kind;
  switch (error.kind) {
    case Kind::audio: return microphone_test_failure(prepared_microphone_lease_audio_error(error));
    case Kind::unhealthy_while_opening:
      return test_failure(TestOutcome::Kind::unexpected_failure, kTestFailed,
                          "Попробуйте ещё раз или перезапустите Voxmerin.",
                          prepared_microphone_lease_error_text(error));
    default:
      return test_failure(TestOutcome::Kind::expected_failure, kTestFailed, kTestCheckAccess,
                          prepared_microphone_lease_error_text(error));
  }
}

}  // namespace

bool RequiredUpdatePromptThrottle::claim(MonotonicTime now) {
  std::lock_guard lock(mutex_);
  // The cast drops fractions: 29.9 s counts as 29 and is refused, 30.0 s is granted. The first
  // claim always passes. A refused claim leaves last_ alone, so repeated attempts do not push the
  // next prompt further away.
  if (last_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_).count() <= 29) return false;
  last_ = now;
  return true;
}

namespace {

TestOutcome Runtime::run_microphone_test(
    std::function<void(float)> on_level,
    std::function<Result<std::string, std::string>(const InMemoryAudio&)> encode_wav) {
  // Blocks its caller for the whole test. The test borrows the microphone from the same slot as a
  // dictation, so the two cannot hold the same lease; if none is available, the reason becomes the
  // test's result.
  auto lease = slot_->acquire(PreparedMicrophoneOwner::microphone_test);
  if (!lease) return microphone_test_failure(lease.error());
  log_prepared_microphone_lease(*deps_.core, *lease);
  // The inner function has many early returns. Keeping the lease out here means it is given back
  // on each of them.
  TestOutcome outcome = run_microphone_test_with(*lease, on_level, encode_wav);
  (void)lease->give_back();
  prime_prepared_microphone("microphone_test_finished");
  return outcome;
}

TestOutcome Runtime::run_microphone_test_with(
    PreparedMicrophoneLease& lease, const std::function<void(float)>& on_level,
    const std::function<Result<std::string, std::string>(const InMemoryAudio&)>& encode_wav) {
  if (!lease.microphone) {
    return test_failure(TestOutcome::Kind::unexpected_failure, kTestFailed,
                        "Попробуйте ещё раз или перезапустите Voxmerin.", "prepared microphone lease has no resource");
  }
  // Same move and reset as in run_recording_start: the lease is empty while the capture holds the
  // microphone.
  PreparedMicrophone microphone = std::move(*lease.microphone);
  lease.microphone.reset();
  auto [sender, receiver] = make_channel<LevelReading>(kMicrophoneTestLevelCapacity);
  auto recording = start_prepared_recording_default_levels(std::move(microphone), std::move(sender));
  if (!recording) return microphone_test_failure(recording.error());

  const MonotonicTime started = std::chrono::steady_clock::now();
  const MonotonicTime end = started + kMicrophoneTestDuration;
  std::vector<float> peaks;
  for (;;) {
    // Bounds the loop by time even if readings keep arriving without a pause.
    if (std::chrono::steady_clock::now() > end) break;
    auto reading = receiver.receive_until(end);
    if (!reading) {  // closed: the collector ended
      // Waits out the rest, so a test whose level stream ends early still takes the full three
      // seconds.
      std::this_thread::sleep_until(end);
      break;
    }
    if (!*reading) break;  // time is up
    peaks.push_back((*reading)->peak);
    // Called on this thread between two readings, so a slow callback delays the next one. It may
    // be empty.
    if (on_level) on_level((*reading)->peak);
  }
  auto finished = finish_memory_recording(std::move(*recording));
  if (!finished) {
    return test_failure(TestOutcome::Kind::unexpected_failure, kTestNotFinished, std::nullopt,
                        format_audio_input_error(finished.error()));
  }
  // Returned to the lease before the level and the encoding, so a failure in those steps still
  // gives the microphone back.
  lease.microphone = std::move(finished->microphone);
  const float level = microphone_test_signal_level(std::move(peaks));
  if (!encode_wav) {
    return test_failure(TestOutcome::Kind::unexpected_failure, kTestNotFinished, std::nullopt,
                        "no WAV encoder for the microphone test");
  }
  auto url = encode_wav(finished->audio);
  if (!url) return test_failure(TestOutcome::Kind::unexpected_failure, kTestNotFinished, std::nullopt, url.error());
  TestOutcome out;
  out.kind = TestOutcome::Kind::passed;
  out.audio_url = std::move(*url);
  // The planned length, not a measured one; it matches kMicrophoneTestDuration.
  out.duration_ms = 3000;
  out.signal_level = level;
  return out;
}

}  // namespace

std::shared_ptr<DesktopRecordingRuntime> make_recording_runtime(RecordingRuntimeDeps deps) {
  // make_shared is required, not just convenient: shared_from_this throws when no shared_ptr owns
  // the object.
  return std::make_shared<Runtime>(std::move(deps));
}

}  // namespace voxmerin::recording
