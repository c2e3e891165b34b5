#include "runner.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin {

// An object with one member `text`: the output line of transcribe, and the
// member we read of the speech library's result JSON (the others are skipped).
namespace {
struct TextMember {
  std::string text;
};
}  // namespace

template <>
struct json::Record<TextMember> {
  static constexpr std::string_view name = "TextMember";
  static constexpr auto fields = std::tuple{json::required("text", &TextMember::text)};
};

Result<std::string, RunnerError> transcription_json_line(std::string_view text) {
  auto json = json::to_compact(TextMember{std::string(text)});
  if (!json) return Err(json.error().message);
  return *json + "\n";
}

std::optional<std::string> result_json_text(std::string_view json) {
  auto result = json::read_text<TextMember>(json);
  if (!result) return std::nullopt;
  return std::move(result->text);
}

}  // namespace voxmerin
