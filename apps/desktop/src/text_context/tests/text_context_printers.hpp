#pragma once

// Readable failure messages for the caret-context records, and the check of
// a read that had to stop its helper.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "voxmerin/text_insertion/text_context.hpp"

namespace voxmerin {

inline void PrintTo(const TextContext& context, std::ostream* out) {
  *out << "{before \"" << context.before << "\", after \"" << context.after << "\"}";
}

inline void PrintTo(const TextContextIssue& issue, std::ostream* out) {
  *out << text_context_issue_kind_name(issue.kind) << " " << issue.event;
}

// One read from `provider` ends in the time-out: no context, the Timeout
// issue, and the caller blocked for the time-out but not much longer.
inline void expect_read_times_out(TextContextProvider& provider) {
  using namespace std::chrono_literals;
  const auto started = std::chrono::steady_clock::now();
  const TextContextRead read = provider.read_text_context();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(read.context);
  EXPECT_EQ(read.issue, (TextContextIssue{TextContextIssueKind::Timeout, "text_context_timeout"}));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1s);
}

}  // namespace voxmerin
