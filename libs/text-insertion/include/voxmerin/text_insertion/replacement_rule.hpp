#pragma once

// The in-memory form of an autoreplacement rule. (Its JSON form belongs to
// the persistent records.)

#include <string>

#include "voxmerin/json/enums.hpp"  // ReplacementKind

namespace voxmerin {

struct ReplacementRule {
  std::string id;
  bool enabled = true;
  ReplacementKind kind = ReplacementKind::Phrase;
  std::string trigger;
  std::string replacement;
  std::string flags;  // regexp rules only: letters from g, i, m, s, u
  bool operator==(const ReplacementRule&) const = default;
};

// What is wrong with a regexp rule; the names are the field names reported
// back to the user interface.
enum class RegexpRuleProblem { flags, pattern, replacement };

}  // namespace voxmerin
