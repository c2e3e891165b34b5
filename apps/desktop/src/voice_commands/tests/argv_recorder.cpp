// A test program that records how it was started: appends to the file named
// by VOXMERIN_ARGV_RECORD one block of lines, "cwd=<folder>", one
// "arg=<argument>" per argument, then "end".

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  const char* record = std::getenv("VOXMERIN_ARGV_RECORD");
  if (record == nullptr) return 2;
  char cwd[PATH_MAX] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr) return 2;
  std::ofstream out(record, std::ios::app);
  out << "cwd=" << cwd << "\n";
  for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
  out << "end\n";
  return out ? 0 : 2;
}
