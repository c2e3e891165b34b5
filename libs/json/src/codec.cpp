/*
 * Turns parsed numbers, names and trees into C++ values, or into the message saying why they do
 * not fit. A Number comes from the text reader or is built from a Value by number_of, so both
 * routes share the same range checks and wordings. Enumeration names likewise go through one
 * lookup, with failures reported through the TextReader for text and a ReadError for trees.
 * write_value goes the other way, from a tree into a Writer.
 */
#include "voxmerin/json/codec.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace voxmerin::json {

std::string ReadError::full_text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// Capitalises the first letter and each letter right after '_' or '-', and drops those separators:
// "read-only_x" gives "ReadOnlyX". A digit after a separator uses up the capital, so "v_2x" gives
// "V2x".
std::string debug_name_from_serialised(std::string_view serialised) {
  std::string out;
  out.reserve(serialised.size());
  bool upper = true;
  for (const char c : serialised) {
    if (c == '_' || c == '-') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

// No names give an empty string; three or more give "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

// ---- failure texts ----

std::string found_of_string(std::string_view s) {
  std::string out = "string ";
  append_json_string(out, s);
  return out;
}

std::string found_of(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return fmt::format("integer `{}`", n.u);
    case Number::Kind::I64: return fmt::format("integer `{}`", n.i);
    case Number::Kind::F64: break;
  }
  return fmt::format("floating point `{}`", format_f64(n.f));
}

// The text member stays empty, which sends float_from_number through the double instead of the
// digits.
std::optional<Number> number_of(const Value& v) {
  Number n;
  switch (v.type()) {
    case Value::Type::U64:
      n.kind = Number::Kind::U64;
      n.u = v.as_u64();
      return n;
    case Value::Type::I64:
      n.kind = Number::Kind::I64;
      n.i = v.as_i64();
      return n;
    case Value::Type::F64:
      n.kind = Number::Kind::F64;
      n.f = v.as_f64();
      return n;
    default: return std::nullopt;
  }
}

std::string found_of(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::String: return found_of_string(v.as_string());
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
    // Only the three number types are left here, so number_of returns a value.
    default: return found_of(*number_of(v));
  }
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

// nullopt means success with `out` set; otherwise the result is the message and `out` is
// untouched. With max 255, the integer 300 is an invalid value, while any float is an invalid
// type, even a whole one.
std::optional<std::string> unsigned_from_number(const Number& n, std::uint64_t max, std::string_view expected,
                                                std::uint64_t& out) {
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u <= max) {
        out = n.u;
        return std::nullopt;
      }
      return fmt::format("invalid value: integer `{}`, expected {}", n.u, expected);
    // This kind holds negative numbers only, so no comparison with max is needed.
    case Number::Kind::I64: return fmt::format("invalid value: integer `{}`, expected {}", n.i, expected);
    case Number::Kind::F64: break;
  }
  return invalid_type_text(found_of(n), expected);
}

std::optional<std::string> signed_from_number(const Number& n, std::int64_t min, std::int64_t max,
                                              std::string_view expected, std::int64_t& out) {
  switch (n.kind) {
    case Number::Kind::U64:
      // max must not be negative: cast to unsigned, -1 would become the largest 64-bit number and
      // every integer of this kind would pass.
      if (n.u <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(n.u);
        return std::nullopt;
      }
      return fmt::format("invalid value: integer `{}`, expected {}", n.u, expected);
    case Number::Kind::I64:
      // A negative number is below any such max, so only min is tested: with min -128, -129 fails
      // and -128 passes.
      if (n.i >= min) {
        out = n.i;
        return std::nullopt;
      }
      return fmt::format("invalid value: integer `{}`, expected {}", n.i, expected);
    case Number::Kind::F64: break;
  }
  return invalid_type_text(found_of(n), expected);
}

double double_from_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return static_cast<double>(n.u);
    case Number::Kind::I64: return static_cast<double>(n.i);
    case Number::Kind::F64: break;
  }
  return n.f;
}

namespace {

// Rounds a double to the nearest float, overflowing to an infinity as the
// IEEE rule does (spelled out: a cast of an out-of-range double is undefined).
float narrow_to_float(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Half a unit in the last place above FLT_MAX: from there on the nearest is infinity.
  constexpr double kOverflow = kMax + 0x1p103;
  // kOverflow is 2^128 - 2^103, exactly halfway between FLT_MAX and 2^128. The tie goes to the
  // even neighbour, which is infinity, hence >= rather than >.
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  // From here up to kOverflow the nearest float is FLT_MAX. NaN fails all four comparisons and
  // reaches the cast.
  if (d > kMax) return std::numeric_limits<float>::max();
  if (d < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

}  // namespace

// The nearest 32-bit float to the number as written (not rounded through
// 64 bits first); a number beyond the 32-bit range becomes an infinity.
float float_from_number(const Number& n) {
  // Parsing the digits directly rounds only once. For a text such as 1e39 from_chars reports out
  // of range, so the double is used instead and narrows to infinity.
  if (!n.text.empty()) {
    float f = 0;
    const auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f);
    if (r.ec == std::errc()) return f;
  }
  return narrow_to_float(double_from_number(n));
}

std::string missing_field_text(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field_text(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> keys) {
  return fmt::format("unknown field `{}`, expected {}", key, expected_list(keys));
}
std::string short_array_text(std::size_t position, std::string_view record, std::size_t count) {
  return fmt::format("invalid length {}, expected struct {} with {} element{}", position, record, count,
                     count == 1 ? "" : "s");
}
std::string long_array_text(std::size_t length) {
  return fmt::format("invalid length {}, expected fewer elements in array", length);
}
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", name, expected_list(names));
}

// ---- enumerations ----

namespace {

// Linear scan; the first match wins, and `index` is written only on a match.
bool match_name(std::string_view name, std::span<const std::string_view> names, std::size_t& index) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

// Accepts `"name"` or `{"name": null}`. `index` is set as soon as the name matches, so it may have
// changed even when a bad payload makes the call return false.
bool read_enum_name_text(TextReader& r, std::span<const std::string_view> names, std::size_t& index) {
  int c = r.peek();
  if (c != '"' && c != '{') return r.fail_expected_value();
  const bool object_form = c == '{';
  if (object_form) {
    if (!r.open()) return false;
    c = r.peek();
    if (c < 0) return r.fail_at_peek(JsonKind::Eof, "EOF while parsing an object");
    if (c == '}') return r.fail_at_peek(JsonKind::Syntax, "expected value");
    if (c != '"') return r.fail_at_peek(JsonKind::Syntax, "key must be a string");
  }
  std::string_view name;
  if (!r.read_string(name)) return false;
  if (!match_name(name, names, index)) {
    return r.fail_after(JsonKind::Data, unknown_variant_text(name, names));
  }
  if (!object_form) return true;
  if (!r.expect_colon()) return false;
  // Only null fits as payload: `{"a": 1}` fails with "invalid type: integer `1`, expected unit".
  if (r.peek() == 'n') {
    if (!r.read_literal("null")) return false;
  } else {
    return r.fail_invalid_type("unit");
  }
  c = r.peek();
  if (c < 0) return r.fail_at_peek(JsonKind::Eof, "EOF while parsing an object");
  // A comma lands here too, so a second member is refused.
  if (c != '}') return r.fail_at_peek(JsonKind::Syntax, "expected value");
  r.bump();
  // Gives back the nesting level that open() took; without it each name in object form would
  // shrink the budget for the rest of the text.
  r.close();
  return true;
}

// Tree counterpart of read_enum_name_text, with one more accepted form: `{"name": {}}` when
// allow_empty_object_payload is set.
bool read_enum_name_value(const Value& v, std::span<const std::string_view> names, std::size_t& index, ReadError& e,
                          bool allow_empty_object_payload) {
  if (v.is_string()) {
    if (match_name(v.as_string(), names, index)) return true;
    return fail_value(e, unknown_variant_text(v.as_string(), names));
  }
  if (!v.is_object()) return fail_value_type(e, v, "string or map");
  const Object& o = v.as_object();
  // Must come before *o.begin(), which an empty object does not allow. An Object holds each key
  // once, so a name repeated in the source text counts as one member here.
  if (o.size() != 1) return fail_value(e, "invalid value: map, expected map with a single key");
  const auto& [name, payload] = *o.begin();
  if (!match_name(name, names, index)) return fail_value(e, unknown_variant_text(name, names));
  if (payload.is_null()) return true;
  if (allow_empty_object_payload && payload.is_object() && payload.as_object().empty()) {
    return true;
  }
  return fail_value_type(e, payload, "unit");
}

// ---- free-form values ----

void write_value(Writer& w, const Value& v) {
  // Recurses once per nesting level, so stack use grows with the depth of the tree.
  switch (v.type()) {
    case Value::Type::Null: w.null_value(); return;
    case Value::Type::Bool: w.bool_value(v.as_bool()); return;
    case Value::Type::U64: w.u64_value(v.as_u64()); return;
    case Value::Type::I64: w.i64_value(v.as_i64()); return;
    case Value::Type::F64: w.f64_value(v.as_f64()); return;
    case Value::Type::String: w.string_value(v.as_string()); return;
    case Value::Type::Array:
      w.begin_array();
      for (const Value& element : v.as_array()) {
        w.element();
        write_value(w, element);
      }
      w.end_array();
      return;
    case Value::Type::Object:
      w.begin_object();
      // Members come out in ascending key order, whatever order they were inserted in.
      for (const auto& [key, member] : v.as_object()) {
        w.key(key);
        write_value(w, member);
      }
      w.end_object();
      return;
  }
}

}  // namespace voxmerin::json
