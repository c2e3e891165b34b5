#pragma once

// Regular expressions on UTF-8 text, backed by PCRE2 in UTF mode with
// Unicode properties. Matching is leftmost-first; case-insensitive matching
// folds Unicode case; the inline flags (?i) (?m) (?s) (?U) work.
//
// Every class is Unicode-aware: \d is any decimal digit (Nd), \s is
// White_Space, \w is Alphabetic, marks, decimal digits, connector
// punctuation and Join_Control, and \b \B test word boundaries with that
// same \w. A named group is written "(?<name>" or "(?P<name>". Without (?m),
// "$" matches only at the very end of the text.
//
// A pattern does not compile when it uses look-around ((?= (?! (?<= (?<!
// (?* and the (*...) forms), a back-reference (\1, \g, \k, (?P=name)) or a
// conditional group, \K, \C, recursion or subroutine calls, callouts,
// backtracking control verbs or other (*...) items, extended mode (?x), a
// counted repetition above 1000, or, inside a character class, another
// class or a set operation ("&&", "--", "~~"), which this engine would
// otherwise read as literal characters.
//
// Matching is bounded: a search that exceeds the match, depth or memory
// limit (or the JIT stack) ends as if there were no match at that point, so
// find_at returns nothing, find_all returns the matches found before it and
// replace changes only the matches found before it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/text_insertion/text_range.hpp"

namespace voxmerin::text {

namespace detail {
struct CompiledRegex;
}

struct RegexFlags {
  bool case_insensitive = false;
  bool multi_line = false;
  bool dot_matches_new_line = false;
};

class Regex {
 public:
  // Compiles `pattern`; nothing when it does not compile.
  static std::optional<Regex> compile(std::string_view pattern, RegexFlags flags = {});
  // Compiles one of the program's own patterns; a failure stops the program
  // with `what` ("valid ... regex").
  static Regex compile_or_die(std::string_view pattern, const char* what);

  // The leftmost-first match that starts at or after `from`; the text before
  // `from` still counts for anchors.
  std::optional<TextRange> find_at(std::string_view text, std::size_t from) const;
  // All non-overlapping matches in text order. An empty match directly at the
  // end of the previous match is not reported.
  std::vector<TextRange> find_all(std::string_view text) const;
  bool is_match(std::string_view text) const { return find_at(text, 0).has_value(); }

  // Replaces the first match (or every match when `all`) by `replacement`
  // with "$1", "$name", "${name}" and "$$" expanded; a group that does not
  // exist or did not take part expands to nothing.
  std::string replace(std::string_view text, std::string_view replacement, bool all) const;
  // The same, or nothing as soon as the result would be longer than
  // `max_size` bytes, or when `deadline` passes before the matches are all
  // found (it is looked at between two searches, each bounded as above).
  std::optional<std::string> replace_within(
      std::string_view text, std::string_view replacement, bool all, std::size_t max_size,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

 private:
  explicit Regex(std::shared_ptr<const detail::CompiledRegex> re) : re_(std::move(re)) {}
  std::shared_ptr<const detail::CompiledRegex> re_;
};

// A pattern that matches `text` literally.
std::string escape_literal(std::string_view text);

}  // namespace voxmerin::text
