// The recording runtime over a real dictation record, a host double and the
// scripted device service: the decision table of the requests, a dictation from the start to
// the job in the processing queue, a stop while starting, a capture failure,
// a failed start, a missing processing worker and the update gate.

#include "voxmerin/recording/recording_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "stub_recording_host.hpp"
#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/recording/dictation_record_access.hpp"
#include "voxmerin/platform/audio_fake.hpp"
#include "voxmerin/testing/json_lines.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::recording {
namespace {

using namespace std::chrono_literals;

// The recognition jobs the runtime handed over, in order and with their ids. They stay here
// unprocessed, so a job counts as pending until a test reports its end. Take the mutex to read
// them while the runtime may still be working.
struct Jobs {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, core::RecognitionJob>> taken;
};

// Records the cues in place of playing them. The calls come from different threads, so the list
// needs the mutex, and the order of a start and a stop cue in it is not fixed.
class CountingCues final : public CueSoundPlayer {
 public:
  Result<void, std::string> play_cue_sound(CueSound cue) override {
    std::lock_guard lock(mutex);
    played.push_back(cue);
    return Ok{};
  }
  std::mutex mutex;
  std::vector<CueSound> played;
};

// The blocking pool: tasks wait until the test runs them (held) or run on
// threads of their own.
class Pool {
 public:
  // Set this before the first request of a test: spawn reads it under the lock, but tests write it
  // without one.
  bool hold = false;
  bool spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (hold) {
      held_.push_back(std::move(task));
    } else {
      threads_.emplace_back(std::move(task));
    }
    return true;
  }
  // Runs the queued tasks one after another on the calling thread, so they have ended when it
  // returns. The queue is emptied first and the lock released, because a task may call spawn,
  // which takes the same mutex. A task spawned meanwhile with hold still set waits for another
  // call.
  void run_held() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(held_);
    }
    for (auto& t : tasks) t();
  }
  // Joins the tasks that got threads; tasks still held are dropped unrun.
  ~Pool() {
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> held_;
  std::vector<std::thread> threads_;
};

struct Rig;

// What the runtime asks of the program, answered from the rig.
class RigHost final : public testing::StubRecordingHost {
 public:
  // Keeps a reference only. The runtime calls these methods from its workers, so its work has to
  // end before the rig is destroyed.
  explicit RigHost(Rig& rig) : rig_(rig) {}
  std::shared_ptr<DictationRecordState> dictation() override;
  DesktopSettings settings() override;
  bool spawn_blocking(std::function<void()> task) override;
  bool blocked_by_update() override;
  Result<void, std::string> open_available_update_dialog() override;
  Result<void, std::string> enqueue_recognition_job(std::uint64_t job_id, core::RecognitionJob job) override;
  void start_level_display(std::uint64_t stream, Receiver<LevelReading> readings) override;
  LevelCalibration load_level_profile(const std::string& microphone) override;
  void log_level_pipeline_start(std::uint64_t stream, const std::string& microphone, LevelCalibration c) override;
  std::optional<LevelCalibration> save_level_observation(const std::string& microphone,
                                                         const AudioLevelProfileObservation& o) override;
  std::optional<HotkeyResumeRecovery> recent_resume_recovery() override;

 private:
  Rig& rig_;
};

// One runtime with everything it talks to.
struct Rig {
  // Without a worker the queue refuses each job; without a microphone the host has no inputs, and
  // a start fails with no_microphone.
  explicit Rig(bool with_worker = true, bool with_microphone = true) : with_worker(with_worker) {
    if (with_microphone) {
      host->inputs.push_back(platform::FakeAudioDevice{});
      host->default_input = 0;
    }
    core->app_log = log;
    RecordingRuntimeDeps deps;
    deps.core = core;
    deps.host = std::make_shared<RigHost>(*this);
    deps.audio_host = host;
    deps.cue_player = cues;
    // The runtime's clock stands still unless a test sets now. The waits in the rig's helpers use
    // the real steady clock instead.
    deps.clock = [this] { return now.load(); };
    runtime = make_recording_runtime(std::move(deps));
    // The runtime is made before the record. That works because the host looks up state at each
    // call and does not keep a copy; a call during the runtime's construction would get a null
    // pointer.
    state = std::make_shared<DictationRecordState>(
        core, [] {}, CancelToken());
  }
  ~Rig() {
    (void)runtime->wait_idle(std::chrono::steady_clock::now() + 5s);
    // The shutdown step comes after the wait for idle, so that workers which reach back into the
    // rig have had time to end before its members go.
    const auto budget = core::ShutdownBudget::starting_now();
    core::ShutdownIssueLog issues(budget);
    runtime->shutdown_repeat_last_dictation(budget, issues);
  }

  // Reads the log file anew at each call, so a test can poll it for a record that a worker has yet
  // to write.
  std::vector<json::Value> records(std::string_view event) const {
    return voxmerin::testing::records_with_event(folder.path() / "logs" / "voxmerin.jsonl", event);
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (auto& r : voxmerin::testing::read_json_lines(folder.path() / "logs" / "voxmerin.jsonl")) {
      out.push_back(r.find("event")->as_string());
    }
    return out;
  }
  // The newest record decides, since one request can write several. With no record yet the result
  // is empty, which equals none of the expected outcomes, so this can be polled too.
  std::string last_outcome(std::string_view event) const {
    auto r = records(event);
    return r.empty() ? "" : r.back().find("fields")->find("outcome")->as_string();
  }
  // In the phases used here, 0 is idle and 2 is recording. Polling sees only a phase that lasts:
  // one that comes and goes within the 2 ms sleep may be missed.
  bool wait_phase(int index) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (state->view().phase_index != index) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Polls a condition for up to 5 s and returns false after that, so a test fails instead of
  // hanging. The condition runs on the test thread without any lock held and has to take those it
  // needs.
  template <class F>
  static bool eventually(F done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Needs both: the runtime has no work left, and the record is back in the idle phase. Each wait
  // has its own 5 s.
  bool idle_after_work() { return runtime->wait_idle(std::chrono::steady_clock::now() + 5s) && wait_phase(0); }
  // One second of 48 kHz mono in 100 ms buffers (fewer than the capture
  // queue holds).
  void speak_one_second() {
    // A failed ASSERT leaves only this helper. The calling test runs on, already marked as failed.
    auto stream = host->last_stream();
    ASSERT_TRUE(stream);
    // Ten buffers of 4800 samples make 48000, one second at 48 kHz.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(stream->deliver_f32(std::vector<float>(4800, 0.25f)));
  }

  // Half a second of a loud 1 kHz tone, then half a second of a faint one:
  // enough for the level meter to tell speech from quiet.
  void speak_then_pause() {
    auto stream = host->last_stream();
    ASSERT_TRUE(stream);
    for (int i = 0; i < 10; ++i) {
      std::vector<float> buffer(4800);
      // The first five buffers are a hundred times louder than the last five, a difference of 40
      // dB.
      const float amplitude = i < 5 ? 0.3f : 0.003f;
      for (std::size_t n = 0; n < buffer.size(); ++n) {
        // The phase starts at zero again in each buffer without a jump in the tone: 1 kHz at 48
        // kHz takes 48 samples per period, so 4800 samples hold exactly 100 periods.
        buffer[n] = amplitude * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 1000.0 * n / 48000.0));
      }
      ASSERT_TRUE(stream->deliver_f32(buffer));
    }
  }
  void note_level(std::string what) {
    std::lock_guard lock(level_mutex);
    level_calls.push_back(std::move(what));
  }
  std::vector<std::string> levels() {
    std::lock_guard lock(level_mutex);
    return level_calls;
  }

  std::mutex level_mutex;
  std::vector<std::string> level_calls;
  // A slow disk: the profile save waits while hold_saves is set.
  bool hold_saves = false;
  // Goes with hold_saves and level_mutex: a held save sleeps on it until release_saves clears the
  // flag.
  std::condition_variable save_released;
  // Set before a save begins to wait, so a test can tell a save that is being held from one that
  // has not begun.
  std::atomic<bool> save_started{false};
  // The flag is cleared under the mutex the waiting save uses; otherwise the save could check the
  // flag, miss the notification and sleep on. A test that sets hold_saves has to call this, or the
  // save does not end.
  void release_saves() {
    {
      std::lock_guard lock(level_mutex);
      hold_saves = false;
    }
    save_released.notify_all();
  }
  // Empty until the first recording starts its level display; each later recording replaces the
  // receiver.
  std::optional<Receiver<LevelReading>> level_readings;
  std::optional<HotkeyResumeRecovery> resume_recovery;
  voxmerin::testing::TempFolder folder;
  // The log lives inside the temporary folder, so the folder must be declared before it.
  AppLogHandle log = open_app_log(folder.path() / "logs", std::nullopt, {"session", "0.1.0"});
  std::shared_ptr<voxmerin::testing::FakeCoreServices> core = std::make_shared<voxmerin::testing::FakeCoreServices>();
  std::shared_ptr<platform::FakeAudioHost> host = std::make_shared<platform::FakeAudioHost>();
  std::shared_ptr<CountingCues> cues = std::make_shared<CountingCues>();
  std::shared_ptr<Jobs> jobs = std::make_shared<Jobs>();
  std::mutex settings_mutex;
  DesktopSettings settings;
  std::atomic<bool> update_required{false};
  std::atomic<int> update_prompts{0};
  std::atomic<MonotonicTime> now{MonotonicTime{} + std::chrono::hours(1)};
  Pool pool;
  bool with_worker;
  std::shared_ptr<DictationRecordState> state;
  // Declared last and therefore destroyed first, while the pool, the log and the doubles still
  // exist.
  std::shared_ptr<DesktopRecordingRuntime> runtime;
};

std::shared_ptr<DictationRecordState> RigHost::dictation() { return rig_.state; }
DesktopSettings RigHost::settings() {
  std::lock_guard lock(rig_.settings_mutex);
  return rig_.settings;
}
bool RigHost::spawn_blocking(std::function<void()> task) { return rig_.pool.spawn(std::move(task)); }
bool RigHost::blocked_by_update() { return rig_.update_required.load(); }
Result<void, std::string> RigHost::open_available_update_dialog() {
  ++rig_.update_prompts;
  return Ok{};
}
Result<void, std::string> RigHost::enqueue_recognition_job(std::uint64_t job_id, core::RecognitionJob job) {
  // The text is part of the contract with the tests: it has to turn up in the
  // recording_queue_failed record behind the job's id.
  if (!rig_.with_worker) return Err(std::string("processing worker is unavailable"));
  std::lock_guard lock(rig_.jobs->mutex);
  rig_.jobs->taken.emplace_back(job_id, std::move(job));
  return Ok{};
}
void RigHost::start_level_display(std::uint64_t stream, Receiver<LevelReading> readings) {
  // note_level takes level_mutex itself, and that mutex is not recursive, so the lock for the
  // receiver may only be taken after it returns.
  rig_.note_level("display " + std::to_string(stream));
  std::lock_guard lock(rig_.level_mutex);
  rig_.level_readings.emplace(std::move(readings));
}
LevelCalibration RigHost::load_level_profile(const std::string& microphone) {
  rig_.note_level("load " + microphone);
  // A start that used this profile logs -60 as its floor. A save answers with -55 instead, so the
  // pipeline entry shows which calibration a recording began with.
  return LevelCalibration{-60.0f, -30.0f};
}
void RigHost::log_level_pipeline_start(std::uint64_t stream, const std::string& microphone, LevelCalibration c) {
  rig_.note_level("pipeline " + std::to_string(stream) + " " + microphone + " " + std::to_string(int(c.floor)));
}
std::optional<LevelCalibration> RigHost::save_level_observation(const std::string& microphone,
                                                                const AudioLevelProfileObservation& o) {
  rig_.save_started.store(true);
  std::unique_lock lock(rig_.level_mutex);
  // The wait lets go of level_mutex while the save is held, so a second recording can still note
  // its own level calls.
  rig_.save_released.wait(lock, [&] { return !rig_.hold_saves; });
  // Added directly, because the lock is already held and note_level would block on it. The entry
  // appears only after the wait, so a held save is missing from the list.
  rig_.level_calls.push_back("save " + microphone + " " + o.processingMode);
  return LevelCalibration{-55.0f, -25.0f};
}
std::optional<HotkeyResumeRecovery> RigHost::recent_resume_recovery() {
  std::lock_guard lock(rig_.level_mutex);
  return rig_.resume_recovery;
}

const core::RecordingRequest hotkey{1, "hotkey"};

TEST(RecordingRequests, StartDecisionsFollowTheRecordAndTheUpdateService) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    const char* outcome;
  };
  // Turns an edit of the dictation record into an arrangement of the rig. The edit is captured by
  // value because the returned function is called long after this one has ended.
  auto with_record = [](std::function<void(DictationRecord&)> f) {
    return [f](Rig& rig) { testing::DictationRecordAccess::edit(*rig.state, f); };
  };
  // Each row changes one thing from the idle record, so its outcome comes from that thing alone.
  // The update can block a start in two ways: through the gate kept in the record and through the
  // host's own answer.
  const std::vector<Case> cases = {
      {"idle", [](Rig&) {}, "accepted"},
      {"a job pending", with_record([](auto& r) { r.pending_jobs = 1; }), "ignored"},
      {"text output busy", with_record([](auto& r) { r.text_output_claimed = true; }), "ignored"},
      {"quick add active", with_record([](auto& r) { r.text_selection_active = true; }), "ignored"},
      {"starting", with_record([](auto& r) {
         r.phase = PhaseStarting{7, false, false};
       }),
       "ignored"},
      {"stopping", with_record([](auto& r) { r.phase = PhaseStopping{}; }), "ignored"},
      {"program stopping", with_record([](auto& r) { r.program_stop.request(); }), "ignored"},
      {"update gate", with_record([](auto& r) { r.update_gate = core::RecordingUpdateGate::required; }),
       "update_blocked"},
      {"update required", [](Rig& rig) { rig.update_required = true; }, "update_blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.arrange(rig);
    // Taken after the arrangement, so that the comparison below shows only what the request did.
    const auto before = rig.state->view();
    rig.runtime->request_start(hotkey);
    EXPECT_EQ(rig.last_outcome("recording_start_decided"), c.outcome);
    const bool accepted = std::string_view(c.outcome) == "accepted";
    const auto after = rig.state->view();
    // An accepted start takes its recording id at once, before the microphone is open. A refused
    // one uses up no id.
    EXPECT_EQ(after.next_recording_id, before.next_recording_id + (accepted ? 1 : 0));
    EXPECT_EQ(rig.update_prompts, std::string_view(c.outcome) == "update_blocked" ? 1 : 0);
    if (accepted) {
      // Lets the accepted start reach recording before the rig is taken down.
      EXPECT_TRUE(rig.wait_phase(2));
      EXPECT_GT(after.revision, before.revision);
    } else {
      EXPECT_EQ(after.revision, before.revision) << "a refusal changes nothing the user sees";
    }
  }
}

TEST(RecordingRequests, RefusedStartsOfferTheRequiredUpdateAtMostEvery30Seconds) {
  Rig rig;
  rig.update_required = true;
  for (int at : {0, 10, 20, 29, 30, 45, 59, 60}) {
    // From the second request on, each falls 999 ms after its second. The interval runs from the
    // last offer, not from the last refusal: 29.999 s is too early after 0 s, and 59.999 s is just
    // 29 s after the offer at 30.999 s, while 60.999 s is exactly 30 s after it.
    rig.now =
        MonotonicTime{} + std::chrono::hours(1) + std::chrono::seconds(at) + std::chrono::milliseconds(at ? 999 : 0);
    rig.runtime->request_start(hotkey);
  }
  // At 0 s; at 30.999 s (30 whole seconds later); at 60.999 s.
  EXPECT_EQ(rig.update_prompts, 3);
  // Only the dialog is limited; each of the eight refusals still leaves its decision in the log.
  EXPECT_EQ(rig.records("recording_start_decided").size(), 8u);
}

TEST(RecordingRequests, ARefusedStartExplainsARecentResumeAndALongStart) {
  // The two explanations are independent of each other, and each also mentions the other's state,
  // with "none" where there is nothing to tell.
  struct Case {
    const char* name;
    bool recent_resume;
    bool long_start;
    std::vector<std::string> records;  // event: message, elapsed times masked as E
  };
  const std::vector<Case> cases = {
      {"neither", false, false, {}},
      {"a resume 10 s ago, nothing starting",
       true,
       false,
       {"start_recording_rejected_after_resume: trigger=unlock_screen; recovery_age_ms=10000; "
        "recovery_started_at_ms=1700000000000; recovery_succeeded=true; start_in_progress=false; "
        "start_elapsed_ms=none"}},
      {"a start running for 4 s",
       false,
       true,
       {"start_recording_still_starting: elapsed_ms=E; started_at_ms=1700000005000; recent_resume_trigger=none; "
        "recent_resume_age_ms=none"}},
      {"both, in this order",
       true,
       true,
       {"start_recording_rejected_after_resume: trigger=unlock_screen; recovery_age_ms=10000; "
        "recovery_started_at_ms=1700000000000; recovery_succeeded=true; start_in_progress=true; start_elapsed_ms=E",
        "start_recording_still_starting: elapsed_ms=E; started_at_ms=1700000005000; "
        "recent_resume_trigger=unlock_screen; recent_resume_age_ms=10000"}},
  };
  // Every "elapsed_ms=<digits>" becomes "elapsed_ms=E" (the time varies).
  const auto mask_elapsed = [](std::string text) {
    const std::string key = "elapsed_ms=";
    // The key also matches inside start_elapsed_ms=, so "start_elapsed_ms=4003" becomes
    // "start_elapsed_ms=E". The search goes on behind the value's first character, past the E just
    // put in.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size() + 1)) {
      std::size_t end = at + key.size();
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      // Without digits after the key nothing is replaced, so "start_elapsed_ms=none" stays as it
      // is and can be compared.
      if (end > at + key.size()) text.replace(at + key.size(), end - at - key.size(), "E");
    }
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Refused either way: a job is still being recognised, or a start runs.
    testing::DictationRecordAccess::edit(*rig.state, [&](DictationRecord& r) {
      if (c.long_start) {
        r.phase = PhaseStarting{7, false, false};
      } else {
        r.pending_jobs = 1;
      }
    });
    if (c.long_start) {
      // The attempt carries two times: a fixed wall-clock value that is logged as started_at_ms,
      // and a steady one 4 s in the past from which the elapsed time is worked out.
      rig.state->set_start_attempt(
          StartAttempt{1700000005000, std::chrono::steady_clock::now() - std::chrono::seconds(4)});
    }
    if (c.recent_resume) {
      // Start time in milliseconds, age, trigger and success. The age is given here and not
      // measured, so the 10000 in the expected records needs no mask.
      rig.resume_recovery = HotkeyResumeRecovery{1700000000000, 10000, HotkeyRecoveryTrigger::unlock_screen, true};
    }
    rig.runtime->request_start(hotkey);
    EXPECT_EQ(rig.last_outcome("recording_start_decided"), "ignored");
    std::vector<std::string> records;
    {
      std::lock_guard lock(rig.core->mutex);
      for (const auto& r : rig.core->logs) {
        // The prefix picks out the two explanations; the decision itself is logged as
        // recording_start_decided and does not match.
        if (r.event.starts_with("start_recording_")) {
          records.push_back(r.event + ": " + mask_elapsed(r.message));
        }
      }
    }
    EXPECT_EQ(records, c.records);
    // No worker stands behind this made-up start, so the test clears the attempt and the phase
    // itself before the rig is destroyed.
    if (c.long_start) rig.state->set_start_attempt(std::nullopt);
    testing::DictationRecordAccess::edit(*rig.state, [](DictationRecord& r) { r.phase = PhaseIdle{}; });
  }
}

TEST(RecordingRequests, StopAndToggleDecisionsByPhase) {
  struct Case {
    const char* name;
    RecordingPhase phase;
    bool toggle;
    const char* outcome;
    // Whether the record holds a stop request afterwards. A deferred stop sets it, and a second
    // stop during the same start finds it set and leaves it so.
    bool stop_after_start;
  };
  std::vector<Case> cases;
  // While a recording is starting or stopping, a toggle has to decide exactly as a stop does, so
  // each row runs both ways.
  for (bool toggle : {false, true}) {
    cases.push_back({"starting", PhaseStarting{3, false, false}, toggle, "deferred", true});
    cases.push_back({"starting, stop already asked", PhaseStarting{3, true, false}, toggle, "ignored", true});
    cases.push_back({"stopping", PhaseStopping{}, toggle, "ignored", false});
  }
  // Idle is listed only for a plain stop; a toggle in that phase starts a recording and is checked
  // at the end.
  cases.push_back({"idle", PhaseIdle{}, false, "ignored", false});
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.toggle ? " (toggle)" : ""));
    Rig rig;
    // The phase is moved out of the case, so c.phase must not be read after this.
    testing::DictationRecordAccess::edit(*rig.state, [&](DictationRecord& r) { r.phase = std::move(c.phase); });
    if (c.toggle) {
      rig.runtime->request_toggle(hotkey);
      // A toggle writes its stop with the decision, without a "decided" record.
      EXPECT_EQ(rig.last_outcome("recording_stop_requested"), c.outcome);
      EXPECT_TRUE(rig.records("recording_stop_decided").empty());
    } else {
      rig.runtime->request_stop(hotkey);
      EXPECT_EQ(rig.last_outcome("recording_stop_decided"), c.outcome);
    }
    EXPECT_EQ(rig.state->view().stop_requested, c.stop_after_start);
  }
  // A toggle while idle is a start.
  Rig rig;
  rig.runtime->request_toggle(hotkey);
  EXPECT_EQ(rig.last_outcome("recording_start_decided"), "accepted");
  EXPECT_TRUE(rig.wait_phase(2));
}

TEST(RecordingRuntime, ADictationEndsAsOneJobInTheProcessingQueue) {
  Rig rig;
  rig.runtime->request_start(hotkey);
  ASSERT_TRUE(rig.wait_phase(2));
  rig.speak_then_pause();
  rig.runtime->request_stop({2, "hotkey"});
  // request_stop returns before the stop is complete; a worker does the rest, and its last record
  // marks the end.
  ASSERT_TRUE(Rig::eventually([&] { return !rig.records("recording_stop_finished").empty(); }));
  ASSERT_TRUE(rig.wait_phase(0));

  // The widget's level display got the recording's readings under its id,
  // calibrated by the microphone's profile (updated once the job has ended).
  EXPECT_EQ(rig.levels(), (std::vector<std::string>{"load fake:mic", "pipeline 1 fake:mic -60", "display 1"}));
  {
    std::lock_guard lock(rig.level_mutex);
    ASSERT_TRUE(rig.level_readings);
    float loudest = 0;
    // Drains what has arrived without blocking and stops at the first empty or closed answer.
    for (auto reading = rig.level_readings->try_receive(); reading && *reading;
         reading = rig.level_readings->try_receive()) {
      loudest = std::max(loudest, (*reading)->level);
    }
    // The loud half of the tone is about -13.5 dB RMS, above the profile's range of -60 to -30, so
    // a high reading must be among them.
    EXPECT_GT(loudest, 0.5f);
  }

  // Held to the end of the test, because job below refers into the list. Nothing more may be
  // queued meanwhile, and the one further start is refused.
  std::lock_guard lock(rig.jobs->mutex);
  ASSERT_EQ(rig.jobs->taken.size(), 1u);
  auto& [job_id, job] = rig.jobs->taken[0];
  EXPECT_EQ(job_id, 1u);
  EXPECT_EQ(job.recording_id, 1u);
  EXPECT_EQ(job.microphone_id, "fake:mic");
  const auto& audio = std::get<InMemoryAudio>(job.audio);
  // The job's audio is at 16 kHz: 48000 captured samples come out as about a third of that. The
  // tolerance of 1024 samples is 64 ms.
  EXPECT_NEAR(static_cast<double>(audio.samples.size()), 16000.0, 1024.0);
  EXPECT_EQ(rig.state->view().pending_jobs, 1u);
  // The cues play on threads of their own and may come in later than the end of the stop.
  ASSERT_TRUE(Rig::eventually([&] {
    std::lock_guard cues(rig.cues->mutex);
    return rig.cues->played.size() == 2;
  }));
  {
    std::lock_guard cues(rig.cues->mutex);
    auto played = rig.cues->played;  // each cue plays on its own thread
    std::sort(played.begin(), played.end());
    EXPECT_EQ(played, (std::vector<CueSound>{CueSound::Start, CueSound::Stop}));
  }

  const std::vector<std::string> expected = {"recording_start_requested",
                                             "recording_start_decided",
                                             "recording_microphone_acquire_started",
                                             "recording_microphone_acquire_completed",
                                             "recording_capture_starting",
                                             "recording_capture_started",
                                             "recording_start_finished",
                                             "recording_stop_requested",
                                             "recording_stop_decided",
                                             "recording_stop_worker_started",
                                             "recording_capture_stopping",
                                             "recording_capture_stopped",
                                             "recording_microphone_release_started",
                                             "recording_microphone_release_completed",
                                             "recording_stop_finished"};
  const auto events = rig.events();
  auto at = events.begin();
  for (const auto& want : expected) {
    // Each search begins at the previous match, so the names must appear in this order, while
    // other events may lie between them.
    at = std::find(at, events.end(), want);
    ASSERT_NE(at, events.end()) << "missing or out of order: " << want;
  }
  EXPECT_EQ(rig.last_outcome("recording_stop_finished"), "queued");
  EXPECT_TRUE(rig.core->has_log("recording_queued"));

  // The job is still being recognised: the next start is refused.
  rig.runtime->request_start({3, "hotkey"});
  EXPECT_EQ(rig.last_outcome("recording_start_decided"), "ignored");

  // Its end lets the profile take the recording's level observation.
  rig.state->record_recording_job_finished(1);
  // The end of the job, reported by the test since nothing here recognises speech, sets off the
  // profile write on a worker. The list is complete only after this wait.
  ASSERT_TRUE(rig.idle_after_work());
  EXPECT_EQ(rig.levels().back(), "save fake:mic visual-rms-hp150-kmeans-v2");
}

// The level profile's write stays behind the dictation: it waits until the
// dictation's job has ended, and a slow one holds up neither that job nor
// the next start, which takes the calibration it knew rather than read the
// profile meanwhile. The shutdown's step writes what is still queued.
TEST(RecordingRuntime, TheProfileWriteWaitsForTheTextAndASlowOneHoldsUpNothing) {
  Rig rig;
  {
    std::lock_guard lock(rig.level_mutex);
    rig.hold_saves = true;
  }
  rig.runtime->request_start(hotkey);
  ASSERT_TRUE(rig.wait_phase(2));
  rig.speak_then_pause();
  rig.runtime->request_stop({2, "hotkey"});
  ASSERT_TRUE(Rig::eventually([&] { return rig.last_outcome("recording_stop_finished") == "queued"; }));
  // That something does not happen can only be checked by giving it time. save_started is set
  // before a save is held, so a write that came too early would show.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(rig.save_started.load()) << "written while the job was still pending";

  rig.state->record_recording_job_finished(1);
  ASSERT_TRUE(Rig::eventually([&] { return rig.save_started.load(); }));
  // The first save is held in the host at this point, and the second dictation has to get from
  // start to queue past it.
  rig.runtime->request_start({3, "hotkey"});
  ASSERT_TRUE(rig.wait_phase(2));
  rig.speak_then_pause();
  rig.runtime->request_stop({4, "hotkey"});
  ASSERT_TRUE(Rig::eventually([&] { return rig.records("recording_stop_finished").size() == 2; }));
  EXPECT_EQ(rig.last_outcome("recording_stop_finished"), "queued");
  // There is no second load, and the second pipeline still has the floor -60: the held save has
  // not yet delivered its -55. No save is listed, since an entry is made only on release.
  EXPECT_EQ(rig.levels(), (std::vector<std::string>{"load fake:mic", "pipeline 1 fake:mic -60", "display 1",
                                                    "pipeline 2 fake:mic -60", "display 2"}));

  rig.state->record_recording_job_finished(2);
  // The hold must be lifted before the shutdown step below, which would otherwise wait for a save
  // that cannot end.
  rig.release_saves();
  const auto budget = core::ShutdownBudget::starting_now();
  core::ShutdownIssueLog issues(budget);
  // Job 2 has been reported as ended above, so its write is due as well; this step has to carry
  // out what is queued within the budget and without an issue.
  rig.runtime->finish_level_profile_writes(budget, issues);
  EXPECT_EQ(issues.size(), 0u);
  const auto levels = rig.levels();
  // One save for each dictation. Both iterators come from the local copy, because levels() returns
  // a new vector at each call.
  EXPECT_EQ(std::count(levels.begin(), levels.end(), "save fake:mic visual-rms-hp150-kmeans-v2"), 2);
}

TEST(RecordingRuntime, AStopDuringTheStartHandsTheRecordingStraightToTheStopWorker) {
  Rig rig;
  // With the pool held, the start's task does not run, and the record stays in its starting phase
  // until run_held.
  rig.pool.hold = true;
  rig.runtime->request_start(hotkey);
  rig.runtime->request_stop({2, "hotkey"});
  EXPECT_EQ(rig.last_outcome("recording_stop_decided"), "deferred");
  // Performs the start on this thread. It finds the stop already asked for and passes the
  // recording on.
  rig.pool.run_held();
  ASSERT_TRUE(rig.idle_after_work());
  EXPECT_EQ(rig.last_outcome("recording_start_finished"), "succeeded");
  EXPECT_EQ(rig.last_outcome("recording_stop_finished"), "queued");
  std::lock_guard lock(rig.cues->mutex);
  EXPECT_EQ(rig.cues->played, std::vector<CueSound>{CueSound::Stop}) << "no start cue for a deferred stop";
}

TEST(RecordingRuntime, ACaptureFailureStopsTheRecordingThroughTheFailureWatch) {
  Rig rig;
  rig.runtime->request_start(hotkey);
  ASSERT_TRUE(rig.wait_phase(2));
  // Nobody asks for a stop here. The broken stream alone has to lead to one, with audio_runtime as
  // its source.
  rig.host->last_stream()->raise_error(platform::audio_device_gone());
  ASSERT_TRUE(rig.idle_after_work());
  auto stops = rig.records("recording_stop_requested");
  ASSERT_FALSE(stops.empty());
  EXPECT_EQ(stops.back().find("fields")->find("source")->as_string(), "audio_runtime");
  EXPECT_EQ(rig.last_outcome("recording_stop_finished"), "failed");
  // A recording that broke off is not sent to recognition.
  EXPECT_TRUE(rig.jobs->taken.empty());
  EXPECT_FALSE(rig.records("recording_stop_failed").empty()) << "the failed stop is reported";
}

TEST(RecordingRuntime, AFailedStartEndsIdleWithTheMicrophoneIssue) {
  // A processing worker but no input device.
  Rig rig(true, false);
  rig.runtime->request_start(hotkey);
  ASSERT_TRUE(rig.idle_after_work());
  EXPECT_EQ(rig.last_outcome("recording_start_finished"), "failed");
  EXPECT_EQ(rig.state->last_start_failure(), core::MicrophoneStartFailure::no_microphone);
  // The attempt has to be cleared on failure too; left in place, later refusals would be explained
  // by a start that is no longer running.
  EXPECT_FALSE(rig.state->start_attempt());
  auto failed = rig.records("recording_start_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].find("level")->as_string(), "error");
  // rfind with position 0 looks for the text at the very beginning only, so whatever follows the
  // error kind is left open.
  EXPECT_EQ(failed[0].find("message")->as_string().rfind("failed to start microphone recording: NoMicrophone", 0), 0u);
  EXPECT_TRUE(rig.core->reports.empty()) << "an expected failure is not reported";
}

TEST(RecordingRuntime, WithoutAProcessingWorkerTheJobFailsAndThePendingCountReturns) {
  // The microphone works and the recording succeeds; only the handover to the queue fails.
  Rig rig(false);
  rig.runtime->request_start(hotkey);
  ASSERT_TRUE(rig.wait_phase(2));
  rig.runtime->request_stop({2, "hotkey"});
  ASSERT_TRUE(rig.idle_after_work());
  EXPECT_EQ(rig.last_outcome("recording_stop_finished"), "failed");
  // A count left at 1 would have every later start ignored, as a pending job does.
  EXPECT_EQ(rig.state->view().pending_jobs, 0u);
  auto failed = rig.records("recording_queue_failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed[0].find("message")->as_string().find("job_id=1; processing worker is unavailable"),
            std::string::npos);
}

TEST(RecordingRuntime, AnInstallationDiscardsTheRecordingAndBlocksStartsUntilReleased) {
  Rig rig;
  {
    std::lock_guard lock(rig.settings_mutex);
    // The setting goes both into what the host answers and, through the call below, into the
    // prepared slot.
    rig.settings.keepMicHot = true;
  }
  rig.runtime->reconfigure_prepared_microphone(std::nullopt, true);
  rig.runtime->request_start(hotkey);
  ASSERT_TRUE(rig.wait_phase(2));
  rig.runtime->set_recording_update_gate(core::RecordingUpdateGate::installing);
  // The stop is accepted before the gate call returns; only its completion is waited for below.
  EXPECT_EQ(rig.last_outcome("recording_stop_requested"), "accepted");
  ASSERT_TRUE(rig.idle_after_work());
  // An installation throws the speech away, so the stop ends as discarded and no job is queued.
  EXPECT_EQ(rig.last_outcome("recording_stop_finished"), "discarded");
  EXPECT_TRUE(rig.jobs->taken.empty());
  EXPECT_TRUE(rig.runtime->slot()->view().update_blocked);
  // The slot is empty in spite of keepMicHot: while the update blocks it, a returned microphone is
  // not kept.
  EXPECT_EQ(rig.runtime->slot()->view().state, PreparedMicrophoneSlot::State::empty);

  rig.runtime->request_start({2, "hotkey"});
  EXPECT_EQ(rig.last_outcome("recording_start_decided"), "update_blocked");

  rig.runtime->set_recording_update_gate(core::RecordingUpdateGate::open);
  // Opening the gate makes the runtime prepare the microphone again in the background, so the slot
  // is ready only once that work has ended.
  ASSERT_TRUE(rig.runtime->wait_idle(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(rig.runtime->slot()->view().state, PreparedMicrophoneSlot::State::ready) << "primed again";
  rig.runtime->request_start({3, "hotkey"});
  EXPECT_EQ(rig.last_outcome("recording_start_decided"), "accepted");
  EXPECT_TRUE(rig.wait_phase(2));
}

// The update service publishes its gate on every status change, from more
// than one thread: an installation published twice, one after the other or
// at once, stops the recording once (one request with one acceptance) and
// closes the microphone slot once.
TEST(RecordingRuntime, AnInstallationPublishedTwiceStopsTheRecordingOnce) {
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "from two threads at once" : "one after the other");
    Rig rig;
    rig.runtime->request_start(hotkey);
    ASSERT_TRUE(rig.wait_phase(2));
    // Run twice, in turn or from two threads. With two threads either may come first, so the
    // expected result must not depend on which one wins.
    auto publish = [&] { rig.runtime->set_recording_update_gate(core::RecordingUpdateGate::installing); };
    if (at_once) {
      std::thread other(publish);
      publish();
      other.join();
    } else {
      publish();
      publish();
    }
    ASSERT_TRUE(rig.idle_after_work());
    std::vector<std::string> stop_requests;
    for (const auto& r : rig.records("recording_stop_requested")) {
      stop_requests.push_back(r.find("fields")->find("outcome")->as_string());
    }
    // One stop writes two records, the request and its acceptance. A second stop would add further
    // entries to this list.
    EXPECT_EQ(stop_requests, (std::vector<std::string>{"requested", "accepted"}));
    // Counted under the core's lock, because workers log into the same list. The message is
    // matched whole, so invalidations for other reasons do not count.
    EXPECT_EQ(rig.core->locked([&] {
      return std::count_if(rig.core->logs.begin(), rig.core->logs.end(), [](const auto& r) {
        return r.event == "prepared_microphone_invalidated" && r.message == "reason=update_gate; blocked=true";
      });
    }),
              1);
    EXPECT_EQ(rig.last_outcome("recording_stop_finished"), "discarded");
  }
}

// A required update found while the user speaks keeps the speech: the
// recording runs on to its stop and goes to recognition; only the next start
// is refused, with the update offered. A start still in progress when the
// update is found completes the same way.
TEST(RecordingRuntime, ARequiredUpdateLetsTheDictationEndAndRefusesTheNextStart) {
  for (const bool while_starting : {false, true}) {
    SCOPED_TRACE(while_starting ? "while starting" : "while recording");
    Rig rig;
    // Holding the pool keeps the start unfinished while the gate changes; in the other turn the
    // recording is already running.
    rig.pool.hold = while_starting;
    rig.runtime->request_start(hotkey);
    if (!while_starting) {
      ASSERT_TRUE(rig.wait_phase(2));
    }
    rig.runtime->set_recording_update_gate(core::RecordingUpdateGate::required);
    // The start ends on this thread, so the phase can be checked below without polling.
    if (while_starting) rig.pool.run_held();
    EXPECT_TRUE(rig.records("recording_stop_requested").empty()) << "the gate stops nothing";
    ASSERT_EQ(rig.state->view().phase_index, 2) << "still recording";
    // Spoken after the gate has closed, so the second of audio found in the job shows that the
    // capture went on.
    rig.speak_one_second();
    rig.runtime->request_stop({2, "hotkey"});
    ASSERT_TRUE(rig.idle_after_work());
    EXPECT_EQ(rig.last_outcome("recording_stop_finished"), "queued");
    {
      std::lock_guard lock(rig.jobs->mutex);
      ASSERT_EQ(rig.jobs->taken.size(), 1u);
      const auto& audio = std::get<InMemoryAudio>(rig.jobs->taken[0].second.audio);
      EXPECT_NEAR(static_cast<double>(audio.samples.size()), 16000.0, 1024.0);
    }
    rig.runtime->request_start({3, "hotkey"});
    // The job just queued is still pending and would by itself give "ignored"; the update takes
    // precedence over it.
    EXPECT_EQ(rig.last_outcome("recording_start_decided"), "update_blocked");
    // One offer in the whole run, so the gate and the refused start did not each open the dialog.
    EXPECT_EQ(rig.update_prompts.load(), 1);
  }
}

}  // namespace
}  // namespace voxmerin::recording

namespace voxmerin::recording {
namespace {

TEST(MicrophoneTest, RecordsThreeSecondsAndKeepsTheMicrophoneHot) {
  Rig rig;
  rig.runtime->reconfigure_prepared_microphone(std::nullopt, true);
  std::vector<float> forwarded;
  std::optional<std::size_t> encoded_samples;
  // The call blocks until the microphone test is over, so it runs on its own thread while this one
  // plays the device. The two results the callbacks fill are read only after get().
  auto test = std::async(std::launch::async, [&] {
    return rig.runtime->run_microphone_test([&](float peak) { forwarded.push_back(peak); },
                                            [&](const InMemoryAudio& audio) -> Result<std::string, std::string> {
                                              encoded_samples = audio.samples.size();
                                              return std::string("data:audio/wav;base64,AAAA");
                                            });
  });
  std::shared_ptr<platform::FakeAudioStreamControl> stream;
  // The condition also assigns stream, which is used for the deliveries below.
  ASSERT_TRUE(Rig::eventually([&] { return (stream = rig.host->last_stream()) && stream->playing(); }));
  std::this_thread::sleep_for(50ms);
  // Each buffer has a constant value, +0.5 or -0.5 in turn. The level goes by magnitude, so both
  // signs give the 0.5 expected below.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(stream->deliver_f32(std::vector<float>(4800, i % 2 ? 0.5f : -0.5f)));
  const auto outcome = test.get();
  ASSERT_EQ(outcome.kind, core::MicrophoneTestOutcome::Kind::passed) << outcome.detail;
  // The length of the test, not of the sound: only one second of audio is delivered, which gives
  // the 48000 samples handed to the encoder.
  EXPECT_EQ(outcome.duration_ms, 3000u);
  EXPECT_EQ(outcome.audio_url, "data:audio/wav;base64,AAAA");
  EXPECT_EQ(encoded_samples, 48000u) << "the raw capture at the device's rate";
  ASSERT_FALSE(forwarded.empty());
  EXPECT_FLOAT_EQ(outcome.signal_level, 0.5f);
  ASSERT_TRUE(rig.runtime->wait_idle(std::chrono::steady_clock::now() + 5s));
  // With keepMicHot on, the microphone goes back to the slot open, ready for the next dictation.
  EXPECT_EQ(rig.runtime->slot()->view().state, PreparedMicrophoneSlot::State::ready);
}

TEST(MicrophoneTest, IsRefusedWhileADictationHoldsTheMicrophone) {
  Rig rig;
  rig.runtime->request_start(hotkey);
  ASSERT_TRUE(rig.wait_phase(2));
  // Empty callbacks are enough, because the refusal comes before there is a level to forward or
  // audio to encode.
  const auto outcome = rig.runtime->run_microphone_test({}, {});
  EXPECT_EQ(outcome.kind, core::MicrophoneTestOutcome::Kind::expected_failure);
  EXPECT_EQ(outcome.message, "Не удалось проверить микрофон.");
  EXPECT_EQ(outcome.detail, "stop the current recording before testing the microphone");
  // Still only the dictation's stream: the refused test has not opened a second one.
  EXPECT_EQ(rig.host->streams().size(), 1u);
}

}  // namespace
}  // namespace voxmerin::recording
