/*
 * Lets a test push a job through a full ProcessingContext and then look at what came out. A
 * ProcessingRig builds the parts and wires them together; the test sets flags on the host and an
 * outcome on the recogniser before the run. Afterwards the host's call list gives the order of
 * phases, and the recogniser shows how often it ran and which samples it got.
 */
#pragma once

// A processing context for the unit tables: the real data store (in a fresh
// folder, fake protector), the real key output over the fake keyboard and
// clipboard, FakeCoreServices, and doubles of the application side and of
// the recognition.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/desktop_data/history.hpp"
#include "voxmerin/key_output/keyboard_output.hpp"
#include "voxmerin/platform/fake_clipboard.hpp"
#include "voxmerin/platform/fake_keyboard_injector.hpp"
#include "voxmerin/processing/processing_context.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::processing::testing {

class FakeHost final : public ProcessingHost {
 public:
  std::mutex mutex;
  // These flags and root are read without the mutex, so set them before the job starts on another
  // thread.
  bool installing = false, trigger_editor = false, claim_ok = true;
  std::filesystem::path root;
  std::vector<std::string> calls;  // "claim", "ai", "insertion", "release", "finished:<id>", "update"

  // Locked because calls may be noted on a worker thread while the test reads the list.
  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy, so the caller can compare it while new calls are still being added.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }
  bool update_installing() override { return installing; }
  Result<std::filesystem::path, std::string> archive_root() override { return root; }
  // The attempt is noted even when it is refused, so with claim_ok false a job leaves "claim" with
  // no "release" after it.
  bool claim_text_output() override {
    note("claim");
    return claim_ok;
  }
  void mark_ai_phase() override { note("ai"); }
  void mark_insertion_phase() override { note("insertion"); }
  void release_text_output() override { note("release"); }
  void record_job_finished(std::uint64_t job_id) override { note("finished:" + std::to_string(job_id)); }
  bool trigger_editor_focused_in_visible_main_window() override { return trigger_editor; }
  void spawn_update_task_after_recognition() override { note("update"); }
};

// Answers every recognition with a scripted outcome.
class FakeRecognizer final : public Recognizer {
 public:
  // Handed out as a copy, so one scripted outcome answers any number of recognitions until the
  // test replaces it.
  model_runner::LiveRecognitionOutcome next;
  int calls = 0;
  std::vector<float> last_samples;

  // Passes mono samples through unchanged whatever their rate and rejects other channel counts,
  // which gives tests a way to make conversion fail. `calls` is not raised here, so it stays 0 in
  // that case.
  Result<std::vector<float>, std::string> convert_to_16k_mono(InMemoryAudio audio) override {
    if (audio.channels != 1) return Err("unsupported recorded channel count: " + std::to_string(audio.channels));
    return std::move(audio.samples);
  }
  model_runner::LiveRecognitionOutcome recognize_samples(std::vector<float> samples, const CancelToken&) override {
    ++calls;
    last_samples = std::move(samples);
    return next;
  }
  // Counts the call but leaves last_samples as it was, since a spilled recording arrives as a
  // path.
  model_runner::LiveRecognitionOutcome recognize_pcm(std::uint64_t, const CancelToken&,
                                                     const std::filesystem::path&) override {
    ++calls;
    return next;
  }
};

// No caret context (an empty, unreadable field).
class NoContext final : public TextContextProvider {
 public:
  TextContextRead read_text_context() override { return {}; }
};

// Builds a successful outcome. The text is copied into the result first and moved into raw_text
// second; the other order would leave the result with a moved-from string.
inline model_runner::LiveRecognitionOutcome recognized(std::string text) {
  model_runner::LiveRecognitionOutcome outcome;
  outcome.result = text;
  outcome.raw_text = std::move(text);
  return outcome;
}

// Members are built from top to bottom, so the clock has to stay above the clipboard that uses it.
// The write hook holds the rig's address, so a rig must not be copied or moved.
struct ProcessingRig {
  voxmerin::testing::TempFolder folder;
  FakeClock clock;
  platform::FakeClipboard clipboard{clock};
  std::shared_ptr<platform::FakeKeyboardInjector> injector = std::make_shared<platform::FakeKeyboardInjector>();
  std::shared_ptr<voxmerin::testing::FakeCoreServices> core = std::make_shared<voxmerin::testing::FakeCoreServices>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
  std::shared_ptr<FakeUserDataProtector> protector = std::make_shared<FakeUserDataProtector>();
  // Number of coming write steps that fail. With 1, the next call of the hook fails and later ones
  // succeed; it counts steps, not whole saves.
  int failing_writes = 0;
  ProcessingContext context;
  CancelToken shutdown;

  // ai_command and voice_commands are not assigned here, so a test of those routes has to supply
  // them.
  ProcessingRig() {
    host->root = folder / "archive";
    DesktopDataIo io;
    io.protector = protector;
    io.inject_write_failure = [this](AtomicWriteStep) { return failing_writes > 0 ? (--failing_writes, 5) : 0; };
    // Known contents placed before the job, so a test can check whether the clipboard was restored
    // after a paste.
    clipboard.set_contents({{platform::FakeClipboard::kText, platform::fake_text_data("previous")}});
    KeyOutputPlatform keys;
    keys.injector = injector;
    keys.clipboard = clipboard.factory();
    keys.session_lock = platform::never_locked_session();
    context.core = core;
    context.host = host;
    context.store = std::make_shared<DesktopDataStore>(folder / "desktop-data.json",
                                                       default_desktop_data_file(20240131), std::move(io));
    context.key_output = new_key_output_handle(new_reporting_key_output([](KeyOutputError) {}, keys));
    context.text_context = std::make_shared<SharedTextContextProvider>();
    context.text_context->provider = std::make_unique<NoContext>();
    context.recognizer = recognizer;
  }

  // Edits a copy of the current settings, so fields the callback does not touch keep their values.
  // A failed save marks the test as failed but lets it run on.
  void change_settings(const std::function<void(DesktopSettings&)>& change) {
    DesktopSettings settings = desktop_data_store_settings(*context.store);
    change(settings);
    EXPECT_TRUE(desktop_data_store_save_settings(*context.store, settings));
  }
  // The text the fake keyboard typed (Unicode key events), as UTF-8.
  std::string typed_text() const;
};

}  // namespace voxmerin::processing::testing
