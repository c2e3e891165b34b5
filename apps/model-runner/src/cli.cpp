/*
 * Turns the argument vector into a RunnerCliCommand and then checks the paths in it against the
 * filesystem. Parsing comes first and touches no files: it settles which options are present,
 * rejects repeats and builds either a Serve or a Transcribe value. Validation takes that finished
 * value, so it can assume that a model directory and exactly one input were chosen. Failures come
 * back as message text, not as exceptions.
 */
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "runner.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/common/utf.hpp"

namespace voxmerin {

// Appended to errors about the shape of the command line, such as a missing or unknown option.
// Errors about a repeated option or a bad value leave it out.
const std::string_view kRunnerUsage =
    "usage:\n"
    "  voxmerin-model-runner transcribe (--wav <input.wav> | --raw-f32le-stdin --sample-rate <hz>) "
    "--model-dir <models/gigaam>\n"
    "  voxmerin-model-runner serve --model-dir <models/gigaam>";

namespace {

// An optional sign, at least one digit, nothing else, within i32.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Checked after the sign is removed, so a lone "+" or "-" is refused along with empty text.
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps the 64-bit value far from overflow however long the text is.
    // The bound is 2^31, not INT32_MAX, so that "-2147483648" gets through; "2147483648" without
    // the sign passes here and is refused by the range check below.
    if (value > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// For messages only: a path may hold bytes that are not UTF-8, and those are repaired here, so the
// result must not be used to open the file.
std::string shown(const std::filesystem::path& path) { return repair_utf8(path.native()); }

}  // namespace

Result<std::string, RunnerError> take_runner_option_value(const std::vector<std::string>& args,
                                                          std::size_t option_index) {
  const std::size_t value_index = option_index + 1;
  // A following argument that starts with "--" counts as the next option, so "--wav --model-dir"
  // reports a missing value. A single dash is accepted, which lets "-5" reach the integer parser
  // and get a more exact error.
  if (value_index >= args.size() || (args[value_index].size() >= 2 && args[value_index].starts_with("--"))) {
    return Err(fmt::format("missing value for {}\n{}", args[option_index], kRunnerUsage));
  }
  return args[value_index];
}

Result<RunnerCliCommand, RunnerError> parse_runner_cli_args(const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != "serve" && args[0] != "transcribe")) {
    return Err(std::string(kRunnerUsage));
  }
  std::optional<std::string> model_dir;
  auto unknown = [](const std::string& arg) { return fmt::format("unknown option: {}\n{}", arg, kRunnerUsage); };
  auto duplicate = [](std::string_view name) { return fmt::format("duplicate option: {}", name); };
  auto missing_model_dir = [] { return fmt::format("missing required option: {}\n{}", "--model-dir", kRunnerUsage); };
  // The value of the option at i, which may be given once.
  auto take_once = [&](std::size_t i, std::optional<std::string>& slot) -> Result<void, RunnerError> {
    // The value is fetched before the repeat check, so a second "--model-dir" at the end of the
    // line is reported as lacking a value, not as a duplicate.
    auto value = take_runner_option_value(args, i);
    VOXMERIN_TRY(value);
    if (slot) return Err(duplicate(args[i]));
    slot = std::move(*value);
    return Ok{};
  };

  if (args[0] == "serve") {
    // Options and values come in pairs here. The step of two cannot jump over a lone last option,
    // because take_once fails when no value follows it.
    for (std::size_t i = 1; i < args.size(); i += 2) {
      if (args[i] != "--model-dir") return Err(unknown(args[i]));
      VOXMERIN_TRY(take_once(i, model_dir));
    }
    if (!model_dir) return Err(missing_model_dir());
    return RunnerCliCommand{RunnerCliCommand::Serve{*model_dir}};
  }

  // Optional, so that a rate that was not given can be told from a given 0; the two lead to
  // different errors below.
  std::optional<std::int32_t> sample_rate;
  std::optional<std::string> wav;
  bool raw_stdin = false;
  for (std::size_t i = 1; i < args.size();) {
    const std::string& arg = args[i];
    if (arg == "--sample-rate") {
      auto value = take_runner_option_value(args, i);
      VOXMERIN_TRY(value);
      auto rate = parse_i32(*value);
      if (!rate) return Err(fmt::format("{} must be an integer: {}", "--sample-rate", *value));
      if (sample_rate) return Err(duplicate("--sample-rate"));
      sample_rate = *rate;
      i += 2;
    } else if (arg == "--wav" || arg == "--model-dir") {
      // Both slots are lvalues of one type, so the conditional yields a reference and take_once
      // fills wav or model_dir itself, not a copy.
      if (auto taken = take_once(i, arg == "--wav" ? wav : model_dir); !taken) {
        return Err(std::move(taken).error());
      }
      i += 2;
    } else if (arg == "--raw-f32le-stdin") {
      if (raw_stdin) return Err(duplicate("--raw-f32le-stdin"));
      raw_stdin = true;
      i += 1;
    } else {
      return Err(unknown(arg));
    }
  }
  // Rules between options wait until all arguments are read, so the order of options on the
  // command line does not matter.
  if (wav && raw_stdin) {
    return Err(fmt::format("--wav and --raw-f32le-stdin cannot be used together\n{}", kRunnerUsage));
  }
  if (!wav && !raw_stdin) return Err(fmt::format("missing required input\n{}", kRunnerUsage));
  if (raw_stdin && !sample_rate) {
    return Err(fmt::format("missing required option: --sample-rate\n{}", kRunnerUsage));
  }
  // The dereference relies on the check just above. The range matters for raw input alone: with
  // --wav the rate must still parse, but it is not carried into the command.
  if (raw_stdin && *sample_rate <= 0) {
    return Err(fmt::format("--sample-rate must be > 0: {}", *sample_rate));
  }
  if (!model_dir) return Err(missing_model_dir());
  RunnerCliCommand::Transcribe transcribe;
  if (wav) {
    transcribe.input = RunnerCliCommand::WavInput{*wav};
  } else {
    transcribe.input = RunnerCliCommand::RawStdinInput{*sample_rate};
  }
  transcribe.model_dir = *model_dir;
  return RunnerCliCommand{std::move(transcribe)};
}

Result<void, RunnerError> validate_runner_cli_paths(const RunnerCliCommand& command) {
  // Passing an error code makes the filesystem queries return false instead of throwing, so an
  // unreadable parent directory is reported like a missing path.
  std::error_code ec;
  const std::filesystem::path* model_dir = nullptr;
  if (const auto* serve = std::get_if<RunnerCliCommand::Serve>(&command.value)) {
    model_dir = &serve->model_dir;
  } else {
    const auto& transcribe = std::get<RunnerCliCommand::Transcribe>(command.value);
    if (const auto* wav = std::get_if<RunnerCliCommand::WavInput>(&transcribe.input)) {
      if (!std::filesystem::is_regular_file(wav->path, ec)) {
        return Err(fmt::format("{} must point to an existing file: {}", "--wav", shown(wav->path)));
      }
    }
    model_dir = &transcribe.model_dir;
  }
  if (!std::filesystem::is_directory(*model_dir, ec)) {
    return Err(fmt::format("{} must point to an existing directory: {}", "--model-dir", shown(*model_dir)));
  }
  return Ok{};
}

// Returns the path bytes unchanged or fails; it does not repair them, since a repaired name would
// point to a different file.
Result<std::string, RunnerError> runner_path_to_utf8(const std::filesystem::path& path) {
  if (utf8_error_message(path.native())) {
    return Err(fmt::format("path is not valid UTF-8: {}", shown(path)));
  }
  return path.native();
}

}  // namespace voxmerin
