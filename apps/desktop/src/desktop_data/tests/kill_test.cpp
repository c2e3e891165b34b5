// A process killed with SIGKILL in the middle of its saves never leaves an
// unreadable data file behind.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "store_test_support.hpp"
#include "voxmerin/common/child_process.hpp"

namespace voxmerin::desktop_data_test {
namespace {

// Temporary files of the data file in the folder.
int temp_file_count(const std::filesystem::path& folder) {
  int count = 0;
  for (const std::string& name : folder_entries(folder)) count += name.starts_with(".desktop-data.json.tmp-");
  return count;
}

// Each kill may leave a temporary file (with the protected key in it); the
// next load of the store removes them. VOXMERIN_KILL_ROUNDS sets the number
// of kills (30 by default).
TEST_F(StoreTest, KilledSaverLeavesAReadableFileAndNoTemporaryFiles) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_us(0, 20000);
  const char* rounds_text = std::getenv("VOXMERIN_KILL_ROUNDS");
  const int rounds = rounds_text ? std::atoi(rounds_text) : 30;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    SpawnOptions spawn;
    spawn.program = DESKTOP_DATA_SAVE_LOOP;
    spawn.args = {folder_.string()};
    spawn.stdout_mode = StdioMode::pipe;
    auto child = ChildProcess::spawn(spawn);
    ASSERT_TRUE(child.ok()) << child.error();
    char ready[6] = {};
    ASSERT_EQ(::read(child->stdout_pipe().get(), ready, sizeof ready), 6);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ::kill(child->pid(), SIGKILL);
    auto status = child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(status.ok() && *status);
    EXPECT_EQ((*status)->signal, SIGKILL);

    auto parsed = parse_desktop_data_file(read_file(path_), *protector_);
    ASSERT_TRUE(parsed.ok()) << parsed.error().full_text();
    const DesktopDataFile& f = parsed->file;
    // Each save writes the generation and the key together.
    if (!(f.importGeneration == 0 && f.commands.ai.apiKey.empty())) {
      EXPECT_EQ(f.commands.ai.apiKey, "key-" + std::to_string(f.importGeneration));
    }
  }
  const int left_by_kills = temp_file_count(folder_);
  DesktopDataLoadOptions options;
  options.io = io();
  options.standard_error = [](std::string_view) {};
  auto loaded = desktop_data_store_load(folder_, options);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(temp_file_count(folder_), 0);
  std::printf("%d kills; temporary files before the last load: %d, after it: %d\n", rounds, left_by_kills,
              temp_file_count(folder_));
}

}  // namespace
}  // namespace voxmerin::desktop_data_test
