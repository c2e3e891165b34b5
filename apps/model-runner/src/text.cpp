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

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence starting with `first` (valid text only).
std::size_t width_of(unsigned char first) {
  if (first < 0x80) return 1;
  if (first < 0xE0) return 2;
  if (first < 0xF0) return 3;
  return 4;
}

char32_t decode_at(std::string_view text, std::size_t i, std::size_t width) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  switch (width) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

// The start of the last character of valid UTF-8 text that ends at `end`.
std::size_t last_char_start(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t width = width_of(static_cast<unsigned char>(text[begin]));
    if (!is_white_space(decode_at(text, begin, width))) break;
    begin += width;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = last_char_start(text, end);
    if (!is_white_space(decode_at(text, start, end - start))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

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
