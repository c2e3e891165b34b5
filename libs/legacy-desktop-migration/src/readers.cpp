// The report and the readers every conversion of the earlier installation's
// settings shares.

#include <charconv>
#include <climits>
#include <cmath>
#include <limits>

#include "members.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/legacy_desktop_migration/conversion.hpp"
#include "voxmerin/text_insertion/autoreplace.hpp"

namespace voxmerin {

namespace {

using legacy_members::member;

// Looks up single members of old JSON objects, turns them into booleans, numbers, keys, ids or
// texts, and tallies what could not be taken in a LegacyMigrationReport passed by reference. Where
// a reader takes a report, a missing member gives the default uncounted, while one of the wrong
// type gives the default and adds a count. Readers without a report leave counting to their
// caller. Numbers stored as text are trimmed, then go through parse_decimal, which turns to
// out_of_range_value only when from_chars reports a range error.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a decimal text that from_chars found out of range: infinity
// when its magnitude is large, zero when it is tiny, with its sign.
double out_of_range_value(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  std::size_t i = negative ? 1 : 0;
  long long scale = 0;  // decimal position of the first significant digit
  bool significant = false;
  long long zeros_after_point = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (s[i] != '0') significant = true;
    if (significant) ++scale;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && is_digit(s[i]); ++i) {
      if (significant) continue;
      if (s[i] != '0') {
        significant = true;
        // Leading zeros after the point push the scale below zero, so the value stays under
        // 10^scale in both cases: "123" has scale 3 and "0.001" has scale -2.
        scale = -zeros_after_point;
      } else {
        ++zeros_after_point;
      }
    }
  }
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool negative_exponent = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Stops growing once it reaches a billion, so a very long exponent cannot overflow the long
      // long; the remaining digits are still skipped.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative_exponent) exponent = -exponent;
  }
  // Only the sign of the sum matters, as the text is already known to be out of range: "1e400"
  // gives 1 + 400 and so infinity, "0.001e-400" gives -2 - 400 and so zero.
  const double magnitude = scale + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

// A decimal floating-point text as a standard reader takes it: an optional
// sign, digits with an optional point and exponent, or inf/infinity/nan.
std::optional<double> parse_decimal(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is removed here. A second sign is refused,
  // or "+-5" would be read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be used up, so "5px" gives nothing. This comes before the range test,
  // which keeps "1e999x" from passing as infinity.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return out_of_range_value(s);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

// ---- the report ----------------------------------------------------------------------

std::string_view legacy_migration_issue_name(LegacyMigrationIssue issue) {
  switch (issue) {
    case LegacyMigrationIssue::command_dropped: return "command_dropped";
    case LegacyMigrationIssue::history_item_dropped: return "history_item_dropped";
    case LegacyMigrationIssue::replacement_dropped: return "replacement_dropped";
    case LegacyMigrationIssue::setting_fallback: return "setting_fallback";
    case LegacyMigrationIssue::statistic_dropped: return "statistic_dropped";
  }
  // Reached only by a value outside the enumerators; a new enumerator needs its own case above or
  // it is reported under this name.
  return "setting_fallback";
}

void count_legacy_issue(LegacyMigrationReport& report, LegacyMigrationIssue issue) { ++report.counts[issue]; }

std::string summarize_legacy_migration_report(const LegacyMigrationReport& report) {
  std::string out = "{\"counts\":{";
  bool first = true;
  // The entries come out in the iteration order of counts. Names are written without escaping,
  // which holds as long as they contain no quotes or backslashes.
  for (const auto& [issue, count] : report.counts) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += legacy_migration_issue_name(issue);
    out += "\":";
    out += std::to_string(count);
  }
  return out + "}}";
}

std::string_view legacy_settings_error_name(LegacySettingsError error) {
  return error == LegacySettingsError::unsupported_version ? "unsupported_version" : "invalid_json";
}

// ---- readers ------------------------------------------------------------------------

bool read_legacy_bool(const json::Object& object, std::string_view key, bool fallback, LegacyMigrationReport& report) {
  const json::Value* v = member(object, key);
  if (!v) return fallback;
  // No truth-value conversion here: 1, "true" and null are all counted and give the fallback,
  // unlike in enabled_of.
  if (v->is_bool()) return v->as_bool();
  count_legacy_issue(report, LegacyMigrationIssue::setting_fallback);
  return fallback;
}

// Follows the truthiness rules of JavaScript: zero, null and the empty text are false, but the
// texts "0" and "false" are true, and so are empty arrays and objects.
bool legacy_truth_value(const json::Value& value) {
  switch (value.type()) {
    case json::Value::Type::Null: return false;
    case json::Value::Type::Bool: return value.as_bool();
    case json::Value::Type::U64: return value.as_u64() != 0;
    case json::Value::Type::I64: return value.as_i64() != 0;
    case json::Value::Type::F64: return value.as_f64() != 0.0;
    case json::Value::Type::String: return !value.as_string().empty();
    case json::Value::Type::Array:
    case json::Value::Type::Object: return true;
  }
  return true;
}

// A stored null therefore disables the item, while leaving the member out enables it. Nothing is
// counted in either case.
bool legacy_members::enabled_of(const json::Object& object) {
  const json::Value* v = member(object, "enabled");
  return v ? legacy_truth_value(*v) : true;
}

// Trimming only decides whether the stored id is blank; a usable id is returned with its white
// space. Otherwise the id is made up, for example "legacy-rule" and 3 give "legacy-rule-3".
std::string legacy_item_id(const json::Object& object, std::string_view prefix, std::size_t number) {
  const json::Value* id = member(object, "id");
  if (id && id->is_string() && !trim_unicode_white_space(id->as_string()).empty()) return id->as_string();
  std::string out(prefix);
  out += '-';
  out += std::to_string(number);
  return out;
}

// The match is exact, so "Enter" or " enter" gives nothing.
std::optional<LegacySendKey> parse_legacy_send_key(std::string_view text) {
  if (text == "enter") return LegacySendKey::enter;
  if (text == "ctrl_enter") return LegacySendKey::ctrl_enter;
  if (text == "ctrl_z") return LegacySendKey::ctrl_z;
  if (text == "ctrl_a") return LegacySendKey::ctrl_a;
  if (text == "ctrl_backspace") return LegacySendKey::ctrl_backspace;
  return std::nullopt;
}

// Integers above 2^53 may be rounded by the conversion to double. Booleans, null, arrays and
// objects give nothing.
std::optional<double> read_legacy_number(const json::Value& value) {
  switch (value.type()) {
    case json::Value::Type::U64: return static_cast<double>(value.as_u64());
    case json::Value::Type::I64: return static_cast<double>(value.as_i64());
    case json::Value::Type::F64: return value.as_f64();
    case json::Value::Type::String: return parse_decimal(trim_unicode_white_space(value.as_string()));
    default: return std::nullopt;
  }
}

std::optional<double> read_legacy_order(const json::Object& object, LegacyMigrationReport& report,
                                        LegacyMigrationIssue issue) {
  const json::Value* v = member(object, "order");
  if (!v) return std::nullopt;
  const std::optional<double> number = read_legacy_number(*v);
  // Texts such as "inf" or "1e999" parse but are not finite, so they are counted and give no
  // order; "1e-999" passes as 0.
  if (number && std::isfinite(*number)) return number;
  count_legacy_issue(report, issue);
  return std::nullopt;
}

std::vector<std::string> normalize_legacy_trigger_variants(std::string_view text) {
  std::vector<std::string> out;
  const std::string joined = normalize_trigger_alternatives(text);
  // Without this return the loop would add one empty variant.
  if (joined.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = joined.find('|', start);
    // At the last variant bar is npos, and substr cuts the oversized length at the end of the
    // text. For "a|b" the loop takes "a" from 0, then "b" from 2.
    out.emplace_back(joined.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

std::string read_legacy_text_or_default(const json::Object& object, std::string_view key, std::string_view fallback,
                                        LegacyMigrationReport& report) {
  const json::Value* v = member(object, key);
  if (!v) return std::string(fallback);
  // A blank text is a valid choice and gives the empty text, not the fallback.
  if (v->is_string()) return std::string(trim_unicode_white_space(v->as_string()));
  count_legacy_issue(report, LegacyMigrationIssue::setting_fallback);
  return std::string(fallback);
}

}  // namespace voxmerin
