// The dictation processing worker of the program over its host adapter:
// the dictation record's claims of the text output, the update service, the
// main window, the model runner, the AI and voice commands and the
// program's key output.

#include "voxmerin/ai_command/ai_command.hpp"
#include "voxmerin/desktop_data/store.hpp"
#include "voxmerin/processing/processing_worker.hpp"
#include "voxmerin/processing/recognition_archive.hpp"
#include "voxmerin/recording/recording_runtime.hpp"
#include "voxmerin/shell/shell.hpp"
#include "voxmerin/voice_commands/voice_commands.hpp"
#include "wiring.hpp"

namespace voxmerin::app_core {

using namespace processing;

namespace {

// The program's state is handed in when the worker starts (it exists by
// then); it is gone only once the program is torn down.
class AppProcessingHost final : public ProcessingHost {
 public:
  // The app is held by reference and must outlive this host. The state is held weakly: each
  // callback that needs it locks it for its own duration, and once the state is gone it does
  // nothing or answers false.
  AppProcessingHost(App& app, std::weak_ptr<AppState> state) : app_(app), state_(std::move(state)) {}

  bool update_installing() override { return app_.update_installing(); }
  // Beside the data file, where «Открыть архив распознаваний» looks for it.
  Result<std::filesystem::path, std::string> archive_root() override {
    const std::filesystem::path folder = desktop_data_folder();
    // Joining the archive name to an empty folder would give a relative path, and the archive
    // would land in whatever the current directory is.
    if (folder.empty()) return Err(std::string("the application data folder is unknown (HOME is not set)"));
    return folder / kRecognitionArchiveFolder;
  }
  bool claim_text_output() override {
    auto state = state_.lock();
    // Without the state the claim is refused, so a job cannot take the text output during
    // teardown.
    return state && state->dictation().claim_text_output_for_job();
  }
  void mark_ai_phase() override {
    if (auto state = state_.lock()) state->dictation().mark_ai_processing_started();
  }
  void mark_insertion_phase() override {
    if (auto state = state_.lock()) state->dictation().mark_text_delivery_started();
  }
  void release_text_output() override {
    if (auto state = state_.lock()) state->dictation().release_text_output_slot();
  }
  void record_job_finished(std::uint64_t job_id) override {
    if (auto state = state_.lock()) state->dictation().record_recording_job_finished(job_id);
  }
  bool trigger_editor_focused_in_visible_main_window() override {
    auto state = state_.lock();
    // Answers false as soon as one piece is absent: the state, the editor's focus or the windows.
    // The focus flag is tested before the window is asked.
    if (!state || !state->command_trigger_editor_focused.load() || !app_.windows()) return false;
    auto visible = app_.windows()->main_window_visible();
    // The query itself can fail, and a failure counts as not visible. True needs both a successful
    // query and a visible window.
    return visible && *visible;
  }
  void spawn_update_task_after_recognition() override {
    if (auto updates = app_.update_service()) updates->spawn_update_task_after_recognition();
  }

 private:
  App& app_;
  std::weak_ptr<AppState> state_;
};

// Passes recognition to the model runner worker, which it looks up again for each request and does
// not keep. A worker that cannot be found becomes a failed outcome and not a null access.
class ModelRunnerRecognizer final : public Recognizer {
 public:
  explicit ModelRunnerRecognizer(std::weak_ptr<AppState> state) : state_(std::move(state)) {}

  Result<std::vector<float>, std::string> convert_to_16k_mono(InMemoryAudio audio) override {
    // The conversion needs no worker, so it works even when the model runner is unavailable.
    return recording::convert_recorded_audio_to_16k_mono(std::move(audio));
  }
  model_runner::LiveRecognitionOutcome recognize_samples(std::vector<float> samples,
                                                         const CancelToken& cancel) override {
    auto worker = requests();
    if (!worker) return unavailable();
    // The local shared pointer keeps the worker alive for the whole call, even if the program
    // state is released meanwhile.
    return model_runner::recognize_samples_single_chunk(std::move(samples), cancel, *worker);
  }
  model_runner::LiveRecognitionOutcome recognize_pcm(std::uint64_t total_samples, const CancelToken& cancel,
                                                     const std::filesystem::path& pcm_path) override {
    auto worker = requests();
    if (!worker) return unavailable();
    // The counterpart for audio that lies in a file: the path and the sample count are passed on,
    // not the samples.
    return model_runner::recognize_pcm_with_vad(total_samples, cancel, pcm_path, *worker);
  }

 private:
  std::shared_ptr<model_runner::ModelRunnerWorker> requests() {
    auto state = state_.lock();
    // Null in two cases: the state is gone, or its control is not the program's own wrapper. Both
    // callers turn that into unavailable().
    return state ? model_runner_requests(state->model_runner()) : nullptr;
  }
  static model_runner::LiveRecognitionOutcome unavailable() {
    // Just the result is set; the other fields keep their defaults. The kind is `failed`, so
    // callers can handle it like another failed recognition.
    model_runner::LiveRecognitionOutcome outcome;
    outcome.result = Err(model_runner::RecognitionFailure{model_runner::RecognitionFailure::Kind::failed,
                                                          "model runner is unavailable"});
    return outcome;
  }
  std::weak_ptr<AppState> state_;
};

// The AI command of apps/desktop/src/ai_command; its notices carry their
// action and go through the core services' notices.
class ProgramAiCommand final : public AiCommandRoute {
 public:
  Result<std::string, ai_command::AiCommandFailure> run_ai_command(ProcessingContext& context,
                                                                   AiCommandSettings settings, std::string instruction,
                                                                   TextInsertionMode mode,
                                                                   std::uint64_t clipboard_restore_delay_ms,
                                                                   const CancelToken& shutdown) override {
    // Built anew for each command from the job's context, so nothing is carried over from one
    // command to the next.
    ai_command::AiCommandContext ai;
    ai.core = context.core;
    ai.key_output = context.key_output;
    // Captures the host itself and not the `context` reference, so the callback does not depend on
    // the context's lifetime. Calling it marks the start of text delivery in the dictation record.
    ai.ai_step_finished = [host = context.host] { host->mark_insertion_phase(); };
    return ai_command::run_ai_command(ai, settings, instruction, mode, clipboard_restore_delay_ms, shutdown);
  }
  void report_ai_command_failure(ProcessingContext& context, const ai_command::AiCommandFailure& failure) override {
    // Just the failure's text is passed on to the report.
    ai_command::report_ai_command_failure(*context.core, failure.text);
  }
};

// Holds no state: the key output comes from the caller with each call, and the result is returned
// unchanged.
class ProgramVoiceCommands final : public VoiceCommandRoute {
 public:
  std::optional<std::string> run_matched_voice_commands(KeyOutputHandle& key_output,
                                                        std::vector<VoiceCommand> commands) override {
    return voice_commands::run_matched_voice_commands(key_output, commands);
  }
};

}  // namespace

// Gathers what the worker needs and moves it into the start call. The worker gets the state
// through weak pointers in the host and the recognizer, so these do not keep it alive.
Result<std::unique_ptr<core::ProcessingWorker>, std::string> start_app_processing_worker(
    App& app, const std::shared_ptr<AppState>& state) {
  ProcessingContext context;
  context.core = app.core_services();
  // Keeps a reference to `app`, so the app must stay alive as long as the worker uses this host.
  context.host = std::make_shared<AppProcessingHost>(app, state);
  context.store = app.data_store();
  context.text_context = app.text_context_provider();
  context.recognizer = std::make_shared<ModelRunnerRecognizer>(state);
  context.ai_command = std::make_shared<ProgramAiCommand>();
  context.voice_commands = std::make_shared<ProgramVoiceCommands>();
  context.key_output = program_key_output(app);
  // Checked before the start, so a missing store returns an error with no worker running; the
  // pieces built above are released with the context.
  if (!context.store) return Err(std::string("failed to start processing worker: the data store is unavailable"));
  return start_processing_worker(std::move(context));
}

}  // namespace voxmerin::app_core
