/*
 * Finds literals such as web addresses, file paths and keys in a text, replaces them with markers,
 * and puts them back later. Masking gathers candidate ranges, keeps the longest that do not
 * overlap, and stores each literal with its marker in the caller's list. Restoring needs that same
 * list, since the markers carry only a number. A literal may itself hold older markers, so
 * restoring works through nested literals, and the length calculation follows the same rule
 * without building the text.
 */
#include "voxmerin/text_insertion/protected_literals.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "protected_literals_internal.hpp"
#include "voxmerin/text_insertion/regex.hpp"
#include "unicode_text.hpp"
#include "voxmerin/text_insertion/support_routines.hpp"

namespace voxmerin {

namespace {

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

// These expressions are anchored at both ends and judge a whole string, while the literal
// expressions above are searched for anywhere in a text.
struct ShapePatterns {
  Regex numeric_code = Regex::compile_or_die(R"(^\d{4,10}$)", "valid numeric code regex");
  Regex api_key = Regex::compile_or_die(R"(^[A-Za-z0-9_@#$%^&+=!.-]{8,}$)", "valid API key regex");
  Regex jwt = Regex::compile_or_die(R"(^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$)", "valid JWT regex");
  Regex hex = Regex::compile_or_die(R"((?i)^[0-9a-f]{16,}$)", "valid hex regex");
  Regex uuid = Regex::compile_or_die(R"((?i)^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)",
                                     "valid UUID regex");
  Regex base64 = Regex::compile_or_die(R"(^[A-Za-z0-9+/_=-]{20,}$)", "valid base64-like regex");
};

const ShapePatterns& shapes() {
  static const ShapePatterns patterns;
  return patterns;
}

// Closing quotes and brackets are stripped along with sentence punctuation, so a match on
// "/tmp/log)," ends after "log".
constexpr std::string_view kTrailingStrip = "!\"'),.:;?]`}";
constexpr std::string_view kBase64Symbols = "/_=+-";
constexpr std::string_view kKeySymbols = "_@#$%^&+=!.-";
constexpr std::string_view kLiteralAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.:@/+\\#?&=%-";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool has_digit_or(std::string_view s, std::string_view symbols) {
  return std::any_of(s.begin(), s.end(),
                     [&](char c) { return is_ascii_digit(c) || symbols.find(c) != std::string_view::npos; });
}

// Returns the new end, which does not go below r.start. A match made up of such punctuation alone
// becomes empty, and the caller drops it.
std::size_t strip_literal_trailing_punctuation(std::string_view text, TextRange r) {
  std::size_t end = r.end;
  while (end > r.start && kTrailingStrip.find(text[end - 1]) != std::string_view::npos) --end;
  return end;
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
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

// Ranges are listed expression by expression, not by position, and may overlap or repeat, as when
// a domain is found inside a longer address. mask_protected_literals resolves that.
std::vector<TextRange> find_protected_literal_ranges(std::string_view text) {
  std::vector<TextRange> out;
  for (const auto& re : text::protected_literal_patterns()) {
    for (TextRange m : re.find_all(text)) {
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
    // Only a match covering the whole trimmed string counts here; a literal inside a longer string
    // is not enough.
    if (r.start == 0 && r.end == s.size()) return true;
  }
  const auto& p = shapes();
  if (p.jwt.is_match(s) || p.uuid.is_match(s) || p.hex.is_match(s)) return true;
  if (p.base64.is_match(s) && has_digit_or(s, kBase64Symbols)) return true;
  // Needs a letter as well as a digit or symbol. "abc!2024" is accepted here, although "!" is not
  // in kLiteralAlphabet.
  if (p.api_key.is_match(s) && text::any_char(s, text::is_alphabetic) && has_digit_or(s, kKeySymbols)) return true;
  if (p.numeric_code.is_match(s)) return true;
  if (s.size() < 6) return false;
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return false;
  // Letters alone are enough at this point, so a lone "config" counts as a literal, while the four
  // letters of "make" fail the length test above.
  return std::all_of(s.begin(), s.end(), [](char c) { return kLiteralAlphabet.find(c) != std::string_view::npos; });
}

// The number is the list size before the push, which is the new entry's index. Numbers are
// therefore unique while the list only grows, and are used again after it is cut back.
std::string make_protected_literal_marker(ProtectedLiteralList& list, std::string literal) {
  std::string marker = std::string(kProtectedLiteralMarkerPrefix) + std::to_string(list.size()) + "TOKEN";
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
    // A carriage return is dropped only as part of a CR LF pair.
    if (lf != std::string_view::npos && content_end > line_start && text[content_end - 1] == '\r') --content_end;
    const std::string_view line = text.substr(line_start, content_end - line_start);
    const std::string_view trimmed = trim_unicode_white_space(line);
    if (!trimmed.empty()) {
      std::string_view rest = trimmed;
      if (rest.back() == '.') rest.remove_suffix(1);
      if (is_protected_literal(rest)) {
        // The trimmed view points into `text`, so the pointer difference is its byte offset there.
        // Dropping the full stop shortened only the end.
        const std::size_t start = static_cast<std::size_t>(trimmed.data() - text.data());
        candidates.push_back({start, start + rest.size()});
      }
    }
    if (lf == std::string_view::npos) break;
    line_start = lf + 1;
  }
  // Longest first, so a full address wins over the domain inside it; between equal lengths the
  // earlier one wins.
  std::stable_sort(candidates.begin(), candidates.end(), [](const TextRange& a, const TextRange& b) {
    const auto la = a.end - a.start;
    const auto lb = b.end - b.start;
    if (la != lb) return la > lb;
    return a.start < b.start;
  });
  // Kept ranges by start. They never overlap one another, so a candidate can
  // only overlap the kept range that starts last before the candidate ends.
  std::map<std::size_t, std::size_t> kept;
  for (const auto& c : candidates) {
    // With [5, 20) kept, candidate [8, 12) finds it as the previous entry and is dropped because
    // 20 > 8. Candidate [20, 25) only touches it and is kept.
    auto after = kept.lower_bound(c.end);
    if (after != kept.begin() && std::prev(after)->second > c.start) continue;
    kept.emplace(c.start, c.end);
  }
  if (kept.empty()) return std::string(text);
  std::string out;
  std::size_t copied = 0;
  // The map is ordered by start, so markers are numbered from left to right and the text between
  // ranges is copied in order.
  for (const auto& [start, end] : kept) {
    out.append(text.substr(copied, start - copied));
    out += make_protected_literal_marker(list, std::string(text.substr(start, end - start)));
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string restore_protected_literals(std::string text, const ProtectedLiteralList& list) {
  const text::MarkerTable table(list);
  if (table.size() == 0) return text;
  // One pass: each marker is replaced by its literal, whose own (older)
  // markers are expanded in turn.
  struct Frame {
    std::string_view text;
    std::size_t pos;
    std::size_t bound;
  };
  std::string out;
  out.reserve(text.size());
  std::vector<Frame> frames{{text, 0, list.size()}};
  while (!frames.empty()) {
    // Taken as a copy because the push below may move the vector's storage.
    const Frame frame = frames.back();
    const auto hit = table.next(frame.text, frame.pos, frame.bound);
    if (!hit) {
      out.append(frame.text.substr(frame.pos));
      frames.pop_back();
      continue;
    }
    out.append(frame.text.substr(frame.pos, hit->start - frame.pos));
    frames.back().pos = hit->end;
    // The bound drops to the literal's own index, so nesting gets strictly older and must end,
    // even if a literal contains its own marker.
    frames.push_back({list[hit->index].literal, 0, hit->index});
  }
  return out;
}

namespace text {

MarkerTable::MarkerTable(const ProtectedLiteralList& list) {
  for (std::size_t i = 0; i < list.size(); ++i) add(list[i].marker, i);
}

// Indexes have to arrive in rising order, because next() runs a binary search over them. An empty
// marker still takes a slot, which keeps the table's size in step with the list, but it cannot be
// looked up.
void MarkerTable::add(const std::string& marker, std::size_t index) {
  by_index_.push_back(marker);
  if (!marker.empty()) entries_[marker].push_back(index);
}

// Removes the newest entries first, so the last index stored under a marker is the one to drop.
// `marker` refers into by_index_, which is why that vector is popped last.
void MarkerTable::truncate(std::size_t size) {
  while (by_index_.size() > size) {
    const std::string& marker = by_index_.back();
    if (!marker.empty()) {
      auto it = entries_.find(marker);
      it->second.pop_back();
      if (it->second.empty()) entries_.erase(it);
    }
    by_index_.pop_back();
  }
}

// The returned pointer is good only until the table changes, as truncate may erase the entry.
const std::vector<std::size_t>* MarkerTable::find(std::string_view marker) const {
  auto it = entries_.find(std::string(marker));
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<MarkerTable::Hit> MarkerTable::next(std::string_view text, std::size_t from, std::size_t bound) const {
  constexpr std::string_view kSuffix = "TOKEN";
  for (std::size_t start = text.find(kProtectedLiteralMarkerPrefix, from); start != std::string_view::npos;
       start = text.find(kProtectedLiteralMarkerPrefix, start + 1)) {
    std::size_t end = start + kProtectedLiteralMarkerPrefix.size();
    const std::size_t digits = end;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    if (end == digits || text.substr(end, kSuffix.size()) != kSuffix) continue;
    end += kSuffix.size();
    const std::vector<std::size_t>* found = find(text.substr(start, end - start));
    if (found == nullptr) continue;
    // The newest entry with this marker below the bound.
    const auto& indexes = *found;
    // With indexes {0, 3} and bound 3 this picks 0. When no index lies below the bound, the marker
    // is passed over as plain text and the search goes on.
    auto below = std::lower_bound(indexes.begin(), indexes.end(), bound);
    if (below == indexes.begin()) continue;
    return Hit{start, end, *std::prev(below)};
  }
  return std::nullopt;
}

// Follows the same path as restore_protected_literals but adds up lengths. lengths_ must already
// hold every entry below `bound`.
std::size_t RestoredLengths::measure(std::string_view text, std::size_t bound) const {
  std::size_t total = 0;
  std::size_t pos = 0;
  while (auto hit = table_.next(text, pos, bound)) {
    total = saturating_add(total, hit->start - pos);
    total = saturating_add(total, lengths_[hit->index]);
    pos = hit->end;
  }
  return saturating_add(total, text.size() - pos);
}

std::size_t RestoredLengths::of(std::string_view text) {
  // A literal holds only markers older than itself, so the lengths are
  // worked out in list order, each literal scanned once.
  for (std::size_t i = lengths_.size(); i < list_.size(); ++i) {
    // Measured before its own marker is added. If literal 0 has 10 bytes and literal 1 is 5 bytes
    // plus marker 0, the stored lengths are 10 and 15.
    lengths_.push_back(measure(list_[i].literal, i));
    table_.add(list_[i].marker, i);
  }
  return measure(text, list_.size());
}

void RestoredLengths::truncate(std::size_t size) {
  // The test matters because resize would otherwise grow the vector with zero lengths, and of()
  // would take those entries as measured.
  if (lengths_.size() > size) lengths_.resize(size);
  table_.truncate(std::min(size, table_.size()));
}

}  // namespace text

}  // namespace voxmerin
