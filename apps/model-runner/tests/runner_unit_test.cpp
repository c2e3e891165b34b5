/*
 * Checks the runner's command-line parser, its path conversion, and the JSON text it writes and
 * reads. The parser tests are tables of argument lists, each run through the same function and
 * compared with a whole command or a whole error message, so a change of wording fails them too.
 * Errors come in two forms, with the usage text after the first line or without it, and the tables
 * fix which form belongs to which mistake.
 */
#include <gtest/gtest.h>

#include "runner.hpp"

namespace voxmerin {
namespace {

using Args = std::vector<std::string>;

// Adds no final newline, in line with the usage text itself, which must not end in one.
std::string with_usage(const std::string& first_line) { return first_line + "\n" + std::string(kRunnerUsage); }

TEST(RunnerCli, UsageText) {
  // The error tests build their expectations from the constant itself, so they would follow an
  // edit of it; this length is what makes such an edit fail.
  EXPECT_EQ(kRunnerUsage.size(), 186u);
  EXPECT_FALSE(kRunnerUsage.ends_with("\n"));
}

TEST(RunnerCli, ValidCommandLines) {
  using Cmd = RunnerCliCommand;
  struct Case {
    Args args;
    Cmd expected;
  };
  // Options may come in either order and a leading plus sign is accepted. 2147483647 is the
  // largest 32-bit signed value, so it must still parse.
  const std::vector<Case> cases = {
      {{"serve", "--model-dir", "m"}, {Cmd::Serve{"m"}}},
      {{"serve", "--model-dir", "-"}, {Cmd::Serve{"-"}}},  // a lone "-" is a value
      {{"transcribe", "--wav", "a.wav", "--model-dir", "m"}, {Cmd::Transcribe{Cmd::WavInput{"a.wav"}, "m"}}},
      {{"transcribe", "--model-dir", "m", "--wav", "a.wav"}, {Cmd::Transcribe{Cmd::WavInput{"a.wav"}, "m"}}},
      // the sample rate is read but not used with --wav, even 0
      {{"transcribe", "--wav", "a.wav", "--sample-rate", "8000", "--model-dir", "m"},
       {Cmd::Transcribe{Cmd::WavInput{"a.wav"}, "m"}}},
      {{"transcribe", "--wav", "a.wav", "--sample-rate", "0", "--model-dir", "m"},
       {Cmd::Transcribe{Cmd::WavInput{"a.wav"}, "m"}}},
      {{"transcribe", "--raw-f32le-stdin", "--sample-rate", "+44100", "--model-dir", "m"},
       {Cmd::Transcribe{Cmd::RawStdinInput{44100}, "m"}}},
      {{"transcribe", "--sample-rate", "2147483647", "--model-dir", "m", "--raw-f32le-stdin"},
       {Cmd::Transcribe{Cmd::RawStdinInput{2147483647}, "m"}}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_runner_cli_args(c.args);
    // ASSERT leaves the test here on a failure, before the line below reads a value that isn't
    // there.
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

// Missing, unknown and conflicting options bring the usage text along; duplicates and bad sample
// rates give a single line.
TEST(RunnerCli, Errors) {
  struct Case {
    Args args;
    std::string error;
  };
  // A value starting with two dashes counts as missing, while "-5" is taken as a value and fails
  // the range test. 2147483648 is one past the 32-bit limit, so it is reported as not an integer.
  // A rate of 0 with raw input is reported even when --model-dir is absent, so the range test
  // comes before that check.
  const std::vector<Case> cases = {
      {{}, std::string(kRunnerUsage)},
      {{"recognize"}, std::string(kRunnerUsage)},
      {{"--model-dir", "m", "serve"}, std::string(kRunnerUsage)},
      {{"serve"}, with_usage("missing required option: --model-dir")},
      {{"serve", "--model-dir"}, with_usage("missing value for --model-dir")},
      {{"serve", "--model-dir", "--x"}, with_usage("missing value for --model-dir")},
      {{"serve", "--model-dir=m"}, with_usage("unknown option: --model-dir=m")},
      {{"serve", "--model-dir", "m", "--model-dir", "n"}, "duplicate option: --model-dir"},
      {{"serve", "--wav", "a.wav", "--model-dir", "m"}, with_usage("unknown option: --wav")},
      {{"transcribe", "--wav", "--model-dir", "m"}, with_usage("missing value for --wav")},
      {{"transcribe", "-w", "a.wav"}, with_usage("unknown option: -w")},
      {{"transcribe", "--WAV", "a.wav"}, with_usage("unknown option: --WAV")},
      {{"transcribe", "--raw-f32le-stdin", "--sample-rate", "0", "--model-dir", "m"}, "--sample-rate must be > 0: 0"},
      {{"transcribe", "--raw-f32le-stdin", "--sample-rate", "-5", "--model-dir", "m"}, "--sample-rate must be > 0: -5"},
      {{"transcribe", "--raw-f32le-stdin", "--sample-rate", "16k", "--model-dir", "m"},
       "--sample-rate must be an integer: 16k"},
      {{"transcribe", "--wav", "a.wav", "--sample-rate", "16k", "--model-dir", "m"},
       "--sample-rate must be an integer: 16k"},
      {{"transcribe", "--raw-f32le-stdin", "--sample-rate", "2147483648", "--model-dir", "m"},
       "--sample-rate must be an integer: 2147483648"},
      {{"transcribe", "--raw-f32le-stdin", "--sample-rate", "", "--model-dir", "m"},
       "--sample-rate must be an integer: "},
      {{"transcribe", "--raw-f32le-stdin", "--sample-rate", "+", "--model-dir", "m"},
       "--sample-rate must be an integer: +"},
      {{"transcribe", "--sample-rate", "-", "--model-dir", "m"}, "--sample-rate must be an integer: -"},
      // the value is parsed before the duplicate test
      {{"transcribe", "--sample-rate", "1", "--sample-rate", "x"}, "--sample-rate must be an integer: x"},
      {{"transcribe", "--sample-rate", "1", "--sample-rate", "2"}, "duplicate option: --sample-rate"},
      {{"transcribe", "--wav", "a", "--wav", "b"}, "duplicate option: --wav"},
      {{"transcribe", "--raw-f32le-stdin", "--raw-f32le-stdin"}, "duplicate option: --raw-f32le-stdin"},
      {{"transcribe", "--model-dir", "m", "--model-dir", "m"}, "duplicate option: --model-dir"},
      // after the walk: the conflict comes first, even with --sample-rate missing
      {{"transcribe", "--wav", "a.wav", "--raw-f32le-stdin", "--model-dir", "m"},
       with_usage("--wav and --raw-f32le-stdin cannot be used together")},
      {{"transcribe", "--model-dir", "m"}, with_usage("missing required input")},
      {{"transcribe", "--raw-f32le-stdin"}, with_usage("missing required option: --sample-rate")},
      {{"transcribe", "--raw-f32le-stdin", "--sample-rate", "0"}, "--sample-rate must be > 0: 0"},
      {{"transcribe", "--wav", "a.wav"}, with_usage("missing required option: --model-dir")},
  };
  for (const Case& c : cases) {
    auto parsed = parse_runner_cli_args(c.args);
    // Prints the expected message, since the loop gives no other sign of which case was wrongly
    // accepted.
    ASSERT_FALSE(parsed.ok()) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(RunnerCli, PathsThatAreNotUtf8) {
  EXPECT_EQ(*runner_path_to_utf8("/tmp/модель"), "/tmp/модель");
  // The literal is split because a hex escape takes as many hex digits as follow, and the "b"
  // would be read as part of it. The lone FF byte and the cut-off sequence E2 82 each become one
  // replacement character, so the two bytes of the latter don't give two.
  auto bad =
      runner_path_to_utf8(std::string("/tmp/a\xFF"
                                      "b\xE2\x82"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "path is not valid UTF-8: /tmp/a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(RunnerText, OutputLine) {
  EXPECT_EQ(*transcription_json_line(""), "{\"text\":\"\"}\n");
  EXPECT_EQ(*transcription_json_line("привет мир"), "{\"text\":\"привет мир\"}\n");
  EXPECT_EQ(*transcription_json_line("a \"b\"\nc\\"), "{\"text\":\"a \\\"b\\\"\\nc\\\\\"}\n");
  EXPECT_EQ(*transcription_json_line("\b\t\f\r\x01\x1F\x7F/"), "{\"text\":\"\\b\\t\\f\\r\\u0001\\u001f\x7F/\"}\n");
}

TEST(RunnerText, TextMemberOfTheLibraryResult) {
  // The members around the text, arrays included, must be skipped without failing the read.
  EXPECT_EQ(
      result_json_text(R"({"lang": "", "emotion": "", "event": "", "text": "привет мир", "timestamps": [0.20, 0.80], )"
                       R"("durations": [], "tokens":[" при", "вет"], "ys_log_probs": [-0.1], "words": []})"),
      "привет мир");
  EXPECT_EQ(result_json_text(R"({"a": {"text": "inner"}, "text": " x\"\\\n\u00e9"})"), " x\"\\\n\xC3\xA9");
  // A missing member, a wrong type and broken JSON all give nullopt, so a caller can't tell them
  // apart.
  EXPECT_EQ(result_json_text(R"({"tokens": []})"), std::nullopt);
  EXPECT_EQ(result_json_text(R"({"text": 5})"), std::nullopt);
  EXPECT_EQ(result_json_text(R"({"text": "unterminated)"), std::nullopt);
}

}  // namespace
}  // namespace voxmerin
