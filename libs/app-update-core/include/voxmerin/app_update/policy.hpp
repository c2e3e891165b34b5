#pragma once

// Release versions (DateVer: YYYY.MDD.BN, legacy YY.MDD.BN and 0.1.0) and the
// update policy document {"requiredBelowVersion": "<DateVer>" | null}.
//
//   auto v = parse_date_ver("2025.1203.7");              // DateVer or the message
//   compare_date_ver(*running, *required) < 0             // must update
//   auto required = parse_update_policy(body);           // optional DateVer or the message
//
// The fetch of the document is fetch_update_policy (http.hpp).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"

namespace voxmerin::app_update {

struct DateVer {
  std::uint64_t year = 0;  // as written: 2010..2099, legacy 10..99, 0 for 0.1.0
  std::uint64_t mdd = 0;   // month * 100 + day; 1 for 0.1.0
  std::uint64_t bn = 0;    // 1 .. 2^53 - 1; 0 for 0.1.0
  bool operator==(const DateVer&) const = default;
};

Result<DateVer, std::string> parse_date_ver(std::string_view text);

// Release order: a year below 100 counts as 2000 + year, then (year, MDD, BN)
// compared as numbers. 25.101.3 and 2025.101.3 are equal.
std::strong_ordering compare_date_ver(const DateVer& a, const DateVer& b);

inline constexpr std::size_t kUpdatePolicyLimit = 65'536;

// The required version, none for null, or the reader's message.
Result<std::optional<DateVer>, std::string> parse_update_policy(std::string_view body);

}  // namespace voxmerin::app_update
