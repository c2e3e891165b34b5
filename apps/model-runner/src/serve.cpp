/*
 * Runs the program from parsed arguments to exit code, either as a request loop or as a single
 * transcription. Both modes load their models before taking audio and share recognize_samples. In
 * the loop a failed recognition or detection is answered with an error response and serving goes
 * on; a failed read or write of the stream ends it. Requests are handled strictly one after
 * another, which lets them share one recognizer and one detector.
 */
#include <fmt/format.h>

#include "runner.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/common/unique_fd.hpp"

namespace voxmerin {

namespace {

// The failure text is a format string with one placeholder for the I/O error. It arrives as a
// parameter, so fmt cannot check it at compile time, and a malformed one would throw when a write
// fails.
Result<void, RunnerError> write_or_fail(ByteWriter& out, const RunnerResponse& response, std::string_view failure) {
  auto written = write_runner_response(out, response);
  if (!written) return Err(fmt::format(fmt::runtime(failure), written.error().display()));
  return Ok{};
}

constexpr std::string_view kErrorResponseFailure = "failed to write runner error response: {}";

// Writes "error: <text>\n" to stderr; a failure to do so is ignored.
void report_error(int stderr_fd, std::string_view text) {
  (void)write_all(stderr_fd, fmt::format("error: {}\n", text));
}

}  // namespace

Result<void, RunnerError> serve_runner_requests(ByteReader& in, ByteWriter& out,
                                                const SherpaOnnxOfflineRecognizer* recognizer,
                                                const SherpaOnnxVoiceActivityDetector* vad) {
  // Sent before any request is read. The caller has created both engines by then, so a client that
  // waits for this response does not wait for model loading afterwards.
  if (auto ready = write_or_fail(out, {RunnerResponse::Ready{}}, "failed to write runner ready response: {}"); !ready) {
    return ready;
  }
  // One sample buffer serves every request: a request no longer than one
  // before it is read without allocating or touching fresh memory.
  RunnerRequestReader requests(in);
  while (true) {
    auto request = requests.next();
    if (!request) return Err(fmt::format("failed to read runner request: {}", request.error().display()));
    // No request and an explicit Shutdown end the loop in the same way, as a success.
    if (!*request) return Ok{};
    // Refers into the request held by this iteration, so it must not be kept beyond it.
    const auto& value = (*request)->value;
    if (std::holds_alternative<RunnerRequest::Shutdown>(value)) return Ok{};

    Result<void, RunnerError> written = Ok{};
    if (const auto* transcribe = std::get_if<RunnerRequest::Transcribe>(&value)) {
      auto text = recognize_samples(recognizer, transcribe->samples);
      written = text ? write_or_fail(out, {RunnerResponse::Transcription{std::move(*text)}},
                                     "failed to write runner success response: {}")
                     : write_or_fail(out, {RunnerResponse::Error{std::move(text).error()}}, kErrorResponseFailure);
    } else {
      // Shutdown and Transcribe are dealt with above. Another kind of request would make std::get
      // throw, so a new kind needs its own branch before this one.
      const auto& detect = std::get<RunnerRequest::DetectSpeech>(value);
      auto ranges = detect_speech_ranges(vad, detect.pcm_path, detect.total_samples);
      written = ranges ? write_or_fail(out, {RunnerResponse::SpeechRanges{std::move(*ranges)}},
                                       "failed to write runner VAD response: {}")
                       : write_or_fail(out, {RunnerResponse::Error{std::move(ranges).error()}}, kErrorResponseFailure);
    }
    // Reached with an error only when the response could not be written; a request that merely
    // failed has been answered and counts as written.
    if (!written) return written;
  }
}

Result<std::string, RunnerError> run_transcribe_command(const RunnerCliCommand::Transcribe& command, int stdin_fd) {
  // Comes before the input is read, so a bad model is reported without consuming stdin or loading
  // the WAV file.
  auto recognizer = create_offline_recognizer(command.model_dir);
  VOXMERIN_TRY(recognizer);
  auto samples = std::visit(
      [&](const auto& input) -> Result<std::vector<float>, RunnerError> {
        using T = std::decay_t<decltype(input)>;
        // Chosen at compile time for each input type. A new type would fall into the other branch
        // and compile only if it had a sample_rate member.
        if constexpr (std::is_same_v<T, RunnerCliCommand::WavInput>) {
          return read_wav_input(input.path);
        } else {
          return read_raw_f32le_stdin(stdin_fd, input.sample_rate);
        }
      },
      command.input);
  VOXMERIN_TRY(samples);
  // The samples are passed on as 16 kHz audio, so both readers have to deliver that rate.
  return recognize_samples(recognizer->get(), *samples);
}

int runner_main(const std::vector<std::string>& args, int stdin_fd, int stdout_fd, int stderr_fd) {
  // Every failure below goes through here: one message on stderr and exit code 1, with stdout left
  // to responses or the result line.
  auto fail = [&](std::string_view text) {
    report_error(stderr_fd, text);
    return 1;
  };
  auto command = parse_runner_cli_args(args);
  if (!command) return fail(command.error());
  // Cheap path checks come before the models are loaded, so a mistyped path is reported at once.
  if (auto paths = validate_runner_cli_paths(*command); !paths) return fail(paths.error());

  if (const auto* serve = std::get_if<RunnerCliCommand::Serve>(&command->value)) {
    auto recognizer = create_offline_recognizer(serve->model_dir);
    if (!recognizer) return fail(recognizer.error());
    // Loaded even if no client ever asks for speech detection; a missing detector model therefore
    // stops the program before the ready response.
    auto vad = create_silero_vad(serve->model_dir);
    if (!vad) return fail(vad.error());
    FdReader in(stdin_fd);
    FdWriter out(stdout_fd);
    auto served = serve_runner_requests(in, out, recognizer->get(), vad->get());
    if (!served) return fail(served.error());
    // Frees the detector first and then the recognizer, the same order in which the destructors do
    // it when serving fails.
    vad->reset();
    recognizer->reset();
    return 0;
  }

  auto text = run_transcribe_command(std::get<RunnerCliCommand::Transcribe>(command->value), stdin_fd);
  if (!text) return fail(text.error());
  // The line is built in full before anything is written, so a serialization error leaves stdout
  // empty.
  auto line = transcription_json_line(*text);
  if (!line) return fail(fmt::format("failed to serialize JSON: {}", line.error()));
  if (auto written = write_all(stdout_fd, *line); !written) {
    return fail(fmt::format("failed to write stdout: {}", written.error()));
  }
  return 0;
}

}  // namespace voxmerin
