// The error-report client destroyed while its endpoint hangs: the sender
// thread must not outlive the client with a pointer into it. Built and run
// with AddressSanitizer, so a sender touching the freed client fails here.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "crash_client.hpp"
#include "voxmerin/common/unique_fd.hpp"

// Leaks are not what this test looks for (the HTTP library keeps global state).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace voxmerin {
namespace {

using namespace std::chrono_literals;

// Accepts connections on 127.0.0.1 and reads requests without ever answering.
class HangingEndpoint {
 public:
  HangingEndpoint() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      client_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client_) connected_ = true;
    });
  }
  ~HangingEndpoint() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }
  bool connected() const { return connected_; }
  // Ends the hang: a transfer still waiting on it returns at once.
  void hang_up() {
    thread_.join();
    thread_ = std::thread([] {});
    client_.reset();
  }

 private:
  UniqueFd listener_;
  UniqueFd client_;
  int port_ = 0;
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

TEST(CrashClientShutdown, DestroyedWhileTheEndpointHangs) {
  HangingEndpoint endpoint;
  auto dsn = parse_dsn("http://public-key@127.0.0.1:" + std::to_string(endpoint.port()) + "/42");
  ASSERT_TRUE(dsn) << dsn.error();

  auto client = std::make_unique<CrashClient>(CrashClientConfig{*dsn, "1.0.0", "test", "1.0.0", std::nullopt});
  CrashEvent event;
  event.message = "endpoint hangs";
  ASSERT_TRUE(client->capture(std::move(event)));
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!endpoint.connected() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(endpoint.connected());

  // The report is in flight and will not be answered. Dropping the client
  // waits for the queue (2 s), then cuts the transfer short.
  const auto started = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);

  // Were the sender still running, it would now return from the transfer
  // and touch the client's freed state.
  endpoint.hang_up();
  std::this_thread::sleep_for(200ms);
}

}  // namespace
}  // namespace voxmerin
