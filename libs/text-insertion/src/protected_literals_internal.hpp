#pragma once

#include <string>
#include <vector>

#include "voxmerin/text_insertion/regex.hpp"

namespace voxmerin::text {

// Compiles the program's literal expressions; one that does not compile
// stops the program with "valid protected literal regex".
std::vector<Regex> compile_protected_literal_patterns(const std::vector<std::string>& sources);

// The nine literal expressions, compiled once, in their fixed order.
const std::vector<Regex>& protected_literal_patterns();

}  // namespace voxmerin::text
