/*
 * Takes single recognition jobs from recorded audio to their end, with a fake recognizer,
 * keyboard, clipboard and host. A job normally checks whether it may run, opens its archive,
 * recognizes, picks a route (dictation, AI command or voice command), claims the text output,
 * delivers, books the result and releases the output. Each test arranges the fakes, runs one job
 * on a fresh rig and then compares the summary, the host's calls, the events, the stored data and
 * the archive. The summary matters as much as the returned result, because some failures appear
 * only there.
 */
#include "voxmerin/processing/recognition_job.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "processing_fixture.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/key_output/clipboard_routines.hpp"
#include "voxmerin/testing/files.hpp"

namespace voxmerin::processing {

// Collects the UTF-16 units of all sends and converts them only at the end, so a surrogate pair
// split over two events stays whole. Only key-down events count; the matching releases would
// double the text.
std::string testing::ProcessingRig::typed_text() const {
  std::u16string units;
  for (const auto& send : injector->sends())
    for (const auto& e : send)
      if (e.action == KeyAction::UnicodeDown) units += static_cast<char16_t>(e.value);
  return utf16_to_utf8(units);
}

namespace {

using namespace std::chrono_literals;
using ai_command::AiCommandFailure;
using testing::recognized;
using AiKind = AiCommandFailure::Kind;

// 16000 samples are 1000 ms of audio against a recording of 3200 ms, which gives the archive a
// loss at the start of 2200 ms. The file-name form of the start time names the archive folder.
core::RecognitionJob memory_job(std::size_t samples, bool archive = false) {
  core::RecognitionJob job;
  job.audio = InMemoryAudio{std::vector<float>(samples, 0.25f), {}, 16000, 1};
  job.started_clock = {"2026-03-05 14:07:09", "2026-03-05 14-07-09", 1772719629000};
  job.stopped_clock = {"2026-03-05 14:07:12", "2026-03-05 14-07-12", 1772719632000};
  job.recording_duration_ms = 3200;
  job.archive_enabled = archive;
  return job;
}

// A fresh context per job, typing instead of pasting so that the text can be
// read back from the fake keyboard.
struct JobRig : testing::ProcessingRig {
  // Filled by run() through a reference and never reset here, which is why a rig serves one job.
  RealtimeRecognitionSummary summary;

  JobRig() {
    change_settings([](DesktopSettings& s) { s.textInsertionMode = TextInsertionMode::Keyboard; });
  }
  // Works out the captured duration for the job, which expects it from its caller: 16000 samples
  // give 1000 ms. The job runs on the calling thread, so its effects can be read once this
  // returns.
  Result<void, JobFailure> run(core::RecognitionJob job) {
    const std::uint64_t captured = captured_audio_duration_ms(job_sample_count(job.audio));
    return run_recognition_job(context, std::move(job), captured, shutdown, summary);
  }
  // The path is fixed because memory_job() always has the same start time. It exists only for a
  // job with the archive enabled.
  std::string session_log() {
    return voxmerin::testing::read_file(folder / "archive" / "2026-03-05 14-07-09" / "session.log");
  }
  // Returns a copy, so a snapshot taken before a job can be compared with the data after it.
  DesktopDataFile data() {
    return context.store->read([](const DesktopDataFile& f) { return f; });
  }
  // Looks for the key going down in any send and ignores modifiers, so Enter alone and Ctrl+Enter
  // both count.
  bool has_shortcut(std::uint16_t vk) {
    for (const auto& send : injector->sends())
      for (const auto& e : send)
        if (e.action == KeyAction::VkDown && e.value == vk) return true;
    return false;
  }
};

TEST(RecognitionJob, ADictationIsFormattedTypedBookedAndFollowedByItsKey) {
  JobRig t;
  t.change_settings([](DesktopSettings& s) { s.postRecognitionKey = "enter"; });
  t.recognizer->next = recognized("привет мир");
  ASSERT_TRUE(t.run(memory_job(16000, true)));
  EXPECT_EQ(t.typed_text(), "Привет мир. ");  // the formatter leaves a space for the next sentence
  EXPECT_TRUE(t.has_shortcut(kVkEnter));
  EXPECT_EQ(t.summary.route, RecognitionRoute::dictation);
  EXPECT_EQ(t.summary.outcome, RealtimeRecognitionOutcome::success);
  EXPECT_EQ(t.summary.insertion_outcome, InsertionOutcome::succeeded);
  // Only its presence is checked, as the measured time differs from run to run.
  EXPECT_TRUE(t.summary.recognition_duration_ms);
  // The output is claimed before the insertion and released last, after the booking, so that the
  // next text cannot come in between.
  EXPECT_EQ(t.host->taken(), (std::vector<std::string>{"claim", "insertion", "update", "release"}));
  EXPECT_EQ(t.core->events, (std::vector<std::string>{"desktop-home-changed", "desktop-history-changed",
                                                      "desktop-recognition-completed"}));
  // Booked in memory and on disk: history, last dictation, statistics.
  auto file = t.data();
  ASSERT_EQ(file.history.items.size(), 1u);
  EXPECT_EQ(file.history.items[0].text, "Привет мир.");  // booked trimmed
  ASSERT_TRUE(file.lastDictation);
  EXPECT_EQ(file.lastDictation->status, LastDictationStatus::Inserted);
  // Two words, and 1000 ms of captured audio rather than the 3200 ms of the recording.
  EXPECT_EQ(file.overview.totalWords, 2u);
  EXPECT_EQ(file.overview.totalDurationMs, 1000u);
  // The trailing space tells this match from the trimmed history entry: the file also keeps the
  // text as it was delivered.
  EXPECT_NE(voxmerin::testing::read_file(t.folder / "desktop-data.json").find("Привет мир. "), std::string::npos);
  // The archive: audio.wav (44-byte-free extensible header + 4 bytes a sample) and the report.
  EXPECT_EQ(std::filesystem::file_size(t.folder / "archive" / "2026-03-05 14-07-09" / "audio.wav"), 68u + 16000 * 4);
  const std::string log = t.session_log();
  EXPECT_NE(log.find("Сырой текст:\nпривет мир\n\nИтоговый текст:\nПривет мир. \n"), std::string::npos) << log;
  EXPECT_NE(log.find("Статус: recognized\n"), std::string::npos);
  // 3200 ms recorded less 1000 ms captured.
  EXPECT_NE(log.find("Потеря на старте: 2200 мс\n"), std::string::npos);
}

TEST(RecognitionJob, UserRulesAndTheTriggerEditorShapeTheDictation) {
  JobRig t;
  // Saving replaces the whole set, so the rule is added to the stored snapshot instead of to an
  // empty one.
  ReplacementsSnapshot rules = t.context.store->read([](const DesktopDataFile& f) { return f.replacements; });
  rules.items.push_back({"rule-1", true, ReplacementKind::Phrase, "мир", "world", ""});
  ASSERT_TRUE(desktop_data_store_save_replacements(*t.context.store, rules));
  t.change_settings([](DesktopSettings& s) { s.postRecognitionKey = "ctrl_enter"; });
  t.host->trigger_editor = true;
  t.recognizer->next = recognized("привет мир");
  ASSERT_TRUE(t.run(memory_job(16000)));
  // The replaced word still gets the formatter's capital at the start, full stop and trailing
  // space.
  EXPECT_EQ(t.typed_text(), "Привет world. ");
  EXPECT_FALSE(t.has_shortcut(kVkEnter));  // the trigger editor suppresses the key
}

// After the delivery: a failed delivery is still booked (insertionFailed)
// but neither announced nor followed by the key; a failed save keeps the
// data as it was; a refused key is only a notice.
TEST(RecognitionJob, FailuresAroundTheDeliveryAndTheBooking) {
  {
    JobRig t;
    t.change_settings([](DesktopSettings& s) { s.postRecognitionKey = "enter"; });
    t.recognizer->next = recognized("привет");
    t.injector->hold(kVkAlt);  // typing waits for Alt, then gives up
    auto result = t.run(memory_job(16000));
    ASSERT_FALSE(result);
    // This kind keeps the worker from raising a second notice for a failure the user has already
    // seen.
    EXPECT_EQ(result.error(), (JobFailure{JobFailure::Kind::already_reported, "text_insertion_reported"}));
    EXPECT_EQ(t.summary.error_code, "text_insertion_failed");
    EXPECT_EQ(t.summary.insertion_outcome, InsertionOutcome::failed);
    EXPECT_EQ(t.data().lastDictation->status, LastDictationStatus::InsertionFailed);
    EXPECT_EQ(t.core->count_events("desktop-recognition-completed"), 0u);
    // The history has changed even though nothing was typed: the text is kept for the user.
    EXPECT_EQ(t.core->count_events("desktop-history-changed"), 1u);
    EXPECT_FALSE(t.has_shortcut(kVkEnter));
    EXPECT_EQ(t.host->taken().back(), "release");
  }
  {
    JobRig t;
    t.recognizer->next = recognized("привет");
    const DesktopDataFile before = t.data();
    // Switched on after the rig's own settings have been saved, so only the job's booking meets
    // the failure.
    t.failing_writes = 100;
    auto result = t.run(memory_job(16000));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, JobFailure::Kind::failed);
    EXPECT_EQ(result.error().text.rfind("failed to save recognized dictation: ", 0), 0u) << result.error().text;
    EXPECT_EQ(t.summary.error_code, "post_recognition_failed");
    // The text was typed before the save, so the insertion counts as succeeded although the job
    // fails.
    EXPECT_EQ(t.summary.insertion_outcome, InsertionOutcome::succeeded);
    EXPECT_EQ(t.data(), before);
    // The history and completion events follow a successful save, so they must be missing here.
    EXPECT_EQ(t.core->events, std::vector<std::string>{"desktop-home-changed"});
  }
  {
    JobRig t;
    t.change_settings([](DesktopSettings& s) { s.postRecognitionKey = "enter"; });
    t.recognizer->next = recognized("привет");
    t.injector->hold(kVkShift);  // typing goes on; the shortcut is refused
    ASSERT_TRUE(t.run(memory_job(16000)));
    EXPECT_EQ(t.typed_text(), "Привет. ");
    // The dictation itself has been delivered and booked, so the refused key does not turn it into
    // an error.
    EXPECT_EQ(t.summary.outcome, RealtimeRecognitionOutcome::success);
    ASSERT_EQ(t.core->notices.size(), 1u);
    EXPECT_EQ(t.core->notices[0].code, "post_recognition_shortcut_failed");
    EXPECT_EQ(t.core->notices[0].message,
              "Текст вставлен, но Voxmerin не смог выполнить действие после распознавания.");
  }
}

// What follows a pasted text (the booking and its save, the pages' events,
// the release of the text output) waits until the application has taken
// it: one that takes its time is waited for, one that never takes it up to
// the wait's limit (here the restore delay, the shorter of the two), none
// once the program stops. Each way the dictation is booked and announced
// once.
TEST(RecognitionJob, TheBookingWaitsUntilTheApplicationHasTakenThePastedText) {
  struct Case {
    const char* name;
    std::function<void(JobRig&)> meanwhile;  // while the job waits
    std::string outcome;                     // of "text_insertion_taken"
  };
  const Case cases[] = {
      {"taken after a while", [](JobRig& t) { t.clipboard.settle_paste_target(); }, "taken"},
      {"never taken", [](JobRig&) {}, "timed_out"},
      {"the program stops", [](JobRig& t) { t.shutdown.request(); }, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobRig t;
    // The wait ends at the shorter of this limit and the restore delay. With 5000 ms against 1500
    // ms the delay wins, and the case that is never taken must last at least 1500 ms.
    t.context.text_taken_wait_limit = 5s;
    t.change_settings([](DesktopSettings& s) {
      s.textInsertionMode = TextInsertionMode::Clipboard;
      s.clipboardRestoreDelayMs = 1500;
    });
    // The application now leaves the paste untaken until a case settles it.
    t.clipboard.script([](auto& s) { s.paste_target_busy = true; });
    t.recognizer->next = recognized("привет");
    const auto started = std::chrono::steady_clock::now();
    // Needs a thread of its own: a deferred job would start only at get(), and the wait below
    // would never see the paste.
    auto job = std::async(std::launch::async, [&] { return t.run(memory_job(16000)); });
    // Makes sure the job has reached its wait; otherwise the checks that nothing is booked could
    // pass before it had even pasted.
    ASSERT_TRUE(voxmerin::testing::eventually([&] { return t.clipboard.counters().paste_targets_followed == 1; }));
    EXPECT_EQ(t.clipboard.text(), "Привет. ");
    // Leaves a booking that comes too early enough time to show itself.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(t.data().history.items.empty());
    // Read under the lock because the job's thread is still alive; after job.get() the events can
    // be read directly.
    EXPECT_EQ(t.core->locked([&] { return t.core->events.size(); }), 0u);
    EXPECT_EQ(t.host->taken(), (std::vector<std::string>{"claim", "insertion"}));
    c.meanwhile(t);
    ASSERT_TRUE(job.get());
    const auto waited = std::chrono::steady_clock::now() - started;
    // Checks both directions: the timed-out case must use up the delay, and the other two must end
    // before it.
    EXPECT_EQ(waited >= 1500ms, c.outcome == "timed_out");
    ASSERT_EQ(t.core->count_logs("text_insertion_taken"), 1u);
    for (const auto& r : t.core->logs) {
      if (r.event == "text_insertion_taken") {
        // Only the beginning is compared, as the number of milliseconds varies.
        EXPECT_EQ(r.message.rfind("outcome=" + c.outcome + "; waited_ms=", 0), 0u) << r.message;
      }
    }
    EXPECT_EQ(t.data().history.items.size(), 1u);
    EXPECT_EQ(t.data().overview.totalWords, 1u);
    EXPECT_EQ(t.core->events, (std::vector<std::string>{"desktop-home-changed", "desktop-history-changed",
                                                        "desktop-recognition-completed"}));
    EXPECT_EQ(t.host->taken(), (std::vector<std::string>{"claim", "insertion", "update", "release"}));
    // The user's clipboard still comes back (on the fake clock).
    t.clock.advance(1500ms + clipboard_limits::kPasteTargetWait);
    EXPECT_TRUE(voxmerin::testing::eventually([&] { return t.clipboard.text() == "previous"; }));
  }
}

// An application that ignores the paste holds the next dictation back no
// longer than the wait's own limit, however long the restore delay.
TEST(RecognitionJob, AnIgnoredPasteIsWaitedForNoLongerThanTheLimit) {
  JobRig t;
  // The reverse of the test above: the restore delay of 5000 ms is now the longer one, so the
  // wait's own limit has to end the wait.
  t.change_settings([](DesktopSettings& s) {
    s.textInsertionMode = TextInsertionMode::Clipboard;
    s.clipboardRestoreDelayMs = 5000;
  });
  t.clipboard.script([](auto& s) { s.paste_target_busy = true; });
  t.recognizer->next = recognized("привет");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.run(memory_job(16000)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, t.context.text_taken_wait_limit);
  // Fails if the job waited out the restore delay instead of the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5000ms);
  EXPECT_EQ(t.data().history.items.size(), 1u);
  for (const auto& r : t.core->logs) {
    if (r.event == "text_insertion_taken") {
      EXPECT_EQ(r.message.rfind("outcome=timed_out; ", 0), 0u) << r.message;
    }
  }
  t.clock.advance(5000ms + clipboard_limits::kPasteTargetWait);
  EXPECT_TRUE(voxmerin::testing::eventually([&] { return t.clipboard.text() == "previous"; }));
}

TEST(RecognitionJob, ASpillShorterThanAnnouncedFails) {
  JobRig t;
  const auto folder = t.folder / "spill";
  std::filesystem::create_directories(folder);
  // 99 samples are 396 bytes on disk, while the job below announces 100.
  std::vector<float> samples(99, 0.5f);
  std::ofstream(folder / "audio.f32le", std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  // Supplies the clocks and the duration; its empty audio is replaced at once.
  core::RecognitionJob job = memory_job(0);
  job.audio = SpilledAudio{LiveSpill(folder / "audio.f32le", folder), 100};
  auto result = t.run(std::move(job));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (JobFailure{JobFailure::Kind::failed, "live spill PCM sample count mismatch: expected 100, got 99"}));
  EXPECT_EQ(t.summary.error_code, "pcm_sample_count_mismatch");
  // The count is checked before recognition, so incomplete audio never reaches the recognizer.
  EXPECT_EQ(t.recognizer->calls, 0);
}

// The AI command and the voice commands, scripted.
class FakeRoutes final : public AiCommandRoute, public VoiceCommandRoute {
 public:
  // What the AI route returns for the job; a test may put a failure here.
  Result<std::string, AiCommandFailure> answer = std::string("Answer");
  std::optional<std::string> voice_failure;
  std::vector<std::string> calls;  // "ai:<instruction>", "report:<failure>", "voice:<count>"

  // Notes the instruction and returns the scripted answer without typing it, so any typed text
  // would have to come from the job itself.
  Result<std::string, AiCommandFailure> run_ai_command(ProcessingContext&, AiCommandSettings, std::string instruction,
                                                       TextInsertionMode, std::uint64_t, const CancelToken&) override {
    calls.push_back("ai:" + instruction);
    return answer;
  }
  void report_ai_command_failure(ProcessingContext&, const AiCommandFailure& failure) override {
    calls.push_back("report:" + failure.text);
  }
  // Notes how many commands came in one call, which shows whether matches are run together. An
  // empty optional means they all succeeded.
  std::optional<std::string> run_matched_voice_commands(KeyOutputHandle&, std::vector<VoiceCommand> commands) override {
    calls.push_back("voice:" + std::to_string(commands.size()));
    return voice_failure;
  }
};

// "да нет" is both the AI command (trigger "да", instruction "нет") and a
// voice command; "мир" only a voice command.
struct RoutedRig : JobRig {
  // One object plays both routes, so its single call list also shows which route was taken and in
  // what order.
  std::shared_ptr<FakeRoutes> routes = std::make_shared<FakeRoutes>();
  explicit RoutedRig(bool ai_enabled = true) {
    context.ai_command = routes;
    context.voice_commands = routes;
    // Starts from the stored commands, so that settings not named here keep their values.
    CommandsSnapshot commands = desktop_data_store_commands_snapshot(*context.store);
    commands.ai.enabled = ai_enabled;
    commands.ai.trigger = "да";
    // c2 and c3 share a phrase on purpose: saying it must match both commands.
    commands.items = {{"c1", true, CommandKind::Keys, "да нет", "enter", "", std::nullopt},
                      {"c2", true, CommandKind::Keys, "мир", "ctrl+a", "", std::nullopt},
                      {"c3", true, CommandKind::Keys, "мир", "enter", "", std::nullopt}};
    // EXPECT and not ASSERT, because a fatal assertion cannot return from a constructor.
    EXPECT_TRUE(context.store->transact([&](DesktopDataFile& f) {
      f.commands = commands;
      return true;
    }));
  }
};

TEST(RecognitionJob, TheAiCommandOutcomeDecidesCodeInsertionAndNotice) {
  struct Case {
    Result<std::string, AiCommandFailure> answer;
    InsertionOutcome insertion;
    std::optional<std::string> code;
    // Whether the job itself must report the failure. Of these rows only command_failed asks for
    // it; a cancelled command or one whose kind says it was reported must not be shown again.
    bool reported;
  } cases[] = {
      {std::string("Answer"), InsertionOutcome::succeeded, std::nullopt, false},
      {Err(AiCommandFailure{AiKind::cancelled, "cancelled"}), InsertionOutcome::failed, "ai_result_insertion_failed",
       false},
      {Err(AiCommandFailure{AiKind::insertion_reported, "text_insertion_reported"}), InsertionOutcome::failed,
       "ai_result_insertion_failed", false},
      {Err(AiCommandFailure{AiKind::clipboard_selection_reported, "clipboard_selection_reported"}),
       InsertionOutcome::not_attempted, "clipboard_selection_failed", false},
      {Err(AiCommandFailure{AiKind::command_failed, "AI command failed: ai-http-401"}), InsertionOutcome::not_attempted,
       "ai_command_failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? *c.answer : c.answer.error().text);
    RoutedRig t;
    t.routes->answer = c.answer;
    t.recognizer->next = recognized("да нет");
    ASSERT_TRUE(t.run(memory_job(16000)));  // the route's failure lives in the summary
    EXPECT_EQ(t.summary.route, RecognitionRoute::ai_command);
    // The job returns Ok in every row, so the summary is the only place where the failure can be
    // seen.
    EXPECT_EQ(t.summary.outcome, c.answer ? RealtimeRecognitionOutcome::success : RealtimeRecognitionOutcome::error);
    EXPECT_EQ(t.summary.insertion_outcome, c.insertion);
    EXPECT_EQ(t.summary.error_code, c.code);
    const AiCommandSettings ai = desktop_data_store_commands_snapshot(*t.context.store).ai;
    // The expected instruction comes from the real matcher, so this checks that the job passes it
    // on unchanged, not how the trigger is matched. "<no match>" makes a missing match visible in
    // the comparison.
    std::vector<std::string> calls = {"ai:" + match_ai_trigger("да нет", ai).value_or("<no match>")};
    if (c.reported) calls.push_back("report:" + c.answer.error().text);
    EXPECT_EQ(t.routes->calls, calls);  // the voice command "да нет" is not consulted
    // "ai" stands where a dictation has "insertion"; the update and the release follow even when
    // the command failed.
    EXPECT_EQ(t.host->taken(), (std::vector<std::string>{"claim", "ai", "update", "release"}));
    EXPECT_EQ(t.core->count_events("desktop-recognition-completed"), 1u);
    // Inserting the answer is the route's work, so the job must type nothing.
    EXPECT_TRUE(t.typed_text().empty());
  }
}

TEST(RecognitionJob, VoiceCommandsRunTogetherAndTheirFailureIsShownOnce) {
  {
    // With the AI command off, the job goes on to the voice commands.
    RoutedRig t(false);
    t.recognizer->next = recognized("Мир!");
    ASSERT_TRUE(t.run(memory_job(16000)));
    // "Мир!" matches "мир" despite its capital and punctuation, and both commands with that phrase
    // go out in a single call.
    EXPECT_EQ(t.routes->calls, std::vector<std::string>{"voice:2"});
    EXPECT_EQ(t.summary.route, RecognitionRoute::voice_command);
    EXPECT_EQ(t.summary.outcome, RealtimeRecognitionOutcome::success);
    EXPECT_TRUE(t.core->notices.empty());
    EXPECT_EQ(t.core->count_events("desktop-recognition-completed"), 1u);
  }
  {
    RoutedRig t(false);
    // A detailed text with a path; the notice below must show the general sentence instead of it.
    t.routes->voice_failure = "Не удалось выполнить 1 голосовую команду. Файл команды не найден: /x";
    t.recognizer->next = recognized("мир");
    ASSERT_TRUE(t.run(memory_job(16000)));
    EXPECT_EQ(t.summary.outcome, RealtimeRecognitionOutcome::error);
    EXPECT_EQ(t.summary.error_code, "voice_command_failed");
    ASSERT_EQ(t.core->notices.size(), 1u);
    EXPECT_EQ(t.core->notices[0].code, "voice_command_failed");
    EXPECT_EQ(t.core->notices[0].message, "Не удалось выполнить голосовую команду.");
    EXPECT_EQ(t.core->notices[0].recovery, "Проверьте настройки голосовой команды.");
  }
  {
    // The trigger editor has the focus: the AI trigger is dictated, without the key.
    RoutedRig t;
    t.host->trigger_editor = true;
    t.recognizer->next = recognized("да нет");
    ASSERT_TRUE(t.run(memory_job(16000)));
    // Neither the AI command nor the voice command with the same phrase may run; the words are
    // typed as a dictation.
    EXPECT_TRUE(t.routes->calls.empty());
    EXPECT_EQ(t.typed_text(), "Да нет. ");
  }
}

// The ways a job stops before or instead of a delivery.
TEST(RecognitionJob, StopsBeforeDeliveryWithTheRightOutcome) {
  struct Case {
    std::string name;
    // Called on the finished rig just before the job runs.
    std::function<void(JobRig&)> arrange;
    core::RecognitionJob job;
    Result<void, JobFailure> result;
    std::optional<RealtimeRecognitionOutcome> outcome;  // a failure's is settled by the worker
    std::optional<std::string> code;
    std::string status;  // archive status word; "" when no archive folder
    bool notice;         // "Речь не обнаружена."
  };
  // The text "cancelled" selects the cancelled kind, any other text a plain failure. The raw text
  // is filled in as well, so a job that delivered it despite the failure would be caught by the
  // check for sends.
  auto failure = [](std::string text) {
    model_runner::LiveRecognitionOutcome o;
    const auto kind = text == "cancelled" ? model_runner::RecognitionFailure::Kind::cancelled
                                          : model_runner::RecognitionFailure::Kind::failed;
    o.result = Err(model_runner::RecognitionFailure{kind, std::move(text)});
    o.raw_text = "привет";
    return o;
  };
  std::vector<Case> cases;
  // The archive is enabled here, yet no folder is expected: a blocked job has to stop before
  // opening one.
  cases.push_back({"update being installed", [](JobRig& t) { t.host->installing = true; }, memory_job(16000, true),
                   Ok{}, RealtimeRecognitionOutcome::blocked, std::nullopt, "", false});
  cases.push_back({"program stopping", [](JobRig& t) { t.core->locked([&] { t.core->shutting = true; }); },
                   memory_job(16000, true), Ok{}, RealtimeRecognitionOutcome::blocked, std::nullopt, "", false});
  // Nothing to recognize, but the session still gets a folder with its log; only audio.wav is left
  // out.
  cases.push_back({"no samples", [](JobRig&) {}, memory_job(0, true), Ok{}, RealtimeRecognitionOutcome::no_audio,
                   std::nullopt, "no_audio", true});
  // Spaces alone count as no speech, so the user sees the same notice as for missing audio.
  cases.push_back({"only spaces", [](JobRig& t) { t.recognizer->next = recognized("   "); }, memory_job(16000, true),
                   Ok{}, RealtimeRecognitionOutcome::empty, std::nullopt, "empty_result", true});
  cases.push_back({"recognition failed", [&](JobRig& t) { t.recognizer->next = failure("model runner died"); },
                   memory_job(16000, true), Err(JobFailure{JobFailure::Kind::failed, "model runner died"}),
                   std::nullopt, "recognition_failed", "recognition_error", false});
  cases.push_back({"recognition cancelled", [&](JobRig& t) { t.recognizer->next = failure("cancelled"); },
                   memory_job(16000, true), Err(JobFailure{JobFailure::Kind::cancelled, "cancelled"}), std::nullopt,
                   "cancelled", "cancelled", false});
  auto stereo = memory_job(16000, true);
  // Three channels despite the variable's name, a count the job refuses to convert.
  std::get<InMemoryAudio>(stereo.audio).channels = 3;
  cases.push_back({"unsupported channels", [](JobRig&) {}, std::move(stereo),
                   Err(JobFailure{JobFailure::Kind::failed, "unsupported recorded channel count: 3"}), std::nullopt,
                   "audio_normalization_failed", "recognition_error", false});
  // Recognition has succeeded by then, but the claim is refused, so the job ends as cancelled with
  // an Ok result and without an error code.
  cases.push_back({"slot refused at shutdown",
                   [](JobRig& t) {
                     t.recognizer->next = recognized("привет");
                     t.host->claim_ok = false;
                   },
                   memory_job(16000, true), Ok{}, RealtimeRecognitionOutcome::cancelled, std::nullopt, "cancelled",
                   false});

  // Not const, since the job is moved out of its row; each row can be run only once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRig t;
    c.arrange(t);
    auto result = t.run(std::move(c.job));
    EXPECT_EQ(result.ok(), c.result.ok());
    // An error may be read only from a failed result; a mismatch of the two has already been
    // recorded above.
    if (!result.ok() && !c.result.ok()) {
      EXPECT_EQ(result.error(), c.result.error());
    }
    EXPECT_EQ(t.summary.outcome, c.outcome);
    EXPECT_EQ(t.summary.error_code, c.code);
    EXPECT_TRUE(t.injector->sends().empty());
    EXPECT_TRUE(t.core->count_events("desktop-recognition-completed") == 0);
    const bool claimed = !t.host->taken().empty() && t.host->taken()[0] == "claim";
    // Only the last row gets as far as asking for the text output; the others must leave it alone.
    EXPECT_EQ(claimed, c.name == "slot refused at shutdown");
    if (c.status.empty()) {
      EXPECT_FALSE(std::filesystem::exists(t.folder / "archive"));
      // A blocked job must not start the recognizer either.
      EXPECT_EQ(t.recognizer->calls, 0);
    } else {
      const std::string log = t.session_log();
      EXPECT_NE(log.find("Статус: " + c.status + "\n"), std::string::npos) << log;
      // The audio is archived whenever there is any, including after a failed or cancelled
      // recognition.
      EXPECT_EQ(std::filesystem::exists(t.folder / "archive" / "2026-03-05 14-07-09" / "audio.wav"),
                c.status != "no_audio");
      // Only a real failure must have its text in the log's error section; for a cancelled job
      // that section is not checked.
      if (!result.ok() && result.error().kind != JobFailure::Kind::cancelled) {
        EXPECT_NE(log.find("=== Ошибка ===\nОшибка:\n" + result.error().text + "\n"), std::string::npos) << log;
      }
    }
    // Real failures show no notice at this level: the worker raises it from the returned error.
    EXPECT_EQ(t.core->notices.size(), c.notice ? 1u : 0u);
    if (c.notice && !t.core->notices.empty()) {
      EXPECT_EQ(t.core->notices[0].message, "Речь не обнаружена.");
    }
  }
}

}  // namespace
}  // namespace voxmerin::processing
