#include <voxmerin/platform/single_instance.hpp>

#include <voxmerin/testing/temp_folder.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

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

// A client of the primary's socket that sends what it is given and keeps its
// side open until the test ends.
int raw_client(const std::filesystem::path& socket, const std::string& data) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the primary stopped reading
    off += static_cast<size_t>(n);
  }
  return fd;
}

// True while the primary keeps the connection open: nothing to read, no end.
bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

TEST(LinuxSingleInstance, ClientsThatSayNothingOrTooMuchDoNotHoldUpTheNextStart) {
  // A few silent clients, and more of them than the primary reads at once.
  for (const int idle_clients : {3, 40}) {
    SCOPED_TRACE(idle_clients);
    const auto folder = fresh_folder("stuck-" + std::to_string(idle_clients));
    std::vector<SecondStart> received;
    std::mutex mutex;
    auto first = make_linux_single_instance("ru.voxmerin.test", folder);
    ASSERT_EQ(first
                  ->acquire({}, "/",
                            [&](SecondStart s) {
                              std::lock_guard lock(mutex);
                              received.push_back(std::move(s));
                            })
                  .value(),
              SingleInstanceRole::primary);
    const auto socket = folder / "ru.voxmerin.test.sock";
    std::vector<int> idle;
    for (int i = 0; i < idle_clients; ++i)
      idle.push_back(raw_client(socket, i % 2 ? std::string("/tmp\0--he", 9) : ""));
    std::thread flood([&] { ::close(raw_client(socket, std::string(6 * 1024 * 1024, 'x'))); });

    // The next start is handed over all the same, within its own time limit.
    auto outcome = std::make_shared<std::promise<Result<SingleInstanceRole, std::string>>>();
    std::thread second_start([outcome, folder, idle_clients] {
      auto second = make_linux_single_instance("ru.voxmerin.test", folder);
      const auto started = std::chrono::steady_clock::now();
      outcome->set_value(second->acquire({"--show"}, "/home/user", nullptr));
      std::printf("hand-over beside %d silent clients: %lld ms\n", idle_clients,
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                          .count()));
    });
    auto future = outcome->get_future();
    const bool in_time = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    second_start.join();  // a start that hangs for good runs into the test's time-out here
    ASSERT_TRUE(in_time) << "the second start hangs";
    auto role = future.get();
    ASSERT_TRUE(role) << role.error();
    EXPECT_EQ(*role, SingleInstanceRole::forwarded);
    // It did not wait its turn behind the silent ones: the last of them is
    // still within its own time.
    EXPECT_TRUE(still_open(idle.back()));
    flood.join();
    // Clients that go away before a whole hand-over are no starts; a start
    // after them is handed over once their ends have been read.
    for (int fd : idle) ::close(fd);
    auto third = make_linux_single_instance("ru.voxmerin.test", folder);
    EXPECT_EQ(third->acquire({"--third"}, "/", nullptr).value(), SingleInstanceRole::forwarded);
    first->release();
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].args, std::vector<std::string>{"--show"});
    EXPECT_EQ(received[1].args, std::vector<std::string>{"--third"});
  }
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
