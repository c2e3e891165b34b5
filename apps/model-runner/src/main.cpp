#include <cstdio>
#include <cstring>

#include "voxmerin/common/version_info.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("voxmerin-model-runner %s\n", voxmerin::build_version().c_str());
    return 0;
  }
  std::fprintf(stderr,
               "Usage: voxmerin-model-runner serve --model-dir DIR\n"
               "       voxmerin-model-runner transcribe --model-dir DIR --wav FILE\n"
               "       voxmerin-model-runner transcribe --model-dir DIR --raw-f32le-stdin "
               "--sample-rate HZ\n");
  return 2;
}
