#include "voxmerin/text_insertion/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uset.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include "unicode_text.hpp"

namespace voxmerin::text {

namespace {

// Matching limits, per call of the matcher. A search stops with no match
// once it has made kMatchLimit back-tracking steps, nested kDepthLimit
// back-tracking frames or used kHeapLimitKiB of memory (the JIT ignores the
// last two and is bounded by its stack instead).
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::uint32_t kHeapLimitKiB = 32 * 1024;
constexpr std::size_t kJitStackMin = 32 * 1024;
constexpr std::size_t kJitStackMax = 1024 * 1024;
// Counted repetitions above this do not compile.
constexpr unsigned long kMaxRepeat = 1000;

// The word characters: Alphabetic, marks, decimal digits, connector
// punctuation and Join_Control.
constexpr std::string_view kWordItems = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";
constexpr std::string_view kWordClass = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";

struct USetCloser {
  void operator()(USet* s) const { uset_close(s); }
};

// The characters that are not word characters, as class items
// "\x{a}-\x{b}" (surrogates left out); used for \W inside a class, where a
// negated class cannot be written.
std::string non_word_items_uncached() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<USet, USetCloser> set(
      uset_openPattern(u"[^[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]", -1, &status));
  if (U_FAILURE(status)) std::abort();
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
      std::snprintf(buffer, sizeof buffer, "\\x{%X}-\\x{%X}", static_cast<unsigned>(lo), static_cast<unsigned>(hi));
    }
    out += buffer;
  }
  return out;
}

const std::string& non_word_items() {
  static const std::string items = non_word_items_uncached();
  return items;
}

// The replacement for a shorthand escape letter outside a class, or nothing.
std::optional<std::string> shorthand_outside(char c) {
  const std::string word(kWordClass);
  switch (c) {
    case 's': return std::string("\\p{White_Space}");
    case 'S': return std::string("\\P{White_Space}");
    case 'w': return word;
    case 'W': return "[^" + std::string(kWordItems) + "]";
    case 'b': return "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))";
    case 'B': return "(?:(?<=" + word + ")(?=" + word + ")|(?<!" + word + ")(?!" + word + "))";
    default: return std::nullopt;
  }
}

// The class items for a shorthand escape letter inside a class, or nothing.
std::optional<std::string> shorthand_inside(char c) {
  switch (c) {
    case 's': return std::string("\\p{White_Space}");
    case 'S': return std::string("\\P{White_Space}");
    case 'w': return std::string(kWordItems);
    case 'W': return non_word_items();
    default: return std::nullopt;
  }
}

// The end of a POSIX item "[:name:]" (or "[.x.]", "[=x=]") that starts at
// `i` inside a class, recognised the way PCRE2 recognises it; npos when the
// text there is not one.
std::size_t posix_item_end(std::string_view p, std::size_t i) {
  if (i + 1 >= p.size() || p[i] != '[') return std::string_view::npos;
  const char terminator = p[i + 1];
  if (terminator != ':' && terminator != '.' && terminator != '=') return std::string_view::npos;
  for (std::size_t j = i + 2; j + 1 < p.size(); ++j) {
    if (p[j] == '\\' && (p[j + 1] == ']' || p[j + 1] == '\\')) {
      ++j;
    } else if ((p[j] == '[' && p[j + 1] == terminator) || p[j] == ']') {
      return std::string_view::npos;
    } else if (p[j] == terminator && p[j + 1] == ']') {
      return j + 2;
    }
  }
  return std::string_view::npos;
}

// Where the literal text of "\Q" at `i` ends (after its "\E", or the end).
std::size_t quoted_end(std::string_view p, std::size_t i) {
  const std::size_t end = p.find("\\E", i + 2);
  return end == std::string_view::npos ? p.size() : end + 2;
}

// The length of the escape at `i` that the scanners step over whole: a
// backslash with the character after it, "\cX", and the braced forms
// \x{..} \o{..} \p{..} \P{..} \N{U+..}.
std::size_t escape_length(std::string_view p, std::size_t i) {
  if (i + 1 >= p.size()) return 1;
  const char next = p[i + 1];
  if (next == 'c' && i + 2 < p.size()) return 2 + decode_utf8_at(p, i + 2).len;
  const bool braced =
      (next == 'x' || next == 'o' || next == 'p' || next == 'P') || (next == 'N' && p.substr(i + 2, 3) == "{U+");
  if (braced && i + 2 < p.size() && p[i + 2] == '{') {
    const std::size_t close = p.find('}', i + 3);
    if (close != std::string_view::npos) return close + 1 - i;
  }
  return 1 + decode_utf8_at(p, i + 1).len;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when the counted repetition "{n}", "{n,}" or "{n,m}" at `i` has a
// bound above kMaxRepeat.
bool repeat_too_large(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  unsigned long largest = 0;
  bool any = false;
  for (int part = 0; part < 2; ++part) {
    unsigned long value = 0;
    const std::size_t start = j;
    while (j < p.size() && is_digit(p[j])) {
      if (value <= kMaxRepeat) value = value * 10 + static_cast<unsigned long>(p[j] - '0');
      ++j;
    }
    if (j > start) {
      any = true;
      if (value > largest) largest = value;
    } else if (part == 0) {
      return false;
    }
    if (j < p.size() && p[j] == '}') return any && largest > kMaxRepeat;
    if (part == 0 && j < p.size() && p[j] == ',') {
      ++j;
      continue;
    }
    return false;
  }
  return false;
}

// What follows "(?" at `i` (just after the "?") refuses the pattern.
bool refused_group(std::string_view p, std::size_t i) {
  if (i >= p.size()) return false;
  const std::string_view rest = p.substr(i);
  const char c = rest[0];
  // Look-ahead, non-atomic look-ahead, conditional groups, callouts,
  // recursion and subroutine calls.
  if (c == '=' || c == '!' || c == '*' || c == '(' || c == 'C' || c == 'R' || c == '&' || is_digit(c)) {
    return true;
  }
  if ((c == '+' || c == '-') && rest.size() > 1 && is_digit(rest[1])) return true;
  // Look-behind; "(?<name>" is a named group.
  if (c == '<') return rest.size() > 1 && (rest[1] == '=' || rest[1] == '!' || rest[1] == '*');
  // (?P=name) is a back-reference, (?P>name) a subroutine call.
  if (c == 'P') return rest.size() > 1 && (rest[1] == '=' || rest[1] == '>');
  // Option settings: extended mode is refused, the others are kept.
  for (char option : rest) {
    if (option == 'x') return true;
    if (option == ':' || option == ')') break;
    if (std::string_view("imnsJU^-").find(option) == std::string_view::npos) break;
  }
  return false;
}

// True when `p` uses a construct this engine refuses (see the header). The
// constructs PCRE2 can report itself (numbered and named back-references)
// are checked again on the compiled pattern.
bool uses_refused_construct(std::string_view p) {
  bool in_class = false;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size()) {
        const char next = p[i + 1];
        if (next == 'Q') {
          i = quoted_end(p, i);
          continue;
        }
        // \g and \k are back-references or subroutine calls; \K resets the
        // match start.
        if (next == 'g' || next == 'k' || next == 'K') return true;
      }
      i += escape_length(p, i);
      continue;
    }
    if (in_class) {
      const std::size_t posix_end = posix_item_end(p, i);
      if (posix_end != std::string_view::npos) {
        i = posix_end;
        continue;
      }
      // A class inside a class and the set operations between classes
      // ([a-z&&[^aeiou]], [\w--\d], [a~~b]) would be read here as literal
      // characters, not as the sets they write.
      if (c == '[') return true;
      if ((c == '&' || c == '-' || c == '~') && i + 1 < p.size() && p[i + 1] == c) return true;
      if (c == ']') in_class = false;
      ++i;
      continue;
    }
    if (c == '[') {
      // PCRE2 turns these two into word-boundary look-around.
      if (p.substr(i, 7) == "[[:<:]]" || p.substr(i, 7) == "[[:>:]]") return true;
      in_class = true;
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      if (i < p.size() && p[i] == ']') ++i;
      continue;
    }
    if (c == '(' && i + 1 < p.size()) {
      // (*VERB), (*pla: ...) and the other starred items.
      if (p[i + 1] == '*') return true;
      if (p[i + 1] == '?') {
        if (i + 2 < p.size() && p[i + 2] == '#') {
          const std::size_t close = p.find(')', i + 3);
          i = close == std::string_view::npos ? p.size() : close + 1;
          continue;
        }
        if (refused_group(p, i + 2)) return true;
      }
    }
    if (c == '{' && repeat_too_large(p, i)) return true;
    ++i;
  }
  return false;
}

// `p` with \s \S \w \W \b \B rewritten into the Unicode forms the header
// describes; everything else is copied as written.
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
        const std::size_t stop = quoted_end(p, i);
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (auto items = in_class ? shorthand_inside(next) : shorthand_outside(next)) {
        out += *items;
        i += 2;
        continue;
      }
      // Any other escape is copied whole.
      const std::size_t len = escape_length(p, i);
      out.append(p.substr(i, len));
      i += len;
      continue;
    }
    if (in_class) {
      const std::size_t posix_end = posix_item_end(p, i);
      if (posix_end != std::string_view::npos) {
        out.append(p.substr(i, posix_end - i));
        i = posix_end;
        continue;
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
    if (c == '(' && p.substr(i, 3) == "(?#") {
      // A comment is copied as it is.
      const std::size_t close = p.find(')', i + 3);
      const std::size_t stop = close == std::string_view::npos ? p.size() : close + 1;
      out.append(p.substr(i, stop - i));
      i = stop;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::string escape_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain =
        byte >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (plain) {
      out += c;
    } else if (c == '\0') {
      out += "\\x{0}";
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

namespace detail {

struct CompiledRegex {
  pcre2_code* code = nullptr;
  // Group numbers by name (several when (?J) allows a name twice).
  std::map<std::string, std::vector<int>, std::less<>> names;

  CompiledRegex() = default;
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;
  ~CompiledRegex() { pcre2_code_free(code); }
};

}  // namespace detail

namespace {

using detail::CompiledRegex;

// Compiled expressions by flags and pattern. Rules are compiled for every
// dictation, so compiled expressions are kept; the cache is emptied when it
// grows past its bound. Patterns that do not compile are kept too.
class CompiledCache {
 public:
  std::shared_ptr<const CompiledRegex> get(const std::string& key, bool& found) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(key);
    found = it != entries_.end();
    return found ? it->second : nullptr;
  }
  void put(std::string key, std::shared_ptr<const CompiledRegex> re) {
    std::lock_guard<std::mutex> guard(lock_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace(std::move(key), std::move(re));
  }

 private:
  static constexpr std::size_t kMaxEntries = 512;
  std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<const CompiledRegex>> entries_;
};

// The JIT stack of the calling thread (a stack cannot be shared between
// threads that match at the same time). When it cannot be made the JIT uses
// a small stack of its own.
pcre2_jit_stack_8* jit_stack_for_thread(void*) {
  struct Holder {
    pcre2_jit_stack* stack = pcre2_jit_stack_create(kJitStackMin, kJitStackMax, nullptr);
    ~Holder() { pcre2_jit_stack_free(stack); }
  };
  thread_local Holder holder;
  return holder.stack;
}

// The settings every compile and every match use: line feed as the only
// line break, and the matching limits. Set up once and only read afterwards.
struct Contexts {
  pcre2_compile_context* compile = pcre2_compile_context_create(nullptr);
  pcre2_match_context* match = pcre2_match_context_create(nullptr);

  Contexts() {
    if (compile == nullptr || match == nullptr) std::abort();
    pcre2_set_newline(compile, PCRE2_NEWLINE_LF);
    pcre2_set_bsr(compile, PCRE2_BSR_UNICODE);
    pcre2_set_match_limit(match, kMatchLimit);
    pcre2_set_depth_limit(match, kDepthLimit);
    pcre2_set_heap_limit(match, kHeapLimitKiB);
    pcre2_jit_stack_assign(match, jit_stack_for_thread, nullptr);
  }
};

const Contexts& contexts() {
  static const Contexts instance;
  return instance;
}

std::map<std::string, std::vector<int>, std::less<>> group_names(const pcre2_code* code) {
  std::map<std::string, std::vector<int>, std::less<>> names;
  std::uint32_t count = 0;
  std::uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  for (std::uint32_t i = 0; i < count; ++i) {
    const PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    const int number = (entry[0] << 8) | entry[1];
    names[reinterpret_cast<const char*>(entry + 2)].push_back(number);
  }
  return names;
}

std::shared_ptr<const CompiledRegex> compile_uncached(std::string_view pattern, RegexFlags flags) {
  if (uses_refused_construct(pattern)) return nullptr;
  const std::string translated = translate_pattern(pattern);
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C |
                          PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_CIRCUMFLEX;
  if (flags.case_insensitive) options |= PCRE2_CASELESS;
  if (flags.multi_line) options |= PCRE2_MULTILINE;
  if (flags.dot_matches_new_line) options |= PCRE2_DOTALL;
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto compiled = std::make_shared<CompiledRegex>();
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options, &error,
                                 &offset, contexts().compile);
  if (compiled->code == nullptr) return nullptr;
  // Back-references by number or name, and conditions on a group.
  std::uint32_t backref_max = 0;
  pcre2_pattern_info(compiled->code, PCRE2_INFO_BACKREFMAX, &backref_max);
  if (backref_max != 0) return nullptr;
  // The JIT is optional: without it the interpreter runs under the same limits.
  pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);
  compiled->names = group_names(compiled->code);
  return compiled;
}

CompiledCache& compiled_cache() {
  static CompiledCache cache;
  return cache;
}

// One search state: the match data of an expression and the subject.
class Matcher {
 public:
  Matcher(const pcre2_code* code, std::string_view text)
      : code_(code),
        data_(pcre2_match_data_create_from_pattern(code, nullptr)),
        // PCRE2 refuses a null subject even when it is empty.
        subject_(reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : "")),
        size_(text.size()) {
    if (data_ == nullptr) std::abort();
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;
  ~Matcher() { pcre2_match_data_free(data_); }

  // Searches from `from`; false on no match and on a match that hits a limit.
  bool search(std::size_t from) { return pcre2_match(code_, subject_, size_, from, 0, data_, contexts().match) > 0; }
  std::size_t start() const { return pcre2_get_ovector_pointer(data_)[0]; }
  std::size_t end() const { return pcre2_get_ovector_pointer(data_)[1]; }
  // The range of group `index`, or nothing when it did not take part.
  std::optional<TextRange> group(std::size_t index) const {
    if (index >= pcre2_get_ovector_count(data_)) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
    if (ovector[2 * index] == PCRE2_UNSET) return std::nullopt;
    return TextRange{ovector[2 * index], ovector[2 * index + 1]};
  }

 private:
  const pcre2_code* code_;
  pcre2_match_data* data_;
  PCRE2_SPTR subject_;
  std::size_t size_;
};

}  // namespace

std::optional<Regex> Regex::compile(std::string_view pattern, RegexFlags flags) {
  std::string key;
  if (flags.case_insensitive) key += 'i';
  if (flags.multi_line) key += 'm';
  if (flags.dot_matches_new_line) key += 's';
  key += '/';
  key += pattern;
  bool found = false;
  auto re = compiled_cache().get(key, found);
  if (!found) {
    re = compile_uncached(pattern, flags);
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

std::optional<TextRange> Regex::find_at(std::string_view text, std::size_t from) const {
  if (from > text.size()) return std::nullopt;
  Matcher m(re_->code, text);
  if (!m.search(from)) return std::nullopt;
  return TextRange{m.start(), m.end()};
}

namespace {

// Walks the matches the way find_all describes, calling `visit` with the
// matcher at each; stops after the first when `all` is false, and when
// `visit` returns false.
template <class Visit>
void for_each_match(const pcre2_code* code, std::string_view text, bool all, Visit visit) {
  Matcher m(code, text);
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= text.size()) {
    if (!m.search(pos)) break;
    const std::size_t start = m.start();
    const std::size_t end = m.end();
    if (start == end && last_end == end) {
      if (pos >= text.size()) break;
      pos += decode_utf8_at(text, pos).len;
      continue;
    }
    if (!visit(m) || !all) break;
    last_end = end;
    if (start == end) {
      if (end >= text.size()) break;
      pos = end + decode_utf8_at(text, end).len;
    } else {
      pos = end;
    }
  }
}

bool is_name_byte(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Appends the text of the group `name` (a number or a group name). False,
// with nothing appended, when that would make `out` longer than `max_size`.
bool append_group(std::string& out, std::string_view text, const Matcher& m,
                  const std::map<std::string, std::vector<int>, std::less<>>& names, std::string_view name,
                  std::size_t max_size) {
  bool digits = !name.empty();
  for (char c : name) digits = digits && c >= '0' && c <= '9';
  std::vector<int> indexes;
  if (digits && name.size() < 10) {
    indexes.push_back(std::stoi(std::string(name)));
  } else if (auto it = names.find(name); it != names.end()) {
    indexes = it->second;
  }
  // Of several groups with the name, the first that took part.
  for (int index : indexes) {
    if (auto range = m.group(static_cast<std::size_t>(index))) {
      if (range->end - range->start > max_size - out.size()) return false;
      out.append(text.substr(range->start, range->end - range->start));
      return true;
    }
  }
  return true;
}

// Appends the template with its group references expanded. False as soon as
// `out` would grow longer than `max_size` (which must be at least its size).
bool expand_template(std::string& out, std::string_view tpl, std::string_view text, const Matcher& m,
                     const std::map<std::string, std::vector<int>, std::less<>>& names, std::size_t max_size) {
  std::size_t i = 0;
  auto put = [&](char c) {
    if (out.size() >= max_size) return false;
    out += c;
    return true;
  };
  while (i < tpl.size()) {
    const char c = tpl[i];
    if (c != '$' || i + 1 >= tpl.size()) {
      if (!put(c)) return false;
      ++i;
      continue;
    }
    if (tpl[i + 1] == '$') {
      if (!put('$')) return false;
      i += 2;
      continue;
    }
    if (tpl[i + 1] == '{') {
      const std::size_t close = tpl.find('}', i + 2);
      if (close == std::string_view::npos) {
        if (!put('$')) return false;
        ++i;
        continue;
      }
      if (!append_group(out, text, m, names, tpl.substr(i + 2, close - i - 2), max_size)) return false;
      i = close + 1;
      continue;
    }
    std::size_t j = i + 1;
    while (j < tpl.size() && is_name_byte(tpl[j])) ++j;
    if (j == i + 1) {
      if (!put('$')) return false;
      ++i;
      continue;
    }
    if (!append_group(out, text, m, names, tpl.substr(i + 1, j - i - 1), max_size)) return false;
    i = j;
  }
  return true;
}

}  // namespace

std::vector<TextRange> Regex::find_all(std::string_view text) const {
  std::vector<TextRange> out;
  for_each_match(re_->code, text, true, [&](const Matcher& m) {
    out.push_back({m.start(), m.end()});
    return true;
  });
  return out;
}

std::string Regex::replace(std::string_view text, std::string_view replacement, bool all) const {
  return *replace_within(text, replacement, all, std::string::npos);
}

std::optional<std::string> Regex::replace_within(std::string_view text, std::string_view replacement, bool all,
                                                 std::size_t max_size,
                                                 std::optional<std::chrono::steady_clock::time_point> deadline) const {
  std::string out;
  std::size_t copied = 0;
  bool over = false;
  for_each_match(re_->code, text, all, [&](const Matcher& m) {
    over = deadline && std::chrono::steady_clock::now() >= *deadline;
    if (over) return false;
    const std::size_t between = m.start() - copied;
    over = between > max_size - out.size();
    if (over) return false;
    out.append(text.substr(copied, between));
    over = !expand_template(out, replacement, text, m, re_->names, max_size);
    copied = m.end();
    // What is left after the last match is copied as it is, so the result
    // ends up at least this long.
    over = over || text.size() - copied > max_size - out.size();
    return !over;
  });
  if (over) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace voxmerin::text
