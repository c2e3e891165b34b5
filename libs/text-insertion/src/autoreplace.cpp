/*
 * Runs the enabled rules one after another over the text, so a rule works on what the rules before
 * it left. For the spoken kinds the trigger becomes one case-insensitive alternation, its matches
 * are filtered at word edges, and the kind then builds the new text; a regexp rule hands its own
 * pattern to the engine. The list of literals is the shared state: phrase rules and the masking
 * steps append to it while markers go into the text. A result is taken over only after it passes
 * the size limits, and a rejected one must have its literals rolled back before the next rule
 * runs.
 */
#include "voxmerin/text_insertion/autoreplace.hpp"

#include <algorithm>
#include <array>

#include "protected_literals_internal.hpp"
#include "voxmerin/text_insertion/regex.hpp"
#include "unicode_text.hpp"
#include "voxmerin/text_insertion/support_routines.hpp"

namespace voxmerin {

namespace {

using text::Regex;

// ---- triggers -------------------------------------------------------------

std::optional<Regex> build_trigger_pattern(std::string_view trigger) {
  // An empty trigger has to stop here: joined into a group it would give a pattern that matches
  // the empty string at every position. The spoken kinds treat a missing pattern as "leave the
  // text as it is".
  const std::string normalized = normalize_trigger_alternatives(trigger);
  if (normalized.empty()) return std::nullopt;
  std::vector<TriggerPhraseEntry> entries;
  for (std::string_view piece : text::split_at_bars(normalized))
    entries.push_back({std::string(piece), entries.size()});
  // Matching is leftmost-first, so of two alternatives that start at the same place the one
  // written first wins. With "точка|точка с запятой" unsorted, "точка с запятой" would match just
  // "точка" and leave "с запятой" behind; longer phrases therefore go first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return trigger_phrase_order(a, b) < 0; });
  std::string joined;
  for (const std::string& source : trigger_phrase_patterns(std::move(entries))) {
    if (!joined.empty()) joined += '|';
    joined += source;
  }
  return Regex::compile("(?:" + joined + ")", {.case_insensitive = true});
}

// Position 0 counts as a word edge, and the test for it also keeps the decoder from being called
// with nothing before it.
bool alphanumeric_before(std::string_view s, std::size_t pos) {
  return pos > 0 && text::is_alphanumeric(decode_utf8_before(s, pos).cp);
}
bool alphanumeric_at(std::string_view s, std::size_t pos) {
  return pos < s.size() && text::is_alphanumeric(decode_utf8_at(s, pos).cp);
}

// The word edges are tested here rather than in the pattern, as the engine compiles no
// look-around. For the trigger "точка", the match inside "точками" is dropped because "м" follows
// it.
std::vector<TextRange> find_trigger_matches(std::string_view s, const Regex& re) {
  std::vector<TextRange> accepted;
  for (TextRange m : re.find_all(s)) {
    if (!alphanumeric_before(s, m.start) && !alphanumeric_at(s, m.end)) accepted.push_back(m);
  }
  return accepted;
}

// ---- kind phrase ----------------------------------------------------------

std::optional<TextRange> first_alphabetic(std::string_view s) {
  // The range covers the whole encoded character, so callers can cut out or replace a letter of
  // several bytes without splitting it.
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar d = decode_utf8_at(s, i);
    if (text::is_alphabetic(d.cp)) return TextRange{i, i + d.len};
    i += d.len;
  }
  return std::nullopt;
}

std::string with_replaced(std::string_view s, TextRange r, std::string_view insert) {
  std::string out(s.substr(0, r.start));
  out += insert;
  out += s.substr(r.end);
  return out;
}

// The result of a rule, or nothing when it would be longer than the limit.
using RuleOutput = std::optional<std::string>;

// Replaces each range of `ranges` (in text order, not overlapping) by its
// insert; nothing when the result would be longer than `limit`.
RuleOutput replace_ranges(std::string_view s, const std::vector<TextRange>& ranges,
                          const std::vector<std::string>& inserts, std::size_t limit) {
  // The order of the ranges matters: a range starting before `copied` would make the unsigned
  // subtraction wrap. The limit is tested after each insert to stop growth early, and once more
  // because the tail has still to be added.
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    out.append(s.substr(copied, ranges[i].start - copied));
    out += inserts[i];
    copied = ranges[i].end;
    if (out.size() > limit) return std::nullopt;
  }
  out.append(s.substr(copied));
  if (out.size() > limit) return std::nullopt;
  return out;
}

// Returns the text unchanged when the trigger gives no pattern or no match, and nothing when the
// limit is passed. In the second case markers made so far stay in `literals`, and the caller has
// to remove them.
RuleOutput apply_phrase_rule(const std::string& s, const ReplacementRule& rule, ProtectedLiteralList& literals,
                             std::size_t limit) {
  auto re = build_trigger_pattern(rule.trigger);
  if (!re) return s;
  const auto matches = find_trigger_matches(s, *re);
  if (matches.empty()) return s;

  const std::string& r = rule.replacement;
  const auto letter = first_alphabetic(r);
  // Only the first letter of the replacement is ever adapted. If that letter lies within a
  // protected literal of the replacement, such as a path or a handle, changing its case would
  // alter the literal, so the replacement goes in as written.
  bool keep_verbatim = false;
  bool capitalised = false;
  if (letter) {
    const auto ranges = find_protected_literal_ranges(r);
    keep_verbatim = std::any_of(ranges.begin(), ranges.end(),
                                [&](const TextRange& x) { return x.start <= letter->start && letter->end <= x.end; }) ||
                    is_protected_literal(r);
    capitalised = text::is_uppercase(decode_utf8_at(r, letter->start).cp);
  }
  const std::string_view letter_text =
      letter ? std::string_view(r).substr(letter->start, letter->end - letter->start) : std::string_view();

  // The inserts are made from the last match to the first, so the markers of
  // capitals are numbered that way; the text is then built in one pass.
  std::vector<std::string> inserts(matches.size());
  // Holds the length the text would have with the inserts made so far in place. For 100 bytes, a
  // match of 10 and an insert of 30 make it 120. The matches do not overlap, so the subtraction
  // cannot go below zero.
  std::size_t size = s.size();
  for (std::size_t k = matches.size(); k-- > 0;) {
    const TextRange& m = matches[k];
    std::string insert;
    if (!letter || keep_verbatim) {
      insert = r;
    } else if (capitalised) {
      // A capital in the replacement is deliberate and must survive the later formatting, so the
      // letter itself is hidden behind a marker. "Москва" becomes a marker for "М" followed by
      // "осква"; with an empty list and two matches, the later match gets number 0 and the earlier
      // one number 1.
      insert = with_replaced(r, *letter, make_protected_literal_marker(literals, std::string(letter_text)));
    } else {
      // A small first letter follows the case of what was spoken: with the trigger "мск" and the
      // replacement "москва", "Мск" gives "Москва" and "мск" gives "москва". A match without any
      // letter counts as lower case.
      const std::string_view matched = std::string_view(s).substr(m.start, m.end - m.start);
      const auto spoken = first_alphabetic(matched);
      const bool upper = spoken && text::is_uppercase(decode_utf8_at(matched, spoken->start).cp);
      insert = with_replaced(r, *letter, upper ? text::to_upper(letter_text) : text::to_lower(letter_text));
    }
    size = size - (m.end - m.start) + insert.size();
    if (size > limit) return std::nullopt;
    inserts[k] = std::move(insert);
  }
  return replace_ranges(s, matches, inserts, limit);
}

// ---- kind punctuation -----------------------------------------------------

constexpr std::array<std::string_view, 14> kPunctuationValues = {
    " ", "!", "\"", "(", ")", ",", "-", ".", ":", ";", "?", "\u2014", "open_quote", "close_quote"};

}  // namespace

bool is_supported_punctuation_replacement(std::string_view replacement) {
  return std::find(kPunctuationValues.begin(), kPunctuationValues.end(), replacement) != kPunctuationValues.end();
}

namespace {

// A missing character belongs to no set, so callers that want the edge of the text treated like a
// member must test for it themselves.
bool one_of(std::optional<char32_t> c, std::u32string_view set) {
  return c && set.find(*c) != std::u32string_view::npos;
}

// The last character after dropping trailing horizontal white space.
std::optional<char32_t> last_visible_char(std::string_view s) {
  // Line breaks are not skipped: punctuation_insert needs to see them to leave out the space at
  // the start of a line.
  std::size_t end = s.size();
  while (end > 0) {
    const DecodedChar d = decode_utf8_before(s, end);
    if (!text::is_horizontal_space(d.cp)) return d.cp;
    end -= d.len;
  }
  return std::nullopt;
}

std::optional<char32_t> next_visible_char(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    const DecodedChar d = decode_utf8_at(s, pos);
    if (!text::is_horizontal_space(d.cp)) return d.cp;
    pos += d.len;
  }
  return std::nullopt;
}

// Counts the straight mark and both angle quotes alike, since only whether the total is odd or
// even matters to the caller.
std::size_t count_quotes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar d = decode_utf8_at(s, i);
    if (d.cp == U'"' || d.cp == U'«' || d.cp == U'»') ++n;
    i += d.len;
  }
  return n;
}

// `out` is the text already written and `next` comes from the source after the trigger. The range
// being replaced has swallowed the separators on both sides, so this function alone decides which
// spaces come back: none at an edge of the text, at a line break, after an opening mark or before
// a closing one.
std::string punctuation_insert(std::string_view value, const std::string& out, std::optional<char32_t> next,
                               std::size_t quotes_so_far) {
  const auto prev = last_visible_char(out);
  const std::string before = (!prev || one_of(prev, U"\n\r\"'([{«“„")) ? "" : " ";
  const std::string after = (!next || one_of(next, U"\n\r!\"'),.:;?]}»“”")) ? "" : " ";
  const auto v = std::string(value);
  if (value == " ") return " ";
  if (value == "!" || value == ";" || value == "?") return v + after;
  if (value == "," || value == "." || value == ":") {
    // Between two digits the mark gets no space, so "3 запятая 14" becomes "3,14", while "да
    // запятая нет" becomes "да, нет".
    if (prev && next && text::is_numeric(*prev) && text::is_numeric(*next)) return v;
    return v + after;
  }
  // The hyphen joins both neighbours: the spaces around the trigger are gone with the widened
  // range and none is put back.
  if (value == "-") return "-";
  if (value == "(") return before + "(";
  if (value == ")") return ")" + after;
  if (value == "\u2014") return before + "\u2014" + after;
  if (value == "open_quote") return before + "«";
  if (value == "close_quote") return "»" + after;
  // The quotation mark: closes after an odd number of quotes so far, else opens.
  return quotes_so_far % 2 == 1 ? "»" + after : before + "«";
}

// Takes no size limit, unlike the phrase and regexp kinds; the caller measures the finished
// result. An unsupported replacement leaves the text unchanged.
std::string apply_punctuation_rule(const std::string& s, const ReplacementRule& rule) {
  if (!is_supported_punctuation_replacement(rule.replacement)) return s;
  auto re = build_trigger_pattern(rule.trigger);
  if (!re) return s;
  const auto matches = find_trigger_matches(s, *re);
  if (matches.empty()) return s;
  std::string out;
  std::size_t done = 0;
  std::size_t quotes = 0;  // in `out`
  for (const TextRange& r : widen_trigger_match(s, matches)) {
    // Two triggers with only separators between them widen into each other. In "точка точка" the
    // matches 0-10 and 11-21 become 0-11 and 10-21; the second starts before `done`, so it is
    // skipped and its word stays in the text. Without this test the subtraction below would wrap.
    if (r.start < done) continue;
    const std::string_view copied = std::string_view(s).substr(done, r.start - done);
    out.append(copied);
    quotes += count_quotes(copied);
    const std::string insert = punctuation_insert(rule.replacement, out, next_visible_char(s, r.end), quotes);
    out += insert;
    // The insert is counted as well, so that the next quotation mark of the same rule sees it: the
    // first one, with 0 quotes before it, opens, and the second, with 1, closes.
    quotes += count_quotes(insert);
    done = r.end;
  }
  out.append(s, done, std::string::npos);
  return out;
}

// ---- kinds line and paragraph ---------------------------------------------

std::string paragraph_prefix(std::string_view f, bool add_period) {
  constexpr std::u32string_view kSoft = U",-:;—";
  std::string_view g = f;
  while (!g.empty() && one_of(text::last_char(g), kSoft)) g.remove_suffix(decode_utf8_before(g, g.size()).len);
  // Soft marks after a sentence end are dropped: "!," gives "!". If no sentence end is left, the
  // loop below keeps the whole of `f` as soon as it holds one other character, so ")," stays as it
  // is. Soft marks alone, such as ",", give way to a period, or to nothing when periods are off.
  if (one_of(text::last_char(g), U".!?…")) return std::string(g);
  for (std::size_t i = 0; i < f.size();) {
    const DecodedChar d = decode_utf8_at(f, i);
    if (kSoft.find(d.cp) == std::u32string_view::npos) return std::string(f);
    i += d.len;
  }
  return add_period ? "." : "";
}

// The break comes from the rule's kind; the replacement text of the rule is not read. Since the
// widened range also removes the punctuation before the trigger, that part is worked out again as
// a prefix. "привет, новая строка мир" gives "привет,\nмир", while a paragraph trigger there, with
// periods on, gives "привет.\n\nмир".
std::string apply_break_rule(const std::string& s, const ReplacementRule& rule, bool add_period) {
  const bool paragraph = rule.kind == ReplacementKind::Paragraph;
  auto re = build_trigger_pattern(rule.trigger);
  if (!re) return s;
  const auto matches = find_trigger_matches(s, *re);
  if (matches.empty()) return s;
  const auto widened = widen_trigger_match(s, matches);

  // Overlapping widened ranges (the trigger said twice with only separators
  // between): the leftmost wins and the later one is left as it stands.
  std::vector<TextRange> kept;
  std::vector<std::string> inserts;
  for (std::size_t i = 0; i < widened.size(); ++i) {
    // `widened` and `matches` are read with the same index, which relies on one widened range per
    // match in the same order. The piece from `w.start` to `m.start` is what stood before the
    // trigger.
    const TextRange w = widened[i];
    if (!kept.empty() && w.start < kept.back().end) continue;
    const TextRange m = matches[i];
    const std::string_view f = trim_unicode_white_space(std::string_view(s).substr(w.start, m.start - w.start));
    std::string prefix;
    if (!f.empty() && text::all_chars(f, text::is_punctuation)) {
      // A line break keeps the punctuation as spoken; only a paragraph goes through the clean-up.
      // Without punctuation a period closes the preceding text, except at offset 0, where there is
      // nothing to close.
      prefix = paragraph ? paragraph_prefix(f, add_period) : std::string(f);
    } else if (add_period && w.start > 0) {
      prefix = ".";
    }
    kept.push_back(w);
    inserts.push_back(prefix + (paragraph ? "\n\n" : "\n"));
  }
  // No string can be longer than `npos`, so the result always holds a value here; the caller
  // applies the real limits.
  return *replace_ranges(s, kept, inserts, std::string::npos);
}

// ---- kind regexp ----------------------------------------------------------

bool flags_valid(std::string_view flags) {
  // No flags at all is valid; a letter given twice is not.
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (std::string_view("gimsu").find(flags[i]) == std::string_view::npos) return false;
    if (flags.find(flags[i], i + 1) != std::string_view::npos) return false;
  }
  return true;
}

std::optional<Regex> compile_regexp_rule(std::string_view pattern, std::string_view flags) {
  // Only these three flags reach the engine. "g" is read later, when replacing, and "u" is
  // accepted without any effect.
  return Regex::compile(pattern, {.case_insensitive = flags.find('i') != std::string_view::npos,
                                  .multi_line = flags.find('m') != std::string_view::npos,
                                  .dot_matches_new_line = flags.find('s') != std::string_view::npos});
}

// Rejects the forms "$&", "$'", "$`" and "$<name>", which the engine's replacement syntax does not
// offer. A doubled "$" is skipped as a pair, so "$$&" passes; "$<>" and a single "$" at the end
// pass too.
bool replacement_template_valid(std::string_view r) {
  for (std::size_t i = 0; i + 1 < r.size(); ++i) {
    if (r[i] != '$') continue;
    const char next = r[i + 1];
    if (next == '$') {
      ++i;
      continue;
    }
    if (next == '&' || next == '\'' || next == '`') return false;
    if (next == '<') {
      const std::size_t close = r.find('>', i + 2);
      if (close != std::string_view::npos && close > i + 2) return false;
    }
  }
  return true;
}

RuleOutput apply_regexp_rule(const std::string& s, const ReplacementRule& rule, std::size_t limit,
                             std::chrono::steady_clock::time_point deadline) {
  // A rule with an error returns the text as it came, which the caller takes as "not applied". The
  // trigger is used as the pattern directly, without the normalisation of spoken triggers.
  if (rule.trigger.empty() || !flags_valid(rule.flags) || !replacement_template_valid(rule.replacement)) return s;
  auto re = compile_regexp_rule(rule.trigger, rule.flags);
  if (!re) return s;
  std::string tpl;
  // A typed backslash and "n" become a line feed before the groups are expanded, so the same two
  // characters inside captured text are left alone.
  for (std::size_t i = 0; i < rule.replacement.size(); ++i) {
    if (rule.replacement[i] == '\\' && i + 1 < rule.replacement.size() && rule.replacement[i + 1] == 'n') {
      tpl += '\n';
      ++i;
    } else {
      tpl += rule.replacement[i];
    }
  }
  return re->replace_within(s, tpl, rule.flags.find('g') != std::string::npos, limit, deadline);
}

struct DefaultRule {
  std::string_view id;
  ReplacementKind kind;
  std::string_view trigger;
  std::string_view replacement;
};

// Looked up by identifier only, so the order of the rows has no effect. Alternative wordings have
// rows of their own here, whereas default_replacement_rules joins them in one trigger.
constexpr std::array<DefaultRule, 23> kDefaultRules = {{
    {"default-period", ReplacementKind::Punctuation, "точка", "."},
    {"default-comma", ReplacementKind::Punctuation, "запятая", ","},
    {"default-colon", ReplacementKind::Punctuation, "двоеточие", ":"},
    {"default-semicolon", ReplacementKind::Punctuation, "точка с запятой", ";"},
    {"default-question-mark", ReplacementKind::Punctuation, "знак вопроса", "?"},
    {"default-question-mark-alt", ReplacementKind::Punctuation, "вопросительный знак", "?"},
    {"default-exclamation-mark", ReplacementKind::Punctuation, "знак восклицания", "!"},
    {"default-exclamation-mark-alt", ReplacementKind::Punctuation, "восклицательный знак", "!"},
    {"default-dash", ReplacementKind::Punctuation, "тире", "\u2014"},
    {"default-minus", ReplacementKind::Punctuation, "минус", "-"},
    {"default-minus-alt", ReplacementKind::Punctuation, "знак минус", "-"},
    {"default-open-paren", ReplacementKind::Punctuation, "открывающая скобка", "("},
    {"default-open-paren-alt", ReplacementKind::Punctuation, "открывающаяся скобка", "("},
    {"default-close-paren", ReplacementKind::Punctuation, "закрывающая скобка", ")"},
    {"default-close-paren-alt", ReplacementKind::Punctuation, "закрывающаяся скобка", ")"},
    {"default-open-quote", ReplacementKind::Punctuation, "открывающая кавычка", "open_quote"},
    {"default-open-quote-alt", ReplacementKind::Punctuation, "открывающаяся кавычка", "open_quote"},
    {"default-close-quote", ReplacementKind::Punctuation, "закрывающая кавычка", "close_quote"},
    {"default-close-quote-alt", ReplacementKind::Punctuation, "закрывающаяся кавычка", "close_quote"},
    {"default-space", ReplacementKind::Punctuation, "пробел", " "},
    {"default-newline", ReplacementKind::Line, "новая строка", "\n"},
    {"default-paragraph", ReplacementKind::Paragraph, "новый абзац", "\n\n"},
    {"default-paragraph-alt", ReplacementKind::Paragraph, "новый параграф", "\n\n"},
}};

}  // namespace

std::string normalize_trigger_alternatives(std::string_view trigger) {
  std::vector<std::string> kept;
  std::vector<std::string> kept_lower;
  for (std::string_view piece : text::split_at_bars(trigger)) {
    // Comparison uses the lower-case copy but the first spelling is kept: "Точка|точка|" gives
    // "Точка".
    std::string alt = text::collapse_separator_runs(piece);
    if (alt.empty()) continue;
    std::string lower = text::to_lower(alt);
    if (std::find(kept_lower.begin(), kept_lower.end(), lower) != kept_lower.end()) continue;
    kept.push_back(std::move(alt));
    kept_lower.push_back(std::move(lower));
  }
  std::string out;
  for (const auto& k : kept) {
    if (!out.empty()) out += '|';
    out += k;
  }
  return out;
}

std::optional<RegexpRuleProblem> validate_regexp_replacement(std::string_view pattern, std::string_view flags,
                                                             std::string_view replacement) {
  // An empty pattern is no problem to report, because apply_regexp_rule passes over such a rule.
  if (pattern.empty()) return std::nullopt;
  if (!flags_valid(flags)) return RegexpRuleProblem::flags;
  if (!compile_regexp_rule(pattern, flags)) return RegexpRuleProblem::pattern;
  if (!replacement_template_valid(replacement)) return RegexpRuleProblem::replacement;
  return std::nullopt;
}

std::string apply_autoreplacements(std::string text, const TextFormattingOptions& options, bool addTrailingPeriod,
                                   ProtectedLiteralList& literals) {
  if (!options.replacementsEnabled) return text;
  // Bounds on what the rules may make of the text, both as it stands (with
  // markers) and as it reads once the literals are restored: a rule whose
  // result would pass them is not applied, like a rule that fails.
  text::RestoredLengths restored(literals);
  // Both limits are taken once from the incoming text, not anew for each rule; otherwise every
  // rule could multiply the length again.
  const std::size_t masked_limit = autoreplacement_size_limit(text.size());
  const std::size_t restored_limit = autoreplacement_size_limit(restored.of(text));
  auto within_limits = [&](const std::string& candidate) {
    return candidate.size() <= masked_limit && restored.of(candidate) <= restored_limit;
  };
  // The list and the lengths kept for it must shrink together: marker numbers come from the list's
  // length, so a dropped number is given out again for another literal.
  auto roll_back = [&](std::size_t size) {
    literals.resize(size);
    restored.truncate(size);
  };
  // Nor can they take long: the searches of the regexp rules share one time
  // budget, and each rule may use only part of it.
  const auto clock = [] { return std::chrono::steady_clock::now(); };
  const auto regexp_budget_end = clock() + kRegexpRulesTimeBudget;

  bool phrase_changed = false;
  for (const ReplacementRule& rule : options.rules) {
    if (!rule.enabled) continue;
    const std::size_t literals_before = literals.size();
    RuleOutput next;
    switch (rule.kind) {
      case ReplacementKind::Phrase: next = apply_phrase_rule(text, rule, literals, masked_limit); break;
      case ReplacementKind::Punctuation: next = apply_punctuation_rule(text, rule); break;
      case ReplacementKind::Line:
      case ReplacementKind::Paragraph: next = apply_break_rule(text, rule, addTrailingPeriod); break;
      case ReplacementKind::Regexp: {
        // A rule gets 100 ms or what is left, whichever is less: 200 ms after the start that is 50
        // ms. The end is a fixed point in time, so time spent in other kinds of rules counts too.
        const auto deadline = std::min(clock() + kRegexpRuleTimeBudget, regexp_budget_end);
        next = apply_regexp_rule(text, rule, masked_limit, deadline);
        break;
      }
    }
    // Rolling back is needed even without a result, since a phrase rule may have added markers
    // before it gave up.
    if (!next || *next == text) {
      roll_back(literals_before);
      continue;
    }
    // Masking comes before the size check because markers change the length. Rules after this one
    // then see markers in place of the literals that the regexp rule produced.
    if (rule.kind == ReplacementKind::Regexp) next = mask_protected_literals(*next, literals);
    if (!within_limits(*next)) {
      roll_back(literals_before);
      continue;
    }
    if (rule.kind == ReplacementKind::Phrase) phrase_changed = true;
    text = std::move(*next);
  }
  // A phrase replacement can complete a literal together with the text around it, so masking runs
  // once more after all rules. If the masked text is too long, the text stays as the rules left
  // it, and the markers already in it keep their entries.
  if (phrase_changed) {
    const std::size_t literals_before = literals.size();
    std::string masked = mask_protected_literals(text, literals);
    if (within_limits(masked)) {
      text = std::move(masked);
    } else {
      roll_back(literals_before);
    }
  }
  return text;
}

std::size_t autoreplacement_size_limit(std::size_t input_size) {
  // Comparing before multiplying avoids overflow for huge sizes. 1,000 bytes may grow to 65,536
  // and 100,000 to 400,000; a text of 2 MiB may not grow at all.
  const std::size_t grown = input_size > kAutoreplacementSizeCap / 4 ? kAutoreplacementSizeCap : input_size * 4;
  return std::max(input_size, std::min(kAutoreplacementSizeCap, std::max(kAutoreplacementSizeFloor, grown)));
}

std::vector<ReplacementRule> default_punctuation_rule_by_id(const std::vector<std::string>& ids, bool enabled) {
  std::vector<ReplacementRule> out;
  for (const std::string& id : ids) {
    auto it =
        std::find_if(kDefaultRules.begin(), kDefaultRules.end(), [&](const DefaultRule& d) { return d.id == id; });
    // Unknown identifiers are passed over, and one given twice yields two rules.
    if (it == kDefaultRules.end()) continue;
    out.push_back({id, enabled, it->kind, std::string(it->trigger), std::string(it->replacement), "giu"});
  }
  return out;
}

std::vector<ReplacementRule> default_replacement_rules() {
  const auto rule = [](const char* id, ReplacementKind kind, const char* trigger, const char* replacement) {
    return ReplacementRule{id, true, kind, trigger, replacement, "giu"};
  };
  constexpr auto P = ReplacementKind::Punctuation;
  // Wordings that contain each other share one rule: a separate rule for "минус" running first
  // would turn "знак минус" into "знак-". This list has no rule for the full stop or the space,
  // which the table above does offer.
  return {
      rule("default-question-mark", P, "знак вопроса|вопросительный знак", "?"),
      rule("default-exclamation-mark", P, "знак восклицания|восклицательный знак", "!"),
      rule("default-semicolon", P, "точка с запятой", ";"),
      rule("default-comma", P, "запятая", ","),
      rule("default-colon", P, "двоеточие", ":"),
      rule("default-dash", P, "тире", "\u2014"),
      rule("default-minus", P, "минус|знак минус", "-"),
      rule("default-open-paren", P, "открывающая скобка|открывающаяся скобка", "("),
      rule("default-close-paren", P, "закрывающая скобка|закрывающаяся скобка", ")"),
      rule("default-open-quote", P, "открывающая кавычка|открывающаяся кавычка", "open_quote"),
      rule("default-close-quote", P, "закрывающая кавычка|закрывающаяся кавычка", "close_quote"),
      rule("default-newline", ReplacementKind::Line, "новая строка", "\n"),
      rule("default-paragraph", ReplacementKind::Paragraph, "новый абзац|новый параграф", "\n\n"),
  };
}

}  // namespace voxmerin
