#pragma once

// Protected literals: pieces of dictated text (addresses, paths, handles,
// codes, key-like tokens, and capitals put in by replacement rules) that the
// formatting steps must not touch. Each is replaced by a marker of ASCII
// letters and digits and put back at the end.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/text_insertion/text_range.hpp"

namespace voxmerin {

struct ProtectedLiteral {
  std::string marker;
  std::string literal;
  bool operator==(const ProtectedLiteral&) const = default;
};

using ProtectedLiteralList = std::vector<ProtectedLiteral>;

// Matches of the nine literal expressions, trailing punctuation stripped:
// those of the first expression in text order, then the second's, and so on.
std::vector<TextRange> find_protected_literal_ranges(std::string_view text);

bool is_protected_literal(std::string_view text);

// Appends {marker, literal} to `list` and returns the new marker
// "VXPROTECTEDLITERAL<n>TOKEN", n being the list's length before.
std::string make_protected_literal_marker(ProtectedLiteralList& list, std::string literal);

std::string mask_protected_literals(std::string_view text, ProtectedLiteralList& list);
std::string restore_protected_literals(std::string text, const ProtectedLiteralList& list);

inline constexpr std::string_view kProtectedLiteralMarkerPrefix = "VXPROTECTEDLITERAL";

}  // namespace voxmerin
