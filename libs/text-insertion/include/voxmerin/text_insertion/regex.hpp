#pragma once

// Regular expressions on UTF-8 text, backed by RE2: linear-time matching,
// leftmost-first, no look-around and no back-references (such patterns do
// not compile). Before compiling, the shorthand classes \s \S \d \D \w \W
// are rewritten into their Unicode forms (White_Space, decimal digits, and
// the Unicode word characters), and a named group "(?<name>" is accepted as
// "(?P<name>".

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/text_insertion/text_range.hpp"

namespace re2 {
class RE2;
}

namespace voxmerin::text {

using ByteRange = TextRange;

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
  std::optional<ByteRange> find_at(std::string_view text, std::size_t from) const;
  // All non-overlapping matches in text order. An empty match directly at the
  // end of the previous match is not reported.
  std::vector<ByteRange> find_all(std::string_view text) const;
  bool is_match(std::string_view text) const { return find_at(text, 0).has_value(); }

  // Replaces the first match (or every match when `all`) by `replacement`
  // with "$1", "$name", "${name}" and "$$" expanded; a group that does not
  // exist or did not take part expands to nothing.
  std::string replace(std::string_view text, std::string_view replacement, bool all) const;

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

// `pattern` rewritten for RE2 as described above (exposed for tests).
std::string translate_pattern(std::string_view pattern);

// A pattern that matches `text` literally.
std::string escape_literal(std::string_view text);

}  // namespace voxmerin::text
