// voxmerin-text-context-helper --serve
//
// Answers each line on standard input with the text around the caret of the
// focused control, one answer line on standard output (the line of
// voxmerin/text_context/text_context_answer.hpp), until the input ends. It
// ends by itself, too, when it loses the accessibility bus, and after its
// first answer when it found no bus: the desktop program then starts it anew.

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "voxmerin/text_context/text_context_answer.hpp"
#include "voxmerin/text_context/text_context_helper.hpp"

int main(int argc, char** argv) {
  namespace tc = voxmerin::text_context;
  if (argc != 2 || std::string_view(argv[1]) != tc::kTextContextServeFlag) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], tc::kTextContextServeFlag.data());
    return 2;
  }
  const auto served = tc::serve_text_context_requests(STDIN_FILENO, STDOUT_FILENO,
                                                      [] { return voxmerin::platform::connect_atspi_desktop(); });
  if (served.mode == tc::TextContextHelperMode::output_error) {
    std::fprintf(stderr, "Error: %s\n", served.error.c_str());
    return 1;
  }
  return 0;
}
