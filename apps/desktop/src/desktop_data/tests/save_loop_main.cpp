// Test helper: loads the store in the folder given as the only argument,
// prints "ready" and saves changes in a loop until it is killed.

#include <cstdio>
#include <string>

#include "voxmerin/desktop_data/store.hpp"

int main(int argc, char** argv) {
  using namespace voxmerin;
  if (argc != 2) return 2;
  DesktopDataLoadOptions options;
  options.io.protector = std::make_shared<FakeUserDataProtector>();
  options.standard_error = [](std::string_view) {};
  auto loaded = desktop_data_store_load(argv[1], options);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  for (std::uint64_t n = 0;; ++n) {
    auto saved = loaded->store->transact([n](DesktopDataFile& f) {
      f.importGeneration = n;
      f.commands.ai.apiKey = "key-" + std::to_string(n);
      f.history.items.insert(f.history.items.begin(),
                             HistoryItem{"h" + std::to_string(n), std::string(200, 'x'), std::to_string(n)});
      if (f.history.items.size() > 100) f.history.items.pop_back();
      return n;
    });
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().message.c_str());
      return 1;
    }
  }
}
