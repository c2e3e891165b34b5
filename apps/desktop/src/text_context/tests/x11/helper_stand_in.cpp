// The helper mode of the desktop program on its own, for the tests and the
// benchmark: `text_context_helper_stand_in --voxmerin-text-context-helper`.

#include <cstdio>

#include "voxmerin/text_context/text_context_helper.hpp"

int main(int argc, char** argv) {
  using voxmerin::text_context::TextContextHelperMode;
  const auto helper = voxmerin::text_context::run_text_context_helper(argc, argv);
  switch (helper.mode) {
    case TextContextHelperMode::done:
      return 0;
    case TextContextHelperMode::output_error:
      std::fprintf(stderr, "%s\n", helper.error.c_str());
      return 1;
    case TextContextHelperMode::not_helper_mode:
      break;
  }
  std::fprintf(stderr, "usage: %s --voxmerin-text-context-helper\n", argv[0]);
  return 2;
}
