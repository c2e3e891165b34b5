// The real voxmerin-model-runner on the generated tone-burst model.

#include <sched.h>

#include <filesystem>
#include <string>
#include <vector>

#include <voxmerin/testing/temp_folder.hpp>

#include <gtest/gtest.h>

#include "runner_child.hpp"
#include "test_audio.hpp"
#include "voxmerin/model_runner_protocol/protocol.hpp"

namespace voxmerin {
namespace {

namespace fs = std::filesystem;
using testing::run_runner;
using testing::RunnerChild;
using testing::tone_model_dir;

// No newline at the end: the failure test builds its expectation as "error: " + message + "\n", so
// this text must stop where the message stops.
const std::string kUsage =
    "usage:\n"
    "  voxmerin-model-runner transcribe (--wav <input.wav> | --raw-f32le-stdin --sample-rate <hz>) "
    "--model-dir <models/gigaam>\n"
    "  voxmerin-model-runner serve --model-dir <models/gigaam>";

// Each test gets its own fixture object and so its own temporary folder. Files written through
// path() and incomplete model copies never meet those of another test, and the shared tone model
// folder is only read.
class ModelRunner : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A copy of the test model folder without the named file.
  std::string model_without(const std::string& missing) const {
    // The missing file's name is part of the folder's name, so one test can hold several
    // incomplete copies side by side and spell out their paths in expected messages. A second call
    // with the same name in one test would throw, because copy_file refuses an existing target.
    fs::path copy = dir_ / ("model-without-" + missing);
    fs::create_directories(copy);
    for (const auto& entry : fs::directory_iterator(tone_model_dir())) {
      if (entry.path().filename() != missing) fs::copy_file(entry.path(), copy / entry.path().filename());
    }
    return copy.string();
  }

  voxmerin::testing::TempFolder temp_{"voxmerin-runner-test"};
  fs::path dir_;
};

// Takes one frame from the child's stdout. A read failure and a plain end of stream both come back
// as an Error frame reading "<end of stream>", so the caller's comparison fails with a readable
// value instead of an empty optional being dereferenced.
RunnerResponse next_response(RunnerChild& child) {
  FdReader out(child.stdout_fd());
  auto response = read_runner_response(out);
  EXPECT_TRUE(response.ok()) << (response.ok() ? "" : response.error().message);
  if (!response.ok() || !response->has_value()) return RunnerResponse{RunnerResponse::Error{"<end of stream>"}};
  // The first star opens the result, the second the optional inside it; both were checked above.
  return **response;
}

RunnerResponse transcription(std::string text) { return {RunnerResponse::Transcription{std::move(text)}}; }
RunnerResponse error_frame(std::string text) { return {RunnerResponse::Error{std::move(text)}}; }

TEST_F(ModelRunner, TranscribesToneBurstsFromWavAndRawStdin) {
  const std::string expected = "{\"text\":\"привет мир\"}\n";
  // The tones are generated anew for each rate, so the same words must be recognised whether the
  // runner is given 8000, 16000 or 44100 samples a second.
  for (int rate : {16000, 8000, 44100}) {
    SCOPED_TRACE(rate);
    const std::string wav = path("words-" + std::to_string(rate) + ".wav");
    testing::write_wav(wav, testing::privet_mir(rate), rate);
    auto run = run_runner({"transcribe", "--wav", wav, "--model-dir", tone_model_dir()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, expected);

    // Raw samples carry no header, so here the rate reaches the runner only through --sample-rate.
    auto raw = run_runner(
        {"transcribe", "--raw-f32le-stdin", "--sample-rate", std::to_string(rate), "--model-dir", tone_model_dir()},
        testing::as_bytes(testing::privet_mir(rate)));
    EXPECT_EQ(raw.exit_code, 0) << raw.err;
    EXPECT_EQ(raw.out, expected);
  }
  // With --wav the sample rate option is read but the file's rate is used.
  const std::string wav = path("words.wav");
  testing::write_wav(wav, testing::privet_mir(), 16000);
  // A rate of 0 breaks the "> 0" rule that raw input is held to, so exit code 0 also shows that
  // the rule is not applied to a WAV file.
  auto run = run_runner({"transcribe", "--sample-rate", "0", "--wav", wav, "--model-dir", tone_model_dir()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, expected);
}

TEST_F(ModelRunner, TranscribeOfSilenceAndOfTooLittleAudio) {
  std::vector<float> silence;
  testing::append_silence(silence, 1.0);
  // Every input is a whole number of 4-byte floats, so none meets the "divisible by 4" failure: no
  // samples, one second of silence, 40 samples (160 bytes, 2.5 ms) and 79 samples (316 bytes, just
  // under 5 ms).
  for (const auto& input :
       {std::string(), testing::as_bytes(silence), std::string(4 * 40, '\0'), std::string(4 * 79, '\0')}) {
    SCOPED_TRACE(input.size());
    auto run = run_runner(
        {"transcribe", "--raw-f32le-stdin", "--sample-rate", "16000", "--model-dir", tone_model_dir()}, input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Hearing nothing is a success with an empty text, not an error.
    EXPECT_EQ(run.out, "{\"text\":\"\"}\n");
  }
}

TEST_F(ModelRunner, FailuresGiveTheirTextOnStderrAndExitCode1) {
  const std::string model = tone_model_dir();
  const std::string wav = path("words.wav");
  testing::write_wav(wav, testing::privet_mir(), 16000);
  const std::string not_wav = path("not.wav");
  // The file exists, so this case gets past the existence check and fails only when its content is
  // read.
  testing::write_pcm(not_wav, testing::privet_mir());
  // The message is given without the "error: " prefix and the final newline, which the loop adds.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  // A model folder whose name is not UTF-8.
  const std::string odd_model = path("model-\xFF");
  // The byte 0xFF never occurs in UTF-8, so the runner cannot print this path as it is; the
  // expected message has the replacement character U+FFFD (bytes EF BF BD) in its place.
  fs::copy(tone_model_dir(), odd_model);
  // A command line of the wrong shape is answered with the usage text, a well-formed one with a
  // bad value or file only with its own message. An option name is not taken as a value, hence
  // "missing value for --wav". The input "123456" is 6 bytes, which leaves 2 over after one float.
  const std::vector<Case> cases = {
      {{}, "", kUsage},
      {{"serve"}, "", "missing required option: --model-dir\n" + kUsage},
      {{"transcribe", "--wav", "--model-dir", "m"}, "", "missing value for --wav\n" + kUsage},
      {{"transcribe", "--raw-f32le-stdin", "--sample-rate", "-5", "--model-dir", model},
       "",
       "--sample-rate must be > 0: -5"},
      {{"transcribe", "--raw-f32le-stdin", "--sample-rate", "16000", "--model-dir", model},
       "123456",
       "raw f32le input length must be divisible by 4"},
      {{"transcribe", "--wav", path("absent.wav"), "--model-dir", model},
       "",
       "--wav must point to an existing file: " + path("absent.wav")},
      {{"serve", "--model-dir", path("absent")},
       "",
       "--model-dir must point to an existing directory: " + path("absent")},
      {{"transcribe", "--wav", not_wav, "--model-dir", model}, "", "failed to read mono WAV"},
      {{"transcribe", "--wav", wav, "--model-dir", model_without("joiner.onnx")},
       "",
       "model file is missing: " + path("model-without-joiner.onnx") + "/joiner.onnx"},
      {{"serve", "--model-dir", model_without("tokens.txt")},
       "",
       "model file is missing: " + path("model-without-tokens.txt") + "/tokens.txt"},
      {{"serve", "--model-dir", odd_model},
       "",
       "path is not valid UTF-8: " + path("model-\xEF\xBF\xBD") + "/encoder.onnx"},
      {{"serve", "--model-dir", model_without("silero_vad.onnx")},
       "",
       "VAD model file is missing: " + path("model-without-silero_vad.onnx") + "/silero_vad.onnx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto run = run_runner(c.args, c.input);
    EXPECT_EQ(run.exit_code, 1);
    // A failed run leaves stdout empty, so a caller never finds part of a result there.
    EXPECT_EQ(run.out, "");
    // The speech library may print its own diagnostics before our line.
    EXPECT_TRUE(run.err.ends_with("error: " + c.message + "\n")) << run.err;
  }
}

TEST_F(ModelRunner, BrokenModelFilesEndTheRunnerBeforeReady) {
  // The file is removed from the copy and then written anew with bad content: it has to exist, or
  // the run would end at the "model file is missing" check instead of in the loader.
  const std::string model = model_without("encoder.onnx");
  {
    // The block closes the stream, so the content is on disk before the runner starts.
    std::ofstream garbage(model + "/encoder.onnx", std::ios::binary);
    garbage << "this is not an onnx model";
  }
  RunnerChild child({"serve", "--model-dir", model});
  // Should the runner load the model after all, the end of input makes it exit, and the read below
  // returns instead of waiting for ever.
  child.close_stdin();
  EXPECT_EQ(child.read_rest_of_stdout(), "");
  EXPECT_EQ(child.wait(), 1);
  EXPECT_NE(child.stderr_text().find("error: failed to create recognizer\n"), std::string::npos) << child.stderr_text();

  // A token table that does not fit the model makes the library end the
  // process itself: still no Ready, and a non-zero exit.
  const std::string tokens_model = model_without("tokens.txt");
  {
    std::ofstream tokens(tokens_model + "/tokens.txt");
    tokens << "<blk> 0\n";
  }
  RunnerChild exits({"serve", "--model-dir", tokens_model});
  exits.close_stdin();
  EXPECT_EQ(exits.read_rest_of_stdout(), "");
  // Only "not 0" is asked for: wait() gives 128 + the signal number for a child ended by a signal,
  // and that counts as well.
  EXPECT_NE(exits.wait(), 0);
}

// One child answers all the requests in turn, so each step also shows that the ones before it,
// failed ones included, left the runner able to go on.
TEST_F(ModelRunner, ServeSession) {
  // 1 s silence, 1.5 s buzz, 1 s silence.
  std::vector<float> speech;
  testing::append_silence(speech, 1.0);
  testing::append_buzz(speech, 1.5);
  testing::append_silence(speech, 1.0);
  const std::string pcm = path("speech.pcm");
  testing::write_pcm(pcm, speech);
  const std::string empty_pcm = path("empty.pcm");
  testing::write_pcm(empty_pcm, {});

  RunnerChild child({"serve", "--model-dir", tone_model_dir()});
  EXPECT_EQ(next_response(child), RunnerResponse{RunnerResponse::Ready{}});

  // The request carries the file's path and its sample count, not the samples: 3.5 s at 16000 a
  // second is 56000.
  child.send(*encode_detect_speech_request(pcm, speech.size()));
  RunnerResponse ranges = next_response(child);
  ASSERT_TRUE(std::holds_alternative<RunnerResponse::SpeechRanges>(ranges.value)) << runner_response_debug_text(ranges);
  const auto& found = std::get<RunnerResponse::SpeechRanges>(ranges.value).ranges;
  ASSERT_EQ(found.size(), 1u) << runner_response_debug_text(ranges);
  // The buzz is [16000, 40000); the detector pads its segments a little
  // (this model gives [15456, 40480)).
  EXPECT_GE(found[0].start_sample, 12000u);
  // The start may lie up to 4000 samples (0.25 s) before the buzz but not after its beginning, and
  // the end likewise up to 4000 after it but not before, so padding is allowed and cutting into
  // the speech is not.
  EXPECT_LE(found[0].start_sample, 16000u);
  EXPECT_GE(found[0].end_sample, 40000u);
  EXPECT_LE(found[0].end_sample, 44000u);

  child.send(*encode_transcribe_request(testing::privet_mir()));
  EXPECT_EQ(next_response(child), transcription("привет мир"));

  // Failures of one request are answered with an Error frame; the loop goes on.
  child.send(*encode_detect_speech_request(path("absent.pcm"), 16000));
  EXPECT_EQ(next_response(child), error_frame("failed to open VAD PCM file " + path("absent.pcm") +
                                              ": No such file or directory (os error 2)"));
  // 56512 samples are announced while the file holds 56000, so the read runs out.
  child.send(*encode_detect_speech_request(pcm, speech.size() + 512));
  EXPECT_EQ(next_response(child), error_frame("VAD PCM file ended before total_samples: failed to fill whole buffer"));

  // Fewer than 512 samples: nothing is read, no speech.
  child.send(*encode_detect_speech_request(empty_pcm, 511));
  // The file is empty although 511 samples are announced; any attempt to read them would have
  // given the "ended before total_samples" error.
  EXPECT_EQ(next_response(child), RunnerResponse{RunnerResponse::SpeechRanges{}});
  // The detector starts afresh for every request.
  child.send(*encode_detect_speech_request(pcm, speech.size()));
  // The same request as the first one must give exactly the same ranges, after two failures and a
  // short request in between.
  EXPECT_EQ(next_response(child), ranges);

  child.send(*encode_transcribe_request({}));
  EXPECT_EQ(next_response(child), transcription(""));

  // Stdin is still open here, so it is this frame that ends the runner, not the end of input.
  child.send(std::string(1, static_cast<char>(kRunnerShutdownFrame)));
  EXPECT_EQ(child.read_rest_of_stdout(), "");
  EXPECT_EQ(child.wait(), 0);
}

// The recognizer's threads follow the cores the runner may use: on two
// cores no spinning pools at all (one thread per model would be n - 1 = 0
// extra), on eight the four threads of a pool per model (3 x 3 extra).
TEST_F(ModelRunner, RecognizerThreadsFollowTheAvailableCores) {
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // The allowed cores need not be numbered from 0 without gaps, so their real numbers are
    // collected and the limited sets are built from them.
    if (CPU_ISSET(cpu, &own)) cpus.push_back(cpu);
  }
  struct Case {
    std::size_t cores;
    std::size_t threads;  // of the whole serving runner
  };
  // On two cores only the main thread remains; on eight it is 1 + 3 x 3 = 10.
  for (const Case c : {Case{2, 1}, Case{8, 10}}) {
    // A machine with too few cores skips the case, so the test can pass without having checked it.
    if (cpus.size() < c.cores) continue;
    SCOPED_TRACE(c.cores);
    cpu_set_t limited;
    CPU_ZERO(&limited);
    for (std::size_t i = 0; i < c.cores; ++i) CPU_SET(cpus[i], &limited);
    ASSERT_EQ(sched_setaffinity(0, sizeof limited, &limited), 0);
    RunnerChild child({"serve", "--model-dir", tone_model_dir()});  // inherits the affinity
    // The child keeps the mask it was started with, so the test can take back its own cores at
    // once; the next case needs them to build its set.
    ASSERT_EQ(sched_setaffinity(0, sizeof own, &own), 0);
    // Ready comes after the models are loaded, so the thread pools exist by the time they are
    // counted.
    EXPECT_EQ(next_response(child), RunnerResponse{RunnerResponse::Ready{}});
    std::size_t threads = 0;
    // Linux lists one entry per thread in this folder, the main thread included.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/task")) {
      (void)task;
      ++threads;
    }
    EXPECT_EQ(threads, c.threads);
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0);
  }
}

TEST_F(ModelRunner, ServeEndsCleanlyAtEndOfInputAndFailsOnABadFrame) {
  {
    RunnerChild child({"serve", "--model-dir", tone_model_dir()});
    EXPECT_EQ(next_response(child), RunnerResponse{RunnerResponse::Ready{}});
    child.close_stdin();
    EXPECT_EQ(child.read_rest_of_stdout(), "");
    EXPECT_EQ(child.wait(), 0);
  }
  {
    // Nobody reads the frames: the Ready write fails, and the runner says so
    // and exits with 1 rather than dying of SIGPIPE.
    RunnerChild child({"serve", "--model-dir", tone_model_dir()});
    // Closed straight after the start: a Ready frame written earlier would fit into the pipe, and
    // the write would succeed.
    child.close_stdout();
    EXPECT_EQ(child.wait(), 1);
    EXPECT_TRUE(
        child.stderr_text().ends_with("error: failed to write runner ready response: Broken pipe (os error 32)\n"))
        << child.stderr_text();
  }
  struct Case {
    std::string frame;
    std::string message;
  };
  // The lengths 4 and 13 are given because the frames contain zero bytes, at which a plain C
  // string would end: the second frame would shrink to 2 bytes and the third to 1.
  const std::vector<Case> cases = {
      {std::string(1, '\x04'), "failed to read runner request: unknown runner request command: 4"},
      {std::string("\x01\x02\x00\x00", 4), "failed to read runner request: failed to fill whole buffer"},
      {std::string("\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 13),
       "failed to read runner request: VAD PCM path must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RunnerChild child({"serve", "--model-dir", tone_model_dir()});
    EXPECT_EQ(next_response(child), RunnerResponse{RunnerResponse::Ready{}});
    child.send(c.frame);
    // The end of input turns the cut-off frame into a failed read; with stdin open the runner
    // would wait for the rest.
    child.close_stdin();
    EXPECT_EQ(child.read_rest_of_stdout(), "");
    // A frame that cannot be read ends the whole runner, unlike a request that was read but
    // failed, which gets an Error frame.
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.stderr_text(), "error: " + c.message + "\n");
  }
}

}  // namespace
}  // namespace voxmerin
