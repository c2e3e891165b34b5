// A process killed with SIGKILL in the middle of its saves never leaves an
// unreadable data file behind.

#include <signal.h>

#include <random>
#include <thread>

#include "store_test_support.hpp"
#include "voxmerin/common/child_process.hpp"

namespace voxmerin::desktop_data_test {
namespace {

TEST_F(StoreTest, KilledSaverLeavesAReadableFile) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_us(0, 20000);
  for (int round = 0; round < 30; ++round) {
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
}

}  // namespace
}  // namespace voxmerin::desktop_data_test
