#pragma once

// The one line the caret-context helper writes on its standard output, and
// how the program reads it back. Fields are separated by one TAB, the line
// ends with LF:
//
//   voxmerin-text-context-v1  unavailable
//   voxmerin-text-context-v1  available  <hex of before>  <hex of after>
//   voxmerin-text-context-v1  fallback   <hex of before>  <hex of after>
//
// Hex is the UTF-8 bytes, two lowercase digits a byte; an empty text is an
// empty field. The whole answer is at most 256 bytes.

#include <cstddef>
#include <string>
#include <string_view>

#include "voxmerin/text_insertion/text_context.hpp"

namespace voxmerin::text_context {

// The only argument that starts the program in helper mode (as its first).
inline constexpr std::string_view kTextContextHelperFlag = "--voxmerin-text-context-helper";
inline constexpr std::string_view kTextContextAnswerTag = "voxmerin-text-context-v1";
inline constexpr std::size_t kTextContextAnswerLimit = 256;

enum class TextContextAnswerKind {
  unavailable,  // no context could be read
  available,    // read through the accessibility interface
  fallback,     // read through a fallback reader (none exists on Linux; still understood)
};

// The answer line, LF included; `context` is left out of an unavailable one.
std::string format_text_context_answer(TextContextAnswerKind kind, const TextContext& context = {});

// What a helper's whole standard output stands for: a context, an issue, or
// both (a fallback read). Anything malformed is the InvalidProtocol issue.
TextContextRead parse_text_context_answer(std::string_view output);

}  // namespace voxmerin::text_context
