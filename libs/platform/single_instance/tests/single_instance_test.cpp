#include <voxmerin/platform/single_instance.hpp>

#include <voxmerin/testing/temp_folder.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sys/stat.h>

namespace voxmerin::platform {
namespace {

// A folder of the test's own below the test binary's temp folder, removed at exit.
std::filesystem::path fresh_folder(const std::string& name) {
  static testing::TempFolder root("voxmerin-single");
  return root / name;
}

// Two holders in one process still compete: each opens the lock file itself.
TEST(LinuxSingleInstance, ASecondStartHandsItsArgumentsToTheFirst) {
  const auto folder = fresh_folder("forward");
  std::promise<SecondStart> received;
  auto first = make_linux_single_instance("ru.voxmerin.test", folder);
  auto role = first->acquire({}, "/", [&](SecondStart s) { received.set_value(s); });
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(*role, SingleInstanceRole::primary);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = make_linux_single_instance("ru.voxmerin.test", folder);
  auto second_role = second->acquire({"--show", "", "ärger with spaces"}, "/home/user", nullptr);
  ASSERT_TRUE(second_role) << second_role.error();
  EXPECT_EQ(*second_role, SingleInstanceRole::forwarded);
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const SecondStart start = got.get();
  EXPECT_EQ(start.working_directory, "/home/user");
  EXPECT_EQ(start.args, (std::vector<std::string>{"--show", "", "ärger with spaces"}));
}

TEST(LinuxSingleInstance, ReleaseLetsTheNextStartBecomePrimary) {
  const auto folder = fresh_folder("release");
  auto first = make_linux_single_instance("ru.voxmerin.test", folder);
  ASSERT_EQ(first->acquire({}, "/", nullptr).value(), SingleInstanceRole::primary);
  first->release();
  first->release();
  auto next = make_linux_single_instance("ru.voxmerin.test", folder);
  ASSERT_EQ(next->acquire({}, "/", nullptr).value(), SingleInstanceRole::primary);
  // A socket file left behind by a copy that is gone does not confuse the next holder.
  next.reset();
  std::ofstream(folder / "ru.voxmerin.test.sock") << "stale";
  auto again = make_linux_single_instance("ru.voxmerin.test", folder);
  EXPECT_EQ(again->acquire({}, "/", nullptr).value(), SingleInstanceRole::primary);
}

TEST(FakeSingleInstance, SharesOneLockPerHub) {
  FakeSingleInstanceHub hub;
  std::vector<std::string> seen;
  auto a = hub.make();
  ASSERT_EQ(a->acquire({}, "/", [&](SecondStart s) { seen = s.args; }).value(), SingleInstanceRole::primary);
  auto b = hub.make();
  EXPECT_EQ(b->acquire({"--hidden"}, "/", nullptr).value(), SingleInstanceRole::forwarded);
  EXPECT_EQ(seen, std::vector<std::string>{"--hidden"});
  a->release();
  EXPECT_EQ(b->acquire({}, "/", nullptr).value(), SingleInstanceRole::primary);
}

}  // namespace
}  // namespace voxmerin::platform
