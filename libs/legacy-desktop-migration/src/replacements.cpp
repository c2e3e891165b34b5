// The earlier installation's replacement rules ("replacements" and
// "expertReplacements"): each element is tried in the kind form, the expert
// form and the from/to form, in this order.

#include <array>
#include <utility>

#include "members.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/legacy_desktop_migration/conversion.hpp"
#include "voxmerin/text_insertion/autoreplace.hpp"

namespace voxmerin {

namespace {

using namespace legacy_members;

// Converts the elements of an old rule array into MigratedReplacements, which holds rules and
// voice commands side by side. Both public list converters share convert_legacy_replacement_items
// and differ only when the value is no array: one gives the default punctuation rules, the other
// nothing. Each object goes to convert_element, which appends its result to the shared output or
// returns false, and the caller then counts it as dropped. One element may add no rule, one rule,
// several current defaults or a command. Results keep the order of the elements.
constexpr auto kDropped = LegacyMigrationIssue::replacement_dropped;
// Flags of the rules that do not come from a regular expression; the regex forms store old_flags
// instead, even when that is empty.
constexpr std::string_view kGiu = "giu";

// A missing or non-string member goes in as the empty text, so the rule is still built instead of
// being dropped.
std::string normalized(const json::Object& object, std::string_view key) {
  return normalize_trigger_alternatives(as_written(object, key));
}

// "flags" as stored when it holds a non-white-space character, else empty.
std::string old_flags(const json::Object& object) {
  // The white-space test only decides between keeping and clearing: " gi " is kept with its
  // spaces, while "  " becomes empty.
  const std::string* s = string_member(object, "flags");
  return s && !trim_unicode_white_space(*s).empty() ? *s : std::string();
}

// Builds current default rules by id. They carry no order, and of the old rule only the enabled
// state is passed on.
std::vector<MigratedReplacementRule> default_rules_for_ids(std::vector<std::string> ids, bool enabled) {
  std::vector<MigratedReplacementRule> out;
  for (ReplacementRule& rule : default_punctuation_rule_by_id(ids, enabled)) {
    out.push_back({std::nullopt, std::move(rule)});
  }
  return out;
}

// Maps one old default id to the one or two current ids that take its place.
struct OldDefaultId {
  std::string_view id;
  std::array<std::string_view, 2> current;  // the second may be empty
};

// The mapping of the three quote ids is repeated in the kind form of convert_element, so a change
// to those rows has to be made there too.
constexpr std::array<OldDefaultId, 16> kOldDefaultIds = {{
    {"default-period", {"default-period", ""}},
    {"default-comma", {"default-comma", ""}},
    {"default-question-mark", {"default-question-mark", "default-question-mark-alt"}},
    {"default-exclamation-mark", {"default-exclamation-mark", "default-exclamation-mark-alt"}},
    {"default-semicolon", {"default-semicolon", ""}},
    {"default-colon", {"default-colon", ""}},
    {"default-dash", {"default-dash", ""}},
    {"default-minus", {"default-minus", "default-minus-alt"}},
    {"default-open-paren", {"default-open-paren", "default-open-paren-alt"}},
    {"default-close-paren", {"default-close-paren", "default-close-paren-alt"}},
    {"default-quote", {"default-open-quote", "default-open-quote-alt"}},
    {"default-quote-alt", {"default-open-quote", "default-open-quote-alt"}},
    {"default-quote-double", {"default-close-quote", "default-close-quote-alt"}},
    {"default-newline", {"default-newline", ""}},
    {"default-paragraph", {"default-paragraph", "default-paragraph-alt"}},
    {"default-space", {"default-space", ""}},
}};

// A rule of the kind form, or none when the "kind" text is none of the five
// kinds or an insert_punctuation rule has no supported symbol.
std::optional<ReplacementRule> kind_form_rule(const json::Object& element, std::string_view kind, std::string id,
                                              bool enabled) {
  // Starts as a phrase rule with the common flags, and each branch overrides what differs. That is
  // why replace_phrase sets no kind.
  ReplacementRule r{std::move(id), enabled, ReplacementKind::Phrase, "", "", std::string(kGiu)};
  if (kind == "regex") {
    r.kind = ReplacementKind::Regexp;
    r.trigger = as_written(element, "pattern");
    r.replacement = as_written(element, "replacement");
    r.flags = old_flags(element);
  } else if (kind == "line_break") {
    r.kind = ReplacementKind::Line;
    r.trigger = normalized(element, "trigger");
    r.replacement = "\n";
  } else if (kind == "replace_phrase") {
    r.trigger = normalized(element, "phrase");
    r.replacement = as_written(element, "replacement");
  } else if (kind == "paragraph_break") {
    r.kind = ReplacementKind::Paragraph;
    r.trigger = normalized(element, "trigger");
    r.replacement = "\n\n";
  } else if (kind == "insert_punctuation") {
    const std::string* symbol = string_member(element, "symbol");
    // An unsupported symbol ends only the kind form; convert_element still tries the later forms
    // before the element counts as dropped.
    if (!symbol || !is_supported_punctuation_replacement(*symbol)) return std::nullopt;
    r.kind = ReplacementKind::Punctuation;
    r.trigger = normalized(element, "trigger");
    r.replacement = *symbol;
  } else {
    return std::nullopt;
  }
  return r;
}

void append(std::vector<MigratedReplacementRule>& to, std::vector<MigratedReplacementRule> rules) {
  for (MigratedReplacementRule& r : rules) to.push_back(std::move(r));
}

// Converts one element; false when no form took it (the caller counts it).
bool convert_element(const json::Object& element, std::size_t position, MigratedReplacements& out,
                     LegacyMigrationReport& report) {
  // Null also when "kind" is not a string, in which case only the from/to form can take the
  // element.
  const std::string* kind = string_member(element, "kind");

  // The kind form.
  if (kind) {
    std::string id = legacy_item_id(element, "legacy-rule", position);
    const bool enabled = enabled_of(element);
    const std::optional<double> order = read_legacy_order(element, report, kDropped);
    // The id is passed as a copy because the comparisons below still need it.
    if (auto rule = kind_form_rule(element, *kind, id, enabled)) {
      // This rule has no successor. Returning true without adding anything removes it without
      // counting it as dropped.
      if (id == "default-smile") return true;
      // The rule just built is thrown away for the current defaults, so its stored trigger,
      // replacement and order are lost and only enabled survives. Other default ids keep their
      // stored rule in this form.
      if (id == "default-quote" || id == "default-quote-alt") {
        append(out.rules, default_rules_for_ids({"default-open-quote", "default-open-quote-alt"}, enabled));
      } else if (id == "default-quote-double") {
        append(out.rules, default_rules_for_ids({"default-close-quote", "default-close-quote-alt"}, enabled));
      } else {
        out.rules.push_back({order, std::move(*rule)});
      }
      return true;
    }
  }

  // The expert form.
  {
    // The made-up id has its own prefix here, so the element at position 3 becomes
    // "legacy-expert-3" and not "legacy-rule-3".
    std::string id = legacy_item_id(element, "legacy-expert", position);
    const bool enabled = enabled_of(element);
    const std::optional<double> order = read_legacy_order(element, report, kDropped);
    if (kind && *kind == "send_suffix_key") {
      const std::string* key_text = string_member(element, "key");
      std::optional<LegacySendKey> key = key_text ? parse_legacy_send_key(*key_text) : std::nullopt;
      // A missing or unknown key does not cost the user the command: it is counted, and the
      // command is kept with Enter.
      if (!key) {
        count_legacy_issue(report, kDropped);
        key = LegacySendKey::enter;
      }
      VoiceCommand command{std::move(id), enabled, CommandKind::Keys, normalized(element, "trigger"), "", "",
                           std::nullopt};
      // The only form that yields a command; it goes to out.commands and never into the rules.
      out.commands.push_back({order, std::move(command), {}, key});
      return true;
    }
    if (kind && *kind == "legacy_regex") {
      out.rules.push_back(
          {order, ReplacementRule{std::move(id), enabled, ReplacementKind::Regexp, as_written(element, "pattern"),
                                  as_written(element, "replacement"), old_flags(element)}});
      return true;
    }
  }

  // The from/to form.
  const std::string* id_text = string_member(element, "id");
  // Checked before the other members are required, so an incomplete element with this id is also
  // removed uncounted.
  if (id_text && *id_text == "default-smile") return true;
  const std::string* from = string_member(element, "from");
  const std::string* to = string_member(element, "to");
  const std::string* type = string_member(element, "type");
  // All three must be strings and the type must match exactly; false makes the caller count the
  // element.
  if (!from || !to || !type || (*type != "text" && *type != "regex")) return false;
  std::string id = legacy_item_id(element, "legacy-rule", position);
  const bool enabled = enabled_of(element);
  // Only regex elements are exchanged for current defaults. A text element with the id
  // "default-period" keeps its own from and to.
  if (*type == "regex") {
    if (auto defaults = expand_legacy_default_rule_id(id, enabled)) {
      append(out.rules, std::move(*defaults));
      return true;
    }
  }
  // Read after the exchange above, because the current defaults take no order and a bad one should
  // not be counted for them.
  const std::optional<double> order = read_legacy_order(element, report, kDropped);
  if (*type == "text") {
    // The spoken phrase is normalized, while the regex branch stores its pattern exactly, since
    // normalizing would change what it matches.
    out.rules.push_back({order, ReplacementRule{std::move(id), enabled, ReplacementKind::Phrase,
                                                normalize_trigger_alternatives(*from), *to, std::string(kGiu)}});
  } else {
    out.rules.push_back(
        {order, ReplacementRule{std::move(id), enabled, ReplacementKind::Regexp, *from, *to, old_flags(element)}});
  }
  return true;
}

}  // namespace

std::vector<MigratedReplacementRule> legacy_default_punctuation_rules() {
  std::vector<MigratedReplacementRule> out;
  for (ReplacementRule& rule : default_replacement_rules()) out.push_back({std::nullopt, std::move(rule)});
  return out;
}

// Gives nothing for an id outside the table, so the caller can tell "not an old default" from a
// list of rules. "default-minus" asks for "default-minus" and "default-minus-alt", "default-comma"
// for itself alone.
std::optional<std::vector<MigratedReplacementRule>> expand_legacy_default_rule_id(std::string_view id, bool enabled) {
  for (const OldDefaultId& entry : kOldDefaultIds) {
    if (entry.id != id) continue;
    std::vector<std::string> ids;
    for (std::string_view current : entry.current) {
      if (!current.empty()) ids.emplace_back(current);
    }
    return default_rules_for_ids(std::move(ids), enabled);
  }
  return std::nullopt;
}

MigratedReplacements convert_legacy_replacement_items(const json::Array& elements, LegacyMigrationReport& report) {
  MigratedReplacements out;
  // The position counts dropped elements too, so a made-up id shows the zero-based place in the
  // old array: the third element becomes "legacy-rule-2".
  for (std::size_t position = 0; position < elements.size(); ++position) {
    const json::Value& element = elements[position];
    if (!element.is_object() || !convert_element(element.as_object(), position, out, report)) {
      count_legacy_issue(report, kDropped);
    }
  }
  return out;
}

// An empty array gives no rules at all. The defaults come only when the member is missing, or when
// it is present with another type, null included, which is counted once.
MigratedReplacements convert_legacy_replacements(const json::Value* value, LegacyMigrationReport& report) {
  if (value && value->is_array()) return convert_legacy_replacement_items(value->as_array(), report);
  if (value) count_legacy_issue(report, kDropped);
  return MigratedReplacements{legacy_default_punctuation_rules(), {}};
}

// Adds no defaults, because both lists end up in one rule list and the punctuation rules would
// appear twice when both members are missing.
MigratedReplacements convert_legacy_expert_replacements(const json::Value* value, LegacyMigrationReport& report) {
  if (value && value->is_array()) return convert_legacy_replacement_items(value->as_array(), report);
  if (value) count_legacy_issue(report, kDropped);
  return {};
}

}  // namespace voxmerin
