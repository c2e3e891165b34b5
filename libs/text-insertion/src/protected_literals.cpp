#include "voxmerin/text_insertion/protected_literals.hpp"

#include <algorithm>
#include <array>

#include "protected_literals_internal.hpp"
#include "voxmerin/text_insertion/regex.hpp"
#include "unicode_text.hpp"
#include "voxmerin/text_insertion/support_routines.hpp"

namespace voxmerin {

namespace {

using text::ByteRange;
using text::Regex;

// The literal expressions, in the order in which their matches are listed.
constexpr std::array<std::string_view, 9> kLiteralSources = {
    R"((?i)(?:https?|ftp|file)://[^\s"'`<>]+)",
    R"((?i)www\.[^\s"'`<>]+)",
    R"((?i)[A-Z0-9._%+-]+@(?:[A-Z0-9-]+\.)+[A-Z]{2,63})",
    R"((?:[A-Za-z]:\\|\\\\)[^\s"'`<>|]+)",
    R"((?:\.{1,2}[\\/]|/)[^\s"'`<>|]+)",
    R"(@[A-Za-z0-9_][A-Za-z0-9_.-]{0,31})",
    R"((?:\d{1,3}\.){3}\d{1,3}(?::\d{2,5})?(?:/[^\s"'`<>]*)?)",
    R"((?i)(?:localhost|(?:[A-Z0-9-]+\.)+[A-Z]{2,63})(?::\d{2,5})(?:/[^\s"'`<>]*)?)",
    R"((?i)(?:[A-Z0-9-]+\.)+[A-Z]{2,63}(?:/[^\s"'`<>]*)?(?:\?[^\s"'`<>]*)?(?:#[^\s"'`<>]*)?)",
};

struct ShapePatterns {
  Regex numeric_code = Regex::compile_or_die(R"(^\d{4,10}$)", "valid numeric code regex");
  Regex api_key = Regex::compile_or_die(R"(^[A-Za-z0-9_@#$%^&+=!.-]{8,}$)", "valid API key regex");
  Regex jwt = Regex::compile_or_die(R"(^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$)",
                                    "valid JWT regex");
  Regex hex = Regex::compile_or_die(R"((?i)^[0-9a-f]{16,}$)", "valid hex regex");
  Regex uuid = Regex::compile_or_die(
      R"((?i)^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)",
      "valid UUID regex");
  Regex base64 = Regex::compile_or_die(R"(^[A-Za-z0-9+/_=-]{20,}$)", "valid base64-like regex");
};

const ShapePatterns& shapes() {
  static const ShapePatterns patterns;
  return patterns;
}

constexpr std::string_view kTrailingStrip = "!\"'),.:;?]`}";
constexpr std::string_view kBase64Symbols = "/_=+-";
constexpr std::string_view kKeySymbols = "_@#$%^&+=!.-";
constexpr std::string_view kLiteralAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.:@/+\\#?&=%-";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool has_digit_or(std::string_view s, std::string_view symbols) {
  return std::any_of(s.begin(), s.end(), [&](char c) {
    return is_ascii_digit(c) || symbols.find(c) != std::string_view::npos;
  });
}

std::size_t strip_literal_trailing_punctuation(std::string_view text, ByteRange r) {
  std::size_t end = r.end;
  while (end > r.start && kTrailingStrip.find(text[end - 1]) != std::string_view::npos) --end;
  return end;
}

bool overlaps(const TextRange& a, const TextRange& b) {
  return a.start < b.end && b.start < a.end;
}

}  // namespace

namespace text {

const std::vector<Regex>& protected_literal_patterns() {
  static const std::vector<Regex> patterns = [] {
    std::vector<std::string> sources(kLiteralSources.begin(), kLiteralSources.end());
    return compile_protected_literal_patterns(sources);
  }();
  return patterns;
}

}  // namespace text

std::vector<TextRange> find_protected_literal_ranges(std::string_view text) {
  std::vector<TextRange> out;
  for (const auto& re : text::protected_literal_patterns()) {
    for (ByteRange m : re.find_all(text)) {
      const std::size_t end = strip_literal_trailing_punctuation(text, m);
      if (end > m.start) out.push_back({m.start, end});
    }
  }
  return out;
}

bool is_protected_literal(std::string_view raw) {
  const std::string_view s = trim_unicode_white_space(raw);
  if (s.empty()) return false;
  if (text::any_char(s, is_unicode_white_space)) return false;
  for (const auto& r : find_protected_literal_ranges(s)) {
    if (r.start == 0 && r.end == s.size()) return true;
  }
  const auto& p = shapes();
  if (p.jwt.is_match(s) || p.uuid.is_match(s) || p.hex.is_match(s)) return true;
  if (p.base64.is_match(s) && has_digit_or(s, kBase64Symbols)) return true;
  if (p.api_key.is_match(s) && text::any_char(s, text::is_alphabetic) && has_digit_or(s, kKeySymbols)) return true;
  if (p.numeric_code.is_match(s)) return true;
  if (s.size() < 6) return false;
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return kLiteralAlphabet.find(c) != std::string_view::npos; });
}

std::string make_protected_literal_marker(ProtectedLiteralList& list, std::string literal) {
  std::string marker = std::string(kProtectedLiteralMarkerPrefix) + std::to_string(list.size()) +
                       "TOKEN";
  list.push_back({marker, std::move(literal)});
  return marker;
}

std::string mask_protected_literals(std::string_view text, ProtectedLiteralList& list) {
  std::vector<TextRange> candidates = find_protected_literal_ranges(text);
  // Whole lines that are literals, a final full stop left out.
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t lf = text.find('\n', line_start);
    std::size_t line_end = lf == std::string_view::npos ? text.size() : lf;
    std::size_t content_end = line_end;
    if (lf != std::string_view::npos && content_end > line_start && text[content_end - 1] == '\r')
      --content_end;
    const std::string_view line = text.substr(line_start, content_end - line_start);
    const std::string_view trimmed = trim_unicode_white_space(line);
    if (!trimmed.empty()) {
      std::string_view rest = trimmed;
      if (rest.back() == '.') rest.remove_suffix(1);
      if (is_protected_literal(rest)) {
        const std::size_t start = static_cast<std::size_t>(trimmed.data() - text.data());
        candidates.push_back({start, start + rest.size()});
      }
    }
    if (lf == std::string_view::npos) break;
    line_start = lf + 1;
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const TextRange& a, const TextRange& b) {
                     const auto la = a.end - a.start;
                     const auto lb = b.end - b.start;
                     if (la != lb) return la > lb;
                     return a.start < b.start;
                   });
  std::vector<TextRange> kept;
  for (const auto& c : candidates) {
    if (std::none_of(kept.begin(), kept.end(), [&](const auto& k) { return overlaps(c, k); }))
      kept.push_back(c);
  }
  if (kept.empty()) return std::string(text);
  std::sort(kept.begin(), kept.end(),
            [](const TextRange& a, const TextRange& b) { return a.start < b.start; });
  std::string out;
  std::size_t copied = 0;
  for (const auto& r : kept) {
    out.append(text.substr(copied, r.start - copied));
    out += make_protected_literal_marker(list, std::string(text.substr(r.start, r.end - r.start)));
    copied = r.end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string restore_protected_literals(std::string text, const ProtectedLiteralList& list) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->marker.empty()) continue;
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit = text.find(it->marker); hit != std::string::npos;
         hit = text.find(it->marker, pos)) {
      out.append(text, pos, hit - pos);
      out += it->literal;
      pos = hit + it->marker.size();
    }
    if (pos == 0) continue;
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

}  // namespace voxmerin
