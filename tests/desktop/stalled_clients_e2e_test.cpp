// Clients that hold the program's sockets and never finish, on the real
// program: silent connections on the single-instance socket while a second
// start hands over; a control client that sends ten thousand requests and
// never reads while another client calls; more idle control connections than
// the socket serves at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/eventually.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A connection to a Unix socket that says nothing until closed; -1 when the
// connection failed.
int silent_client(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct SilentClients {
  std::vector<int> fds;
  SilentClients(const std::filesystem::path& socket, int count) {
    for (int i = 0; i < count; ++i) fds.push_back(silent_client(socket));
  }
  ~SilentClients() {
    for (int fd : fds) ::close(fd);
  }
  bool all_connected() const {
    return std::none_of(fds.begin(), fds.end(), [](int fd) { return fd < 0; });
  }
};

TEST(StalledClients, ASecondStartHandsOverWhateverSilentClientsHoldTheSingleInstanceSocket) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  DesktopProcess first(sandbox, {"--hidden"});
  ASSERT_TRUE(first.wait_for_event("app_ready")) << first.standard_error();
  const auto socket = sandbox.runtime() / "ru.voxmerin.desktop.sock";
  const auto notices = [&] {
    std::size_t n = 0;
    for (auto& r : first.records_of("desktop_notice_shown"))
      n += r.find("message")->as_string() == "Voxmerin уже запущен.";
    return n;
  };
  // None first, for comparison; then a few, then more than the program
  // reads at once.
  for (const int silent : {0, 3, 40}) {
    SCOPED_TRACE(silent);
    SilentClients clients(socket, silent);
    ASSERT_TRUE(clients.all_connected());
    const std::size_t before = notices();
    const auto started = Clock::now();
    DesktopProcess second(sandbox, {"--show"});
    auto exited = second.wait_exit(20s);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(exited) << "the second start hangs";
    EXPECT_EQ(exited->code, 0) << second.standard_error();
    std::printf("second start with %d silent clients: handed over and ended after %lld ms\n", silent, ms(took));
    ::testing::Test::RecordProperty("second_start_ms_" + std::to_string(silent), static_cast<int>(ms(took)));
    // The running copy got it.
    EXPECT_TRUE(eventually([&] { return notices() > before; }, 60s)) << "no notice for the second start";
  }
}

// The program, started and ready, and the call its control clients make.
class ControlClients : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXMERIN_NEED_DESKTOP_HARNESS();
    app.emplace(sandbox, std::vector<std::string>{"--hidden"});
    ASSERT_TRUE(app->wait_for_event("app_ready")) << app->standard_error();
  }

  const std::string call = R"({"window":"main","cmd":"get_widget_snapshot","args":{}})";
  DesktopSandbox sandbox;
  std::optional<DesktopProcess> app;
};

TEST_F(ControlClients, OneThatNeverReadsDoesNotDelayAnotherClientsCall) {
  // Ten thousand requests, many times the answers its socket holds, and
  // never a read: the program stops taking them once the answers pile up,
  // and cuts the client off after 10 s without a read.
  const int deaf = silent_client(sandbox.control_socket());
  ASSERT_GE(deaf, 0);
  std::thread flood([deaf, call = call] {
    std::string requests;
    for (int i = 0; i < 10000; ++i) requests += call + "\n";
    std::size_t sent = 0;
    while (sent < requests.size()) {
      const ssize_t n = ::send(deaf, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // cut off, or the test ends
      sent += static_cast<std::size_t>(n);
    }
  });
  // Another client calls again and again over the 12 s that follow, past
  // the time a stalled write could hold anything up.
  Clock::duration worst{};
  int calls = 0;
  const auto end = Clock::now() + 12s;
  while (Clock::now() < end) {
    const auto started = Clock::now();
    auto reply = DesktopProcess::control_request(sandbox.control_socket(), call);
    worst = std::max(worst, Clock::now() - started);
    ++calls;
    ASSERT_TRUE(reply && reply->find("ok")->as_bool()) << "call " << calls;
  }
  ::shutdown(deaf, SHUT_RDWR);
  flood.join();
  ::close(deaf);
  std::printf("%d calls beside a client that never reads: the slowest took %lld ms\n", calls, ms(worst));
  ::testing::Test::RecordProperty("slowest_call_ms", static_cast<int>(ms(worst)));
  // A write that waits for the deaf client would hold a call for 10 s.
  EXPECT_LT(worst, 5s);
}

TEST_F(ControlClients, IdleConnectionsLockNobodyOutPastTheIdleLimit) {
  // Seventy connections that say nothing: the socket serves 64 at a time.
  SilentClients idle(sandbox.control_socket(), 70);
  const auto opened = Clock::now();
  auto refused = DesktopProcess::control_request(sandbox.control_socket(), call);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->find("error")->as_string(), "control socket busy: 64 connections are open");
  // The idle ones are closed after 10 s: then a new client is served.
  std::optional<json::Value> reply;
  ASSERT_TRUE(eventually(
      [&] {
        reply = DesktopProcess::control_request(sandbox.control_socket(), call);
        return reply && reply->find("ok")->as_bool();
      },
      40s))
      << "still locked out";
  const auto served_after = Clock::now() - opened;
  std::printf("70 idle connections: a new client was served %lld ms after they were opened\n", ms(served_after));
  ::testing::Test::RecordProperty("served_after_ms", static_cast<int>(ms(served_after)));
  // And the idle connections were closed by the program.
  for (int fd : idle.fds) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
  }
}

}  // namespace
}  // namespace voxmerin::testing
