#pragma once

// Russian cardinal number words to digits, then digit grouping in thousands.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/text_insertion/text_range.hpp"

namespace voxmerin {

enum class NumberWordKind { unit, teen, ten, hundred, scale };

struct NumberWord {
  std::uint64_t value = 0;
  NumberWordKind kind = NumberWordKind::unit;
  bool operator==(const NumberWord&) const = default;
};

std::string convert_number_words(std::string_view text);
std::optional<NumberWord> lookup_number_word(std::string_view word);
// The next maximal run of letters at or after `from`.
std::optional<TextRange> next_letter_run(std::string_view text, std::size_t from);
bool starts_with_year_word(std::string_view text);

}  // namespace voxmerin
