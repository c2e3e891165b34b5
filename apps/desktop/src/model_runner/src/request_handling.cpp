/*
 * Carries out worker commands against the runner process and answers each requester over the reply
 * channel in its command. Transcription and speech detection share one path, which starts a runner
 * if none is held, writes the frame, waits for the response and tries once more after a runner
 * failure. The two stop commands end the child process instead. The worker state is used here
 * without a lock, so commands must be handled one after another; the shutdown flag and deadlines
 * are what other threads may change meanwhile.
 */
#include <algorithm>

#include "worker_internal.hpp"

namespace voxmerin::model_runner {

namespace {

using namespace std::chrono_literals;

MonotonicTime now() { return std::chrono::steady_clock::now(); }

// Decides what happens after an attempt: ok and decode_error return the answer and leave the
// runner alone, runner_error stops the child and may lead to a second attempt, cancelled stops it
// and ends the request.
enum class RequestOutcome { ok, runner_error, decode_error, cancelled };

std::string_view request_outcome_name(RequestOutcome outcome) {
  switch (outcome) {
    case RequestOutcome::ok: return "ok";
    case RequestOutcome::runner_error: return "runner_error";
    case RequestOutcome::decode_error: return "decode_error";
    case RequestOutcome::cancelled: return "cancelled";
  }
  return "runner_error";
}

void log_model_runner_request_completed(core::CoreServices& core, RequestOutcome outcome, MonotonicTime attempt_start) {
  core.log(AppLogLevel::info, "model_runner_request_completed",
           "status=" + std::string(request_outcome_name(outcome)) +
               "; duration_ms=" + std::to_string(whole_millis(now() - attempt_start)));
}

// Starts out as a runner error, so an attempt counts as good only once a branch has said so.
template <class T>
struct Attempt {
  RequestOutcome outcome = RequestOutcome::runner_error;
  Result<T, std::string> answer = Err(std::string());
};

template <class T>
Attempt<T> failed(RequestOutcome outcome, std::string text) {
  return Attempt<T>{outcome, Err(std::move(text))};
}

constexpr std::string_view kDuplicateReady = "model runner sent duplicate ready response";

// Reads a response as a transcript. An error the runner reports itself is a decode error, since
// the runner is still answering; a response of the wrong kind is a runner error, because request
// and answer no longer match. What is none of the three kinds tested is reported as a second
// ready.
Attempt<std::string> transcription_answer(RunnerResponse response) {
  if (auto* t = std::get_if<RunnerResponse::Transcription>(&response.value)) {
    return Attempt<std::string>{RequestOutcome::ok, std::move(t->text)};
  }
  if (std::holds_alternative<RunnerResponse::SpeechRanges>(response.value)) {
    return failed<std::string>(RequestOutcome::runner_error, "model runner sent VAD ranges for transcription request");
  }
  if (auto* e = std::get_if<RunnerResponse::Error>(&response.value)) {
    return failed<std::string>(RequestOutcome::decode_error, "model runner decode failed: " + e->message);
  }
  return failed<std::string>(RequestOutcome::runner_error, std::string(kDuplicateReady));
}

// Same reading as transcription_answer with the two answer kinds swapped: ranges are the good
// answer and a transcript is the mismatch.
Attempt<std::vector<SampleRange>> speech_ranges_answer(RunnerResponse response) {
  using Ranges = std::vector<SampleRange>;
  if (auto* r = std::get_if<RunnerResponse::SpeechRanges>(&response.value)) {
    return Attempt<Ranges>{RequestOutcome::ok, std::move(r->ranges)};
  }
  if (std::holds_alternative<RunnerResponse::Transcription>(response.value)) {
    return failed<Ranges>(RequestOutcome::runner_error, "model runner sent transcription for VAD request");
  }
  if (auto* e = std::get_if<RunnerResponse::Error>(&response.value)) {
    return failed<Ranges>(RequestOutcome::decode_error, "model runner VAD failed: " + e->message);
  }
  return failed<Ranges>(RequestOutcome::runner_error, std::string(kDuplicateReady));
}

// One request: its frame, the answer's reading, and the event of a failed attempt.
template <class T, class Encode, class Answer>
Result<T, std::string> serve_request(WorkerState& state, bool transcription, std::uint64_t samples,
                                     const CancelToken& cancel, Encode encode, Answer answer_of) {
  if (state.shared->shutting_down.load()) return Err(std::string("model runner is shutting down"));
  // The limit is fixed once from the sample count, but each attempt gets its own deadline from it.
  const std::chrono::seconds limit = state.options.time_limit(samples);
  int attempt = 0;
  for (;;) {
    const MonotonicTime attempt_start = now();
    if (cancel.is_requested()) return Err(std::string("model runner request cancelled"));
    if (!state.runner) {
      auto started = start_model_runner_with_fallback(state);
      if (!started) {
        const StartFailure& failure = started.error();
        state.core->log(AppLogLevel::error, "model_runner_start_failed", failure.message);
        (void)stop_model_runner_child(state, false);
        if (transcription) log_model_runner_request_completed(*state.core, RequestOutcome::runner_error, attempt_start);
        // A plain start failure uses up the same single retry as a runner error further down: if
        // the second start works but the request then fails, there is no third attempt.
        if (failure.kind == StartFailureKind::plain && attempt == 0) {
          attempt = 1;
          continue;
        }
        return Err(failure.message);
      }
    }
    // Taken after the start, so time spent starting the runner does not eat into the request's
    // limit. The logged duration does include it, as it counts from attempt_start.
    const MonotonicTime deadline = now() + limit;
    Attempt<T> result;
    // Encoded anew for each attempt, because write_request takes the frame away.
    auto frame = encode();
    if (!frame) {
      result = failed<T>(RequestOutcome::runner_error, frame.error().display());
    } else if (!state.runner) {
      result = failed<T>(RequestOutcome::runner_error, "model runner is not started");
    } else if (auto written = state.runner->write_request(std::move(*frame), state.shared->shutting_down, deadline);
               !written) {
      result = failed<T>(RequestOutcome::runner_error, std::move(written).error());
    } else if (auto response = wait_for_model_runner_response(state, deadline - now(), cancel); !response) {
      // The wait returns plain text for a cancel and for a failure alike, so the token is asked
      // again to tell them apart. The write takes no token: a cancel raised during it is noticed
      // when the wait begins.
      result = cancel.is_requested() ? failed<T>(RequestOutcome::cancelled, std::string())
                                     : failed<T>(RequestOutcome::runner_error, std::move(response).error());
    } else {
      result = answer_of(std::move(*response));
    }
    log_model_runner_request_completed(*state.core, result.outcome, attempt_start);

    switch (result.outcome) {
      case RequestOutcome::ok:
      // The runner has answered, even if with an error, so it stays up for the next request.
      case RequestOutcome::decode_error: return std::move(result.answer);
      // The child has to go: the wait takes whichever response arrives next, so a late answer to
      // this request would pass for the answer to the following one.
      case RequestOutcome::cancelled:
        (void)stop_model_runner_child(state, false);
        return Err(std::string("model runner request cancelled"));
      case RequestOutcome::runner_error:
        state.core->log(AppLogLevel::error, transcription ? "model_runner_request_failed" : "model_runner_vad_failed",
                        result.answer.error());
        (void)stop_model_runner_child(state, false);
        // Attempt 0 fails, the child is stopped and the loop runs again with attempt 1; a failure
        // there returns its error. Cancellation is checked again before the second attempt.
        if (attempt == 0) {
          attempt = 1;
          continue;
        }
        return std::move(result.answer);
    }
  }
}

// Hands the result to the requester. The restart mark is cleared if a runner is still held after
// the request, which includes a decode error, and stays as it was if the request ended with the
// runner gone.
template <class T>
void answer(WorkerState& state, Sender<T>& reply, T value) {
  if (state.runner) state.restart_attempted = false;
  (void)reply.send(std::move(value));  // a requester that went away is no matter
}

}  // namespace

// Returns false after a shutdown command and true after the others, which tells the caller whether
// to go on taking commands. Requests block here until answered or given up.
bool handle_model_runner_command(WorkerState& state, ModelRunnerCommand command) {
  if (auto* t = std::get_if<ModelRunnerCommand::Transcribe>(&command.value)) {
    // The samples go to the pipe from where they are: the writer thread
    // shares them, no frame is built.
    auto samples = std::make_shared<const std::vector<float>>(std::move(t->samples));
    // The encoder can run twice. It builds a fresh header each time but captures the same shared
    // buffer, so a retry sends the samples again without copying them.
    auto result = serve_request<std::string>(
        state, true, samples->size(), t->cancel,
        [&]() -> Result<RequestFrame, IoError> {
          auto header = transcribe_request_header(samples->size());
          VOXMERIN_TRY(header);
          return RequestFrame{{header->begin(), header->end()}, samples};
        },
        transcription_answer);
    answer(state, t->reply, std::move(result));
    return true;
  }
  if (auto* d = std::get_if<ModelRunnerCommand::DetectSpeech>(&command.value)) {
    auto result = serve_request<std::vector<SampleRange>>(
        state, false, d->total_samples, d->cancel,
        [&]() -> Result<RequestFrame, IoError> {
          auto frame = encode_detect_speech_request(d->pcm_path, d->total_samples);
          VOXMERIN_TRY(frame);
          // No samples are attached: the request carries the path of the PCM file and fits wholly
          // in the head.
          return RequestFrame{std::move(*frame), nullptr};
        },
        speech_ranges_answer);
    answer(state, d->reply, std::move(result));
    return true;
  }
  if (auto* s = std::get_if<ModelRunnerCommand::StopForUpdate>(&command.value)) {
    const RunnerStopReport report = stop_model_runner_child(state, true);
    // The stop logs its issues itself unless the program is shutting down.
    if (state.shared->shutting_down.load()) core::log_shutdown_component_issues(report.issues, *state.core);
    (void)s->reply.send(StopForUpdateAck{});
    return true;
  }
  // The stop report goes to the requester, who collects its issues, and is not logged here.
  auto& shutdown = std::get<ModelRunnerCommand::Shutdown>(command.value);
  (void)shutdown.reply.send(stop_model_runner_child(state, true));
  return false;
}

// Waits for the next response in short slices, so that a cancel, the shutdown flag or a newly set
// shutdown deadline is noticed while the runner is silent. The limit is what the write has left
// over; if that is zero or negative, the first pass times out.
Result<RunnerResponse, std::string> wait_for_model_runner_response(WorkerState& state, std::chrono::nanoseconds limit,
                                                                   const CancelToken& cancel) {
  if (!state.runner) return Err(std::string("model runner is not started"));
  if (state.shared->shutting_down.load()) return Err(std::string("model runner request interrupted by shutdown"));
  const MonotonicTime request_deadline = now() + limit;
  for (;;) {
    if (cancel.is_requested()) return Err(std::string("model runner request cancelled"));
    MonotonicTime effective = request_deadline;
    // Read again on each pass, since a shutdown can set or shorten its deadline during the wait.
    if (auto plan = state.shared->shutdown_deadlines->get()) effective = std::min(effective, plan->hard_deadline);
    const auto t = now();
    if (t >= effective) {
      // Names the limit passed in, cut to whole seconds: 59.8 s reads as 59. The text is the same
      // when the shutdown deadline was what ended the wait.
      return Err("model runner response timed out after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds");
    }
    const auto remaining = effective - t;
    // 5 s left gives a slice of 100 ms, 40 ms left gives 40 ms.
    const auto slice =
        remaining >= 1s ? std::chrono::nanoseconds(100ms) : std::min<std::chrono::nanoseconds>(remaining, 100ms);
    auto got = state.runner->responses().receive_for(slice);
    // Three layers are unpacked here: a failed receive means the reader has gone, an empty one
    // means the slice passed, and a message can itself hold the reader's error.
    if (!got) return Err(std::string("model runner response reader stopped"));
    if (*got) {
      RunnerResponseMessage message = std::move(**got);
      if (!message) return Err("failed to read model runner response: " + message.error().display());
      return std::move(message).value();
    }
    // Checked after the receive, so a response that came in together with the shutdown is still
    // returned.
    if (state.shared->shutting_down.load()) return Err(std::string("model runner request interrupted by shutdown"));
  }
}

}  // namespace voxmerin::model_runner
