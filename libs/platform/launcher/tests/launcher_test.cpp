// The detached start of a program with one argument: what the started
// program receives (its one argument, its streams, our descriptors) and how
// a start that cannot happen is reported.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "voxmerin/platform/launcher.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/files.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::platform {
namespace {

using voxmerin::testing::read_file;
using voxmerin::testing::write_file;

class SpawnTest : public ::testing::Test {
 protected:
  // A program that writes its argument count, its first argument, whether
  // its standard input is /dev/null and whether it sees descriptor `fd`.
  std::filesystem::path recorder(int fd) {
    const std::filesystem::path script = temp / "recorder";
    write_file(script,
               "#!/bin/sh\n{ echo \"$#\"; printf '%s\\n' \"$1\"; readlink /proc/$$/fd/0; "
               "[ -e /proc/$$/fd/" +
                   std::to_string(fd) + " ] && echo inherited || echo closed; } > '" + (temp / "out.tmp").string() +
                   "'\nmv '" + (temp / "out.tmp").string() + "' '" + (temp / "out").string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
  }
  std::string output() {
    EXPECT_TRUE(
        voxmerin::testing::eventually([&] { return std::filesystem::exists(temp / "out"); }, std::chrono::seconds(10)));
    return read_file(temp / "out");
  }
  voxmerin::testing::TempFolder temp{"launcher"};
};

TEST_F(SpawnTest, TheProgramGetsExactlyItsOneArgumentAndNoneOfOurDescriptors) {
  // A descriptor this process holds without close-on-exec, like a lock file.
  const int held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 3);
  const std::string argument = "a b; $(touch pwned) 'кириллица' \"q\"";
  auto started = spawn_program_with_argument(recorder(held).string(), argument);
  ::close(held);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(output(), "1\n" + argument + "\n/dev/null\nclosed\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(SpawnTest, AProgramThatCannotBeRunIsAStartFailure) {
  write_file(temp / "plain", "not a program");
  write_file(temp / "broken", "#!/nonexistent/interpreter\n");
  std::filesystem::permissions(temp / "broken", std::filesystem::perms::owner_all);
  struct Case {
    std::string program;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"voxmerin-no-such-program", "failed to start voxmerin-no-such-program: not found or not executable"},
           {(temp / "plain").string(),
            "failed to start " + (temp / "plain").string() + ": not found or not executable"},
           {(temp / "broken").string(),
            "failed to start " + (temp / "broken").string() + ": No such file or directory"},
       }) {
    auto started = spawn_program_with_argument(c.program, "x");
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error(), c.error);
  }
}

TEST(FindProgram, LooksNamesUpInPathAndTakesPathsAsTheyAre) {
  ASSERT_TRUE(find_program("sh"));
  EXPECT_TRUE(find_program("sh")->is_absolute());
  EXPECT_FALSE(find_program("voxmerin-no-such-program"));
  EXPECT_FALSE(find_program("/etc/passwd")) << "not executable";
  EXPECT_FALSE(find_program("/usr/bin")) << "a folder";
  EXPECT_FALSE(find_program(""));
}

}  // namespace
}  // namespace voxmerin::platform
