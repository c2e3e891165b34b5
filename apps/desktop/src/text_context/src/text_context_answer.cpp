#include "voxmerin/text_context/text_context_answer.hpp"

#include <optional>
#include <vector>

#include "voxmerin/common/utf.hpp"

namespace voxmerin::text_context {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string to_lower_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0f];
  }
  return out;
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;  // upper-case digits are refused too
}

// The text a hex field stands for; none unless the digits are well-formed
// and the bytes are UTF-8.
std::optional<std::string> from_lower_hex(std::string_view field) {
  if (field.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(field.size() / 2);
  for (std::size_t i = 0; i < field.size(); i += 2) {
    const auto high = hex_digit(field[i]);
    const auto low = hex_digit(field[i + 1]);
    if (!high || !low) return std::nullopt;
    bytes += static_cast<char>(*high << 4 | *low);
  }
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::vector<std::string_view> split_at_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

TextContextRead invalid_protocol() {
  return {std::nullopt,
          TextContextIssue{TextContextIssueKind::InvalidProtocol, "text_context_helper_invalid_protocol"}};
}

}  // namespace

std::string format_text_context_answer(TextContextAnswerKind kind, const TextContext& context) {
  std::string line(kTextContextAnswerTag);
  switch (kind) {
    case TextContextAnswerKind::unavailable: return line + "\tunavailable\n";
    case TextContextAnswerKind::available: line += "\tavailable\t"; break;
    case TextContextAnswerKind::fallback: line += "\tfallback\t"; break;
  }
  return line + to_lower_hex(context.before) + "\t" + to_lower_hex(context.after) + "\n";
}

TextContextRead parse_text_context_answer(std::string_view output) {
  if (output.size() > kTextContextAnswerLimit || !is_valid_utf8(output) || output.empty() || output.back() != '\n') {
    return invalid_protocol();
  }
  output.remove_suffix(1);
  if (!output.empty() && output.back() == '\r') output.remove_suffix(1);

  const std::vector<std::string_view> fields = split_at_tabs(output);
  if (fields[0] != kTextContextAnswerTag) return invalid_protocol();
  if (fields.size() == 2 && fields[1] == "unavailable") {
    return {std::nullopt, TextContextIssue{TextContextIssueKind::Unavailable, "text_context_unavailable"}};
  }
  if (fields.size() == 4 && (fields[1] == "available" || fields[1] == "fallback")) {
    auto before = from_lower_hex(fields[2]);
    auto after = from_lower_hex(fields[3]);
    if (!before || !after) return invalid_protocol();
    TextContextRead read{TextContext{std::move(*before), std::move(*after)}, std::nullopt};
    if (fields[1] == "fallback") {
      read.issue = TextContextIssue{TextContextIssueKind::Unavailable, "text_context_win32_fallback"};
    }
    return read;
  }
  return invalid_protocol();
}

}  // namespace voxmerin::text_context
