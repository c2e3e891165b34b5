#pragma once

// Readable failure messages for the caret-context records.

#include <ostream>

#include "voxmerin/text_insertion/text_context.hpp"

namespace voxmerin {

inline void PrintTo(const TextContext& context, std::ostream* out) {
  *out << "{before \"" << context.before << "\", after \"" << context.after << "\"}";
}

inline void PrintTo(const TextContextIssue& issue, std::ostream* out) {
  *out << text_context_issue_kind_name(issue.kind) << " " << issue.event;
}

}  // namespace voxmerin
