#pragma once

// What the dictation processing worker owns for its whole life and hands to
// every job: the core services, the application side of a job (AppState's
// text-output slot and flags, the update service, the main window), the data
// store, the shared key output, the caret-context provider and the
// recognition entry points. The application core wires the real ones
// (its processing_wiring.cpp); the unit tests put doubles behind ProcessingHost and
// Recognizer and use the real store and key output over fakes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "voxmerin/ai_command/ai_command_failure.hpp"
#include "voxmerin/core/core_services.hpp"
#include "voxmerin/audio_input/spill.hpp"
#include "voxmerin/common/cancel_token.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/desktop_data/store.hpp"
#include "voxmerin/key_output/key_output.hpp"
#include "voxmerin/model_runner/live_recognition.hpp"
#include "voxmerin/text_insertion/text_context.hpp"
#include "voxmerin/text_insertion/trigger_matching.hpp"

namespace voxmerin::processing {

// The application side of a job. Every call may block briefly on AppState's
// lock; claim_text_output waits until the text output is free.
class ProcessingHost {
 public:
  virtual ~ProcessingHost() = default;
  // The update service is installing an update.
  virtual bool update_installing() = 0;
  // The folder the recognition archive lives in ("…/recognition-archive"),
  // or the reason it cannot be resolved.
  virtual Result<std::filesystem::path, std::string> archive_root() = 0;
  // The text-output slot: taken once the recording is idle and no other text
  // output holds it (false: the application is shutting down); the AI phase
  // and the insertion phase the widget shows; released at the end of a route.
  virtual bool claim_text_output() = 0;
  virtual void mark_ai_phase() = 0;
  virtual void mark_insertion_phase() = 0;
  virtual void release_text_output() = 0;
  // The recording runtime's count of pending jobs goes down by one.
  virtual void record_job_finished(std::uint64_t job_id) = 0;
  // The command-trigger editor has the focus and the main window is visible
  // (a failed visibility query counts as not visible).
  virtual bool trigger_editor_focused_in_visible_main_window() = 0;
  // The update service's check after a recognition (never waited for).
  virtual void spawn_update_task_after_recognition() = 0;
};

// Audio conversion and speech recognition through the model runner.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Mono 16 kHz samples of an in-memory recording, or the conversion's error text.
  virtual Result<std::vector<float>, std::string> convert_to_16k_mono(InMemoryAudio audio) = 0;
  virtual model_runner::LiveRecognitionOutcome recognize_samples(std::vector<float> samples,
                                                                 const CancelToken& cancel) = 0;
  virtual model_runner::LiveRecognitionOutcome recognize_pcm(std::uint64_t total_samples, const CancelToken& cancel,
                                                             const std::filesystem::path& pcm_path) = 0;
};

struct ProcessingContext;

// The two command routes of a dictation: the AI command
// (apps/desktop/src/ai_command) and the voice commands
// (apps/desktop/src/voice_commands). A route that is absent is never taken.
class AiCommandRoute {
 public:
  virtual ~AiCommandRoute() = default;
  // The inserted answer, or why none. Marks the end of the AI phase itself
  // before it delivers the answer.
  virtual Result<std::string, ai_command::AiCommandFailure> run_ai_command(
      ProcessingContext& context, AiCommandSettings settings, std::string instruction, TextInsertionMode mode,
      std::uint64_t clipboard_restore_delay_ms, const CancelToken& shutdown) = 0;
  // The AI command's own notice for a failed request or answer.
  virtual void report_ai_command_failure(ProcessingContext& context, const ai_command::AiCommandFailure& failure) = 0;
};

class VoiceCommandRoute {
 public:
  virtual ~VoiceCommandRoute() = default;
  // Runs every matched command; the user's failure text, or none.
  virtual std::optional<std::string> run_matched_voice_commands(KeyOutputHandle& key_output,
                                                                std::vector<VoiceCommand> commands) = 0;
};

struct ProcessingContext {
  std::shared_ptr<core::CoreServices> core;
  std::shared_ptr<ProcessingHost> host;
  std::shared_ptr<DesktopDataStore> store;
  std::shared_ptr<KeyOutputHandle> key_output;
  std::shared_ptr<SharedTextContextProvider> text_context;
  std::shared_ptr<Recognizer> recognizer;
  std::shared_ptr<AiCommandRoute> ai_command;         // none: no AI route
  std::shared_ptr<VoiceCommandRoute> voice_commands;  // none: no voice route
  // How long what follows a delivered text waits at most for the application
  // to take it (and never longer than the clipboard's restore delay): the
  // next dictation cannot start meanwhile, so one that ignores the paste
  // costs the user no more than this.
  std::chrono::milliseconds text_taken_wait_limit{250};
};

}  // namespace voxmerin::processing
