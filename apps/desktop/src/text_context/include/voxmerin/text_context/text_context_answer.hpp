#pragma once

// The one line the caret-context helper writes on its standard output for a
// read, and how the program reads it back. Fields are separated by one TAB,
// the line ends with LF:
//
//   voxmerin-text-context-v1  unavailable
//   voxmerin-text-context-v1  available  <hex of before>  <hex of after>
//   voxmerin-text-context-v1  fallback   <hex of before>  <hex of after>
//
// Hex is the UTF-8 bytes, two lowercase digits a byte; an empty text is an
// empty field. The whole answer is at most 256 bytes.
//
// The helper program (voxmerin-text-context-helper --serve) stays up for
// many reads: each line on its standard input asks for one read, and it
// answers the lines one by one, in order, with the line above.

#include <cstddef>
#include <string>
#include <string_view>

#include "voxmerin/text_insertion/text_context.hpp"

namespace voxmerin::text_context {

// The only argument that starts the desktop program in helper mode (as its
// first): one read, answered, and the program exits.
inline constexpr std::string_view kTextContextHelperFlag = "--voxmerin-text-context-helper";
// The helper program, laid out beside the desktop program, and its argument.
inline constexpr std::string_view kTextContextHelperProgram = "voxmerin-text-context-helper";
inline constexpr std::string_view kTextContextServeFlag = "--serve";
// What the program writes to ask a serving helper for one read.
inline constexpr std::string_view kTextContextReadRequest = "read\n";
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
