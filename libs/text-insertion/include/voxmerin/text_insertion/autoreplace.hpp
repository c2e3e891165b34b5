#pragma once

// The autoreplacement engine: applies the user's replacement rules to the
// text of one dictation. Pure text processing; a rule that cannot be applied
// is passed over.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/text_insertion/protected_literals.hpp"
#include "voxmerin/text_insertion/replacement_rule.hpp"
#include "voxmerin/text_insertion/text_formatter.hpp"

namespace voxmerin {

// Applies the enabled rules of `options.rules` in order (nothing when
// `options.replacementsEnabled` is off); protected literals that appear are
// masked and recorded in `literals`.
//
// The rules cannot make the text grow without bound: a rule (or the closing
// masking) whose result would be longer than autoreplacement_size_limit() of
// the text given here, counted with the markers as they stand and again
// with the literals restored, is not applied, like a rule that fails, and
// leaves no literals behind. Nor can they take long: a regexp rule whose
// searches outlast kRegexpRuleTimeBudget, or the time left of
// kRegexpRulesTimeBudget for all regexp rules of the call, is not applied
// either (each single search is bounded by the engine's match limits).
std::string apply_autoreplacements(std::string text, const TextFormattingOptions& options, bool addTrailingPeriod,
                                   ProtectedLiteralList& literals);

// How long the rules may make a text of `input_size` bytes: four times as
// long, at least 64 KiB and at most 1 MiB, and never shorter than it is.
inline constexpr std::chrono::milliseconds kRegexpRuleTimeBudget{100};
inline constexpr std::chrono::milliseconds kRegexpRulesTimeBudget{250};
inline constexpr std::size_t kAutoreplacementSizeFloor = 64 * 1024;
inline constexpr std::size_t kAutoreplacementSizeCap = 1024 * 1024;
std::size_t autoreplacement_size_limit(std::size_t input_size);

// The first problem of a regexp rule (flags, then pattern, then replacement).
std::optional<RegexpRuleProblem> validate_regexp_replacement(std::string_view pattern, std::string_view flags,
                                                             std::string_view replacement);

// The built-in punctuation rules for the known identifiers, in input order.
std::vector<ReplacementRule> default_punctuation_rule_by_id(const std::vector<std::string>& ids, bool enabled);

// The trigger's alternatives with separators collapsed to single spaces,
// empty and repeated (ignoring case) ones dropped, joined with "|".
std::string normalize_trigger_alternatives(std::string_view trigger);

}  // namespace voxmerin
