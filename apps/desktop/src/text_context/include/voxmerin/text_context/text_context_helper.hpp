#pragma once

// Reading the text around the caret of the focused control through the
// accessibility bus (AT-SPI), in a process of its own, two ways:
//
// - Helper mode: the desktop program started as
//     Voxmerin --voxmerin-text-context-helper
//   reads once, writes one answer line (text_context_answer.hpp) on its
//   standard output and exits.
// - Serve mode: the small helper program voxmerin-text-context-helper
//   (apps/text-context-helper) connects to the bus once and answers every
//   request line on its standard input, until that input ends; the
//   program's caret-context provider keeps it for all its reads.
//
// Neither opens a window, state or log; every failure to read is the
// "unavailable" answer, and only a failed write of an answer is an error.
//
// The desktop program's entry runs helper mode before anything else:
//
//   auto helper = text_context::run_text_context_helper(argc, argv);
//   if (helper.mode == text_context::TextContextHelperMode::done) return 0;
//   if (helper.mode == text_context::TextContextHelperMode::output_error) {
//     std::fprintf(stderr, "%s\n", helper.error.c_str());
//     return 1;
//   }
//   ... normal start ...

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "voxmerin/common/result.hpp"
#include "voxmerin/platform/accessibility.hpp"
#include "voxmerin/text_insertion/text_context.hpp"

namespace voxmerin::text_context {

enum class TextContextHelperMode {
  not_helper_mode,  // start normally
  done,             // exit with code 0
  output_error,     // exit with code 1, `error` on standard error
};

struct TextContextHelperOutcome {
  TextContextHelperMode mode = TextContextHelperMode::not_helper_mode;
  std::string error;
};

// Helper mode runs only when the first argument after the program is
// exactly kTextContextHelperFlag; later arguments are ignored.
TextContextHelperOutcome run_text_context_helper(int argc, const char* const* argv);

using AccessibleDesktopConnector = std::function<Result<std::unique_ptr<platform::AccessibleDesktop>, std::string>()>;

// The same with the accessibility connection and the output descriptor
// given (tests).
TextContextHelperOutcome run_text_context_helper(int argc, const char* const* argv,
                                                 const AccessibleDesktopConnector& connect, int output_fd);

// Serve mode: connects once, then answers each line read from `input_fd`
// with one read written to `output_fd`. Done when the input ends, when the
// bus is lost (a helper started anew may find it again), or after the first
// answer when there was no bus to connect to (for the same reason); an
// output error when an answer cannot be written.
TextContextHelperOutcome serve_text_context_requests(int input_fd, int output_fd,
                                                     const AccessibleDesktopConnector& connect);

// The last 3 characters before the caret (or the start of the selection)
// and the first 3 after it (or the end of the selection) in the focused
// text. None when nothing has the focus, the focused object is no text or a
// password field, it shows no caret, or any call fails.
std::optional<TextContext> read_text_context_atspi(platform::AccessibleDesktop& desktop);

}  // namespace voxmerin::text_context
