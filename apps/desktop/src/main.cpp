#include <cstdio>
#include <cstring>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/version_info.hpp"

namespace {

void print_usage() {
  std::printf(
      "Usage: Voxmerin [--hidden] [--show] [--admin-handoff-token TOKEN]\n"
      "       Voxmerin --voxmerin-text-context-helper\n"
      "       Voxmerin --version\n");
}

}  // namespace

int main(int argc, char** argv) {
  // A child that goes away must give a write error, not end the program.
  voxmerin::ignore_sigpipe();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Voxmerin %s\n", voxmerin::build_version().c_str());
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      print_usage();
      return 0;
    }
  }
  std::printf("Voxmerin %s\n", voxmerin::build_version().c_str());
  print_usage();
  return 0;
}
