#include "voxmerin/text_insertion/regex.hpp"

#include <re2/re2.h>
#include <unicode/uset.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include "unicode_text.hpp"

namespace voxmerin::text {

namespace {

// White_Space, spelled out (RE2 has no property for it).
constexpr std::string_view kWhiteSpaceItems =
    "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}";

struct USetCloser {
  void operator()(USet* s) const { uset_close(s); }
};

// The members of an ICU set as class items "\x{a}-\x{b}", surrogates left out.
std::string set_items(const char16_t* pattern, bool complement) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<USet, USetCloser> set(uset_openPattern(pattern, -1, &status));
  if (U_FAILURE(status)) std::abort();
  if (complement) uset_complement(set.get());
  uset_removeRange(set.get(), 0xD800, 0xDFFF);
  std::string out;
  const int32_t n = uset_getItemCount(set.get());
  for (int32_t i = 0; i < n; ++i) {
    UChar32 lo = 0;
    UChar32 hi = 0;
    UErrorCode item_status = U_ZERO_ERROR;
    uset_getItem(set.get(), i, &lo, &hi, nullptr, 0, &item_status);
    char buffer[40];
    if (lo == hi) {
      std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(lo));
    } else {
      std::snprintf(buffer, sizeof buffer, "\\x{%X}-\\x{%X}", static_cast<unsigned>(lo),
                    static_cast<unsigned>(hi));
    }
    out += buffer;
  }
  return out;
}

constexpr const char16_t* kWordSet = u"[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]";
constexpr const char16_t* kWhiteSpaceSet = u"[:White_Space:]";

const std::string& word_items() {
  static const std::string items = set_items(kWordSet, false);
  return items;
}
const std::string& non_word_items() {
  static const std::string items = set_items(kWordSet, true);
  return items;
}
const std::string& non_space_items() {
  static const std::string items = set_items(kWhiteSpaceSet, true);
  return items;
}

// Class items for a shorthand letter, or nothing when it is not one.
std::optional<std::string> shorthand_items(char c) {
  switch (c) {
    case 'd': return std::string("\\p{Nd}");
    case 'D': return std::string("\\P{Nd}");
    case 's': return std::string(kWhiteSpaceItems);
    case 'S': return non_space_items();
    case 'w': return word_items();
    case 'W': return non_word_items();
    default: return std::nullopt;
  }
}

}  // namespace

std::string translate_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char next = p[i + 1];
      if (next == 'Q') {
        // Literal text up to \E (or the end) stays as written.
        std::size_t end = p.find("\\E", i + 2);
        std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (auto items = shorthand_items(next)) {
        if (in_class) {
          out += *items;
        } else if (next == 'd' || next == 'D') {
          out += *items;
        } else {
          out += '[';
          out += *items;
          out += ']';
        }
        i += 2;
        continue;
      }
      // Any other escape is copied whole (with a multi-byte character after it).
      const std::size_t len = 1 + decode_at(p, i + 1).len;
      out.append(p.substr(i, len));
      i += len;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        std::size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
          i = end + 2;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') out += p[i++];
      if (i < p.size() && p[i] == ']') out += p[i++];
      continue;
    }
    if (c == '(' && p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' &&
        p[i + 3] != '!') {
      out += "(?P<";
      i += 3;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string escape_literal(std::string_view text) {
  return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
}

namespace {

// Compiled expressions by flags and pattern. Rules are compiled for every
// dictation, and building the automaton of a large Unicode class costs far
// more than matching, so compiled expressions are kept; the cache is emptied
// when it grows past its bound. Patterns that do not compile are kept too.
class CompiledCache {
 public:
  std::shared_ptr<const RE2> get(const std::string& key, bool& found) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(key);
    found = it != entries_.end();
    return found ? it->second : nullptr;
  }
  void put(std::string key, std::shared_ptr<const RE2> re) {
    std::lock_guard<std::mutex> guard(lock_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace(std::move(key), std::move(re));
  }

 private:
  static constexpr std::size_t kMaxEntries = 512;
  std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<const RE2>> entries_;
};

CompiledCache& compiled_cache() {
  static CompiledCache cache;
  return cache;
}

}  // namespace

std::optional<Regex> Regex::compile(std::string_view pattern, RegexFlags flags) {
  std::string prefix;
  if (flags.case_insensitive) prefix += 'i';
  if (flags.multi_line) prefix += 'm';
  if (flags.dot_matches_new_line) prefix += 's';
  std::string key = prefix + '/' + std::string(pattern);
  bool found = false;
  auto re = compiled_cache().get(key, found);
  if (!found) {
    std::string translated = translate_pattern(pattern);
    if (!prefix.empty()) translated = "(?" + prefix + ")(?:" + translated + ")";
    RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingUTF8);
    re = std::make_shared<const RE2>(translated, options);
    if (!re->ok()) re = nullptr;
    compiled_cache().put(std::move(key), re);
  }
  if (!re) return std::nullopt;
  return Regex(std::move(re));
}

Regex Regex::compile_or_die(std::string_view pattern, const char* what) {
  auto re = compile(pattern);
  if (!re) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
  return *std::move(re);
}

std::optional<ByteRange> Regex::find_at(std::string_view text, std::size_t from) const {
  if (from > text.size()) return std::nullopt;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  if (!re_->Match(input, from, text.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
  const auto start = static_cast<std::size_t>(match.data() - text.data());
  return ByteRange{start, start + match.size()};
}

namespace {

// Walks the matches of `re` the way find_all describes, calling `visit` with
// the groups of each; stops after the first when `all` is false.
template <class Visit>
void for_each_match(const RE2& re, std::string_view text, bool all, int groups, Visit visit) {
  re2::StringPiece input(text.data(), text.size());
  std::vector<re2::StringPiece> subs(static_cast<std::size_t>(groups));
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= text.size()) {
    if (!re.Match(input, pos, text.size(), RE2::UNANCHORED, subs.data(), groups)) break;
    const auto start = static_cast<std::size_t>(subs[0].data() - text.data());
    const auto end = start + subs[0].size();
    if (start == end && last_end == end) {
      if (pos >= text.size()) break;
      pos += decode_at(text, pos).len;
      continue;
    }
    visit(subs);
    if (!all) break;
    last_end = end;
    if (start == end) {
      if (end >= text.size()) break;
      pos = end + decode_at(text, end).len;
    } else {
      pos = end;
    }
  }
}

bool is_name_byte(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void append_group(std::string& out, const std::vector<re2::StringPiece>& subs,
                  const std::map<std::string, int>& names, std::string_view name) {
  int index = -1;
  bool digits = !name.empty();
  for (char c : name) digits = digits && c >= '0' && c <= '9';
  if (digits && name.size() < 10) {
    index = std::stoi(std::string(name));
  } else {
    auto it = names.find(std::string(name));
    if (it != names.end()) index = it->second;
  }
  if (index < 0 || static_cast<std::size_t>(index) >= subs.size()) return;
  const auto& piece = subs[static_cast<std::size_t>(index)];
  if (piece.data() != nullptr) out.append(piece.data(), piece.size());
}

void expand_template(std::string& out, std::string_view tpl,
                     const std::vector<re2::StringPiece>& subs,
                     const std::map<std::string, int>& names) {
  std::size_t i = 0;
  while (i < tpl.size()) {
    const char c = tpl[i];
    if (c != '$' || i + 1 >= tpl.size()) {
      out += c;
      ++i;
      continue;
    }
    if (tpl[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (tpl[i + 1] == '{') {
      const std::size_t close = tpl.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += '$';
        ++i;
        continue;
      }
      append_group(out, subs, names, tpl.substr(i + 2, close - i - 2));
      i = close + 1;
      continue;
    }
    std::size_t j = i + 1;
    while (j < tpl.size() && is_name_byte(tpl[j])) ++j;
    if (j == i + 1) {
      out += '$';
      ++i;
      continue;
    }
    append_group(out, subs, names, tpl.substr(i + 1, j - i - 1));
    i = j;
  }
}

}  // namespace

std::vector<ByteRange> Regex::find_all(std::string_view text) const {
  std::vector<ByteRange> out;
  for_each_match(*re_, text, true, 1, [&](const std::vector<re2::StringPiece>& subs) {
    const auto start = static_cast<std::size_t>(subs[0].data() - text.data());
    out.push_back({start, start + subs[0].size()});
  });
  return out;
}

std::string Regex::replace(std::string_view text, std::string_view replacement, bool all) const {
  const int groups = 1 + re_->NumberOfCapturingGroups();
  const auto& names = re_->NamedCapturingGroups();
  std::string out;
  std::size_t copied = 0;
  for_each_match(*re_, text, all, groups, [&](const std::vector<re2::StringPiece>& subs) {
    const auto start = static_cast<std::size_t>(subs[0].data() - text.data());
    out.append(text.substr(copied, start - copied));
    expand_template(out, replacement, subs, names);
    copied = start + subs[0].size();
  });
  out.append(text.substr(copied));
  return out;
}

}  // namespace voxmerin::text
