/*
 * Parses and orders DateVer versions and reads the update policy document that names a minimum
 * version. parse_update_policy checks the JSON shape and passes the string to parse_date_ver,
 * which validates year, month with day, and build number in turn and stops at the first error.
 * compare_date_ver then orders the parsed values, treating two-digit and four-digit years alike.
 */
#include "voxmerin/app_update/policy.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "split.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin::app_update {
namespace {

Result<std::uint64_t, std::string> read_component(std::string_view piece, std::string_view name) {
  if (piece.empty()) return Err(fmt::format("DateVer {} must be decimal digits", name));
  for (char c : piece) {
    if (c < '0' || c > '9') return Err(fmt::format("DateVer {} must be decimal digits", name));
  }
  // A lone "0" passes here; callers apply their own lower bounds.
  if (piece.size() > 1 && piece[0] == '0') return Err(fmt::format("DateVer {} must not have a leading zero", name));
  std::uint64_t value = 0;
  for (char c : piece) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 just fits and 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return Err(fmt::format("DateVer {} is too large", name));
    }
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t days_in_month(std::uint64_t month, std::uint64_t year) {
  switch (month) {
    // Accepted years run from 2010 to 2099, where divisibility by 4 is the full leap-year rule. It
    // gives the same answer for 24 as for 2024.
    case 2: return year % 4 == 0 ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11: return 30;
    default: return 31;
  }
}

std::uint64_t effective_year(std::uint64_t year) { return year < 100 ? year + 2000 : year; }

}  // namespace

Result<DateVer, std::string> parse_date_ver(std::string_view text) {
  // This version breaks the length rules below, so it is matched whole. Its year 0 counts as 2000
  // when compared, which places it before all other accepted versions.
  if (text == "0.1.0") return DateVer{0, 1, 0};
  std::vector<std::string_view> pieces = split_at(text, '.');
  if (pieces.size() > 3) return Err(std::string("DateVer must contain exactly YYYY.MDD.BN or legacy YY.MDD.BN"));
  // Missing pieces become empty views, so "2024.305" reaches the BN check and fails there as not
  // being digits.
  pieces.resize(3);
  const std::string_view year_piece = pieces[0], mdd_piece = pieces[1], bn_piece = pieces[2];

  if (year_piece.size() != 2 && year_piece.size() != 4) {
    return Err(std::string("DateVer year must contain exactly four digits, or two for a legacy version"));
  }
  auto year = VOXMERIN_TRY(read_component(year_piece, "year"));
  if (!((year >= 10 && year <= 99) || (year >= 2010 && year <= 2099))) {
    return Err(std::string("DateVer year must represent 2010 through 2099"));
  }
  if (mdd_piece.size() != 3 && mdd_piece.size() != 4) {
    return Err(std::string("DateVer MDD must contain a month and a two-digit day"));
  }
  auto mdd = VOXMERIN_TRY(read_component(mdd_piece, "MDD"));
  // The month has no leading zero, so 5 March is 305 and 0305 was refused above. 1231 splits into
  // month 12 and day 31.
  if (mdd < 100 || mdd > 1299) return Err(std::string("DateVer month must be between 1 and 12"));
  const std::uint64_t month = mdd / 100, day = mdd % 100;
  if (day < 1 || day > days_in_month(month, year)) return Err(std::string("DateVer day is invalid for its month"));
  auto bn = VOXMERIN_TRY(read_component(bn_piece, "BN"));
  if (bn == 0) return Err(std::string("DateVer BN must be positive"));
  // From 2^53 on, a double can no longer hold every integer exactly.
  if (bn >= (std::uint64_t{1} << 53)) return Err(std::string("DateVer BN exceeds the safe integer range"));
  return DateVer{year, mdd, bn};
}

std::strong_ordering compare_date_ver(const DateVer& a, const DateVer& b) {
  // Years are widened first, so 24.305.1 and 2024.305.1 compare as equal although their stored
  // years differ.
  if (auto c = effective_year(a.year) <=> effective_year(b.year); c != 0) return c;
  if (auto c = a.mdd <=> b.mdd; c != 0) return c;
  return a.bn <=> b.bn;
}

Result<std::optional<DateVer>, std::string> parse_update_policy(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return Err("invalid update policy JSON: " + parsed.error().full_text());
  const json::Value& doc = *parsed;
  if (!doc.is_object()) return Err(std::string("update policy must be a JSON object"));
  // The parsed object keeps one of repeated keys: count the members in the text.
  std::size_t count = 0;
  {
    // A second pass over text that json::parse has already accepted, which is why the step results
    // are dropped.
    json::TextReader r(body);
    (void)r.peek();
    (void)r.open();
    bool first = true;
    std::string_view key;
    while (r.next_key(first, key) == json::TextReader::Step::Item) {
      ++count;
      (void)r.expect_colon();
      (void)r.skip_value();
    }
  }
  const auto& members = doc.as_object();
  // The count is tested first, so begin() is not reached for an empty object.
  if (count != 1 || members.begin()->first != "requiredBelowVersion") {
    return Err(std::string("update policy must contain only the requiredBelowVersion field"));
  }
  const json::Value& value = members.begin()->second;
  // Null is a valid policy without a minimum version: success holding an empty optional, distinct
  // from an error.
  if (value.is_null()) return std::optional<DateVer>{};
  if (!value.is_string()) {
    return Err(std::string(
        "requiredBelowVersion must be a DateVer YYYY.MDD.BN string, legacy YY.MDD.BN, legacy 0.1.0, or null"));
  }
  auto version = VOXMERIN_TRY(parse_date_ver(value.as_string()));
  return std::optional<DateVer>(version);
}

}  // namespace voxmerin::app_update
