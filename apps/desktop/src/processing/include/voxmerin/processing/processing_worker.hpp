#pragma once

// The dictation processing worker: one thread, "voxmerin-processing", that
// takes finished recordings from an unbounded first-in-first-out queue and
// runs them one after the other through the recognition job. Around every
// job it writes "realtime_recognition_started" and "realtime_recognition_
// completed", settles the job's summary, shows one notice after a failure
// and tells the recording runtime that the job has finished.
//
//   auto worker = start_processing_worker(context);           // the app_core seam
//   (void)(*worker)->enqueue_recognition_job(job_id, std::move(job));
//   (*worker)->request_stop();  (*worker)->join(budget, issues);
//
// A job ended after the shutdown flag was set is logged as cancelled, shows
// nothing and is not reported finished.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/core/recognition_job.hpp"
#include "voxmerin/core/runtime_seams.hpp"
#include "voxmerin/processing/processing_context.hpp"

namespace voxmerin::processing {

enum class InsertionOutcome { not_attempted, succeeded, failed };
enum class RecognitionRoute { dictation, voice_command, ai_command };
enum class RealtimeRecognitionOutcome { success, no_audio, empty, cancelled, blocked, error };

std::string_view insertion_outcome_name(InsertionOutcome value);
std::string_view recognition_route_name(RecognitionRoute value);
std::string_view realtime_recognition_outcome_name(RealtimeRecognitionOutcome value);

// One per job: created by the worker, filled in by the job, written to the
// completion record.
struct RealtimeRecognitionSummary {
  std::uint64_t job_id = 0;
  std::uint64_t recording_duration_ms = 0;
  std::uint64_t captured_audio_duration_ms = 0;
  std::optional<std::uint64_t> recognition_duration_ms;
  InsertionOutcome insertion_outcome = InsertionOutcome::not_attempted;
  std::optional<RecognitionRoute> route;
  std::optional<RealtimeRecognitionOutcome> outcome;
  std::optional<std::string> error_code;
};

// How a recognition job ended without its effect. The kind decides the
// completion record and the notice; the text is the detail the log, the
// failure report and the archive carry.
struct JobFailure {
  enum class Kind : std::uint8_t {
    failed,            // the job's one notice follows
    cancelled,         // stopped (the recognition or the delivery): no notice
    already_reported,  // the delivery showed its own notice ("text_insertion_reported")
  };
  Kind kind = Kind::failed;
  std::string text;
  bool operator==(const JobFailure&) const = default;
};

// The samples of a job's audio: the in-memory buffer's length, or the
// spill's announced count.
std::uint64_t job_sample_count(const RecordedAudio& audio);
// sample count × 1000 ÷ 16000, the multiplication saturating.
std::uint64_t captured_audio_duration_ms(std::uint64_t samples);

// The job a worker runs: context, job, captured duration, shutdown flag and
// summary in; ok or its failure out. The real one is run_recognition_job.
using RecognitionJobRunner = std::function<Result<void, JobFailure>(
    ProcessingContext&, core::RecognitionJob, std::uint64_t, const CancelToken&, RealtimeRecognitionSummary&)>;

// The failure's notice: only a failed job has one.
struct ProcessingFailureNotice {
  std::string code;
  std::string message;
};
std::optional<ProcessingFailureNotice> processing_failure_notice(const JobFailure& failure);

// Settles outcome and error code after the job returned (`shutdown`: the
// flag as read after the job).
void settle_recognition_outcome(RealtimeRecognitionSummary& summary, const Result<void, JobFailure>& result,
                                bool shutdown);

// Starts the thread; "failed to start processing worker: <OS text>" when it
// cannot. `runner` defaults to run_recognition_job.
Result<std::unique_ptr<core::ProcessingWorker>, std::string> start_processing_worker(ProcessingContext context,
                                                                                     RecognitionJobRunner runner = {});

}  // namespace voxmerin::processing
