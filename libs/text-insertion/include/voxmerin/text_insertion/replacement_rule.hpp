#pragma once

// The in-memory form of an autoreplacement rule. (Its JSON form belongs to
// the persistent records.)

#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/json/enum_traits.hpp"

namespace voxmerin {

#define VOXMERIN_REPLACEMENT_KIND(X) \
  X(Phrase, "phrase")                \
  X(Punctuation, "punctuation")      \
  X(Line, "line")                    \
  X(Paragraph, "paragraph")          \
  X(Regexp, "regexp")
VOXMERIN_JSON_ENUM(ReplacementKind, VOXMERIN_REPLACEMENT_KIND);

struct ReplacementRule {
  std::string id;
  bool enabled = true;
  ReplacementKind kind = ReplacementKind::Phrase;
  std::string trigger;
  std::string replacement;
  std::string flags;  // regexp rules only: letters from g, i, m, s, u
  bool operator==(const ReplacementRule&) const = default;
};

// The thirteen spoken-punctuation and line-break rules a new data file
// starts with (and an earlier installation without rules converts to).
std::vector<ReplacementRule> default_replacement_rules();

// The replacements a punctuation rule may have: a single space, "!", the
// quotation mark, "(", ")", ",", "-", ".", ":", ";", "?", the em dash,
// "open_quote" and "close_quote".
bool is_supported_punctuation_replacement(std::string_view replacement);

// What is wrong with a regexp rule; the names are the field names reported
// back to the user interface.
#define VOXMERIN_REGEXP_RULE_PROBLEM(X) \
  X(flags, "flags")                     \
  X(pattern, "pattern")                 \
  X(replacement, "replacement")
VOXMERIN_JSON_ENUM(RegexpRuleProblem, VOXMERIN_REGEXP_RULE_PROBLEM);

}  // namespace voxmerin
