// Exchanges through the real helper program against a small HTTP server of
// the test's own on 127.0.0.1, and the helper's own faults with stand-in
// helper scripts.

#include "voxmerin/http_exchange/http_exchange.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::http_exchange {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Has to be far larger than the buffers between server and caller together, or the flow test could
// not tell a held-back body from a finished one.
constexpr std::size_t kBigBody = 16u << 20;

// One connection at a time, each answered by its request's path:
//   /hello        200 with two headers and "hello"
//   /echo         200, the request's line, headers and body as the body
//   /big          200 with kBigBody bytes, counting what went out
//   /redirect     302 to /hello
//   /missing      404 "no such thing"
//   /silent       reads the request and never answers
class TestServer {
 public:
  // Port 0 lets the system pick a free port, and getsockname reads it back. The socket listens
  // before the thread starts, so a client may connect as soon as the constructor returns.
  TestServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the answer loops, shutdown wakes a thread blocked in accept4,
  // and the socket is closed only after the join, when the thread can no longer use its number.
  ~TestServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Body bytes that send has accepted, which may still sit in socket buffers; the head is not
  // counted.
  std::size_t big_bytes_sent() const { return big_sent_; }

 private:
  void serve() {
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      // A small send buffer, so that what went out follows what the client took.
      const int small = 16'384;
      ::setsockopt(connection, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      answer(connection);
      ::close(connection);
    }
  }
  // Reads a whole request before it replies, then picks the reply by path. An unlisted path gets
  // no reply: the connection is just closed.
  void answer(int connection) {
    std::string request;
    char buffer[65'536];
    std::size_t head_end = std::string::npos;
    while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t body_length = 0;
    // The name is matched in this exact spelling and is 16 characters long with its space. The
    // test against head_end keeps the same text in a body from counting.
    if (const auto at = request.find("Content-Length: "); at != std::string::npos && at < head_end) {
      body_length = std::stoul(request.substr(at + 16));
    }
    while (request.size() < head_end + 4 + body_length) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // The text between the first two spaces: in GET /hello HTTP/1.1 they are at 3 and 10, which
    // gives 6 characters from 4.
    const std::string path =
        request.substr(request.find(' ') + 1, request.find(' ', request.find(' ') + 1) - request.find(' ') - 1);
    // Headers passed in must each end with a line break; Content-Length and Connection follow
    // them, the order the first test expects.
    const auto reply = [&](std::string_view status, std::string_view headers, std::string_view body) {
      const std::string text = "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) +
                               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                               std::string(body);
      (void)::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
    };
    if (path == "/hello") {
      reply("200 OK", "X-First: one\r\nX-Second:  two  \r\n", "hello");
    } else if (path == "/echo") {
      reply("200 OK", "", request);
    } else if (path == "/redirect") {
      reply("302 Found", "Location: /hello\r\n", "");
    } else if (path == "/missing") {
      reply("404 Not Found", "", "no such thing");
    } else if (path == "/big") {
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigBody) + "\r\nConnection: close\r\n\r\n";
      (void)::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string block(16'384, 'b');
      for (std::size_t sent = 0; sent < kBigBody && !stopping_;) {
        const ssize_t n = ::send(connection, block.data(), std::min(block.size(), kBigBody - sent), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
        big_sent_ = sent;
      }
    } else if (path == "/silent") {
      // MSG_DONTWAIT makes recv give -1 while the client is just waiting and 0 once it has closed,
      // so the loop lasts until the client leaves or the server stops.
      while (!stopping_ && ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT) != 0)
        std::this_thread::sleep_for(10ms);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> big_sent_{0};
};

// The server speaks plain HTTP, which the default protocols do not allow. The deadline bounds a
// test that would otherwise wait for longer.
HttpExchangeRequest get(const std::string& url) {
  HttpExchangeRequest request;
  request.url = url;
  request.protocols = "http";
  request.deadline = 20s;
  return request;
}

// The buffer is smaller than a full body chunk, so such a frame is given out over several reads.
// After a failure, which is recorded, the bytes so far are returned.
std::string read_all(HttpExchange& exchange) {
  std::string body;
  char buffer[10'000];
  for (;;) {
    auto n = exchange.read(buffer);
    EXPECT_TRUE(n.ok()) << (n ? "" : n.error().message);
    if (!n || *n == 0) return body;
    body.append(buffer, *n);
  }
}

TEST(HttpExchange, RequestsReachTheServerAndTheirAnswersComeBack) {
  TestServer server;
  auto hello = HttpExchange::start(get(server.url("/hello")));
  ASSERT_TRUE(hello.ok()) << hello.error().message;
  EXPECT_EQ((*hello)->head().status, 200);
  const std::vector<std::pair<std::string, std::string>> headers{
      {"X-First", "one"}, {"X-Second", "two"}, {"Content-Length", "5"}, {"Connection", "close"}};
  EXPECT_EQ((*hello)->head().headers, headers);
  EXPECT_EQ(read_all(**hello), "hello");
  EXPECT_EQ(*(*hello)->read(std::span<char>(std::string(8, ' ').data(), 8)), 0u) << "the end stays the end";

  // A body larger than a pipe holds, and the headers in their order.
  HttpExchangeRequest post = get(server.url("/echo"));
  post.method = "POST";
  // For libcurl a header name with nothing after the colon removes that header; this server never
  // sends the 100 Continue that an Expect would ask for.
  post.headers = {"Content-Type: application/json", "Authorization: Bearer secret", "Expect:"};
  post.body = std::string(300'000, 'p');
  auto echoed = collect_http_exchange(post, 1 << 20);
  ASSERT_TRUE(echoed.ok()) << echoed.error().message;
  EXPECT_FALSE(echoed->too_large);
  EXPECT_TRUE(echoed->body.starts_with("POST /echo HTTP/1.1\r\n"));
  const auto type = echoed->body.find("Content-Type: application/json\r\n");
  const auto key = echoed->body.find("Authorization: Bearer secret\r\n");
  // find gives npos, the largest value, for a missing text: a missing type fails here, but a
  // missing key would pass, hence the next check.
  EXPECT_LT(type, key);
  EXPECT_NE(key, std::string::npos);
  EXPECT_TRUE(echoed->body.ends_with("\r\n\r\n" + post.body));

  // The echo is far longer than 1000 bytes, so collecting stops at 1001 and the rest of the body
  // is left unread.
  auto cut = collect_http_exchange(post, 1000);
  ASSERT_TRUE(cut.ok());
  EXPECT_TRUE(cut->too_large);
  EXPECT_EQ(cut->body.size(), 1001u);
}

TEST(HttpExchange, TheBodyComesAsTheCallerTakesIt) {
  TestServer server;
  auto big = HttpExchange::start(get(server.url("/big")));
  ASSERT_TRUE(big.ok()) << big.error().message;
  char first[1000];
  ASSERT_EQ(*(*big)->read(first), 1000u);
  // Time for the server to fill the buffers; without it a low count could just mean that it had
  // not sent much yet.
  std::this_thread::sleep_for(700ms);
  // The client's piece, the pipe and the sockets' buffers: far from the body.
  EXPECT_LT(server.big_bytes_sent(), kBigBody / 2);
  EXPECT_EQ(read_all(**big).size(), kBigBody - 1000);
  EXPECT_EQ(server.big_bytes_sent(), kBigBody);
}

TEST(HttpExchange, RedirectsStatusesAndClientFailuresAreTheRequestsToChoose) {
  TestServer server;
  auto returned = HttpExchange::start(get(server.url("/redirect")));
  ASSERT_TRUE(returned.ok());
  EXPECT_EQ((*returned)->head().status, 302);

  HttpExchangeRequest follow = get(server.url("/redirect"));
  // With redirects followed, the head is that of the final response, not the 302.
  follow.max_redirects = 3;
  auto followed = collect_http_exchange(follow, 100);
  ASSERT_TRUE(followed.ok()) << followed.error().message;
  EXPECT_EQ(followed->head.status, 200);
  EXPECT_EQ(followed->body, "hello");

  auto missing = collect_http_exchange(get(server.url("/missing")), 100);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->head.status, 404);
  EXPECT_EQ(missing->body, "no such thing");
  HttpExchangeRequest failing = get(server.url("/missing"));
  failing.fail_on_http_error = true;
  auto failed = collect_http_exchange(failing, 100);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().curl_code, 22);  // CURLE_HTTP_RETURNED_ERROR
  EXPECT_EQ(failed.error().http_status, std::uint16_t{404});

  // A row without a message has only its code compared. The last row counts on nothing listening
  // on port 9.
  const struct {
    std::string url, protocols;
    int curl_code;
    std::string message;
  } refused[] = {
      {"127.0.0.1/hello", "http", 3, "the URL is not absolute"},  // CURLE_URL_MALFORMAT
      {server.url("/hello"), "https", 1, ""},                     // CURLE_UNSUPPORTED_PROTOCOL
      {"http://127.0.0.1:9/", "http", 7, ""},                     // CURLE_COULDNT_CONNECT
  };
  for (const auto& row : refused) {
    HttpExchangeRequest request = get(row.url);
    request.protocols = row.protocols;
    auto result = HttpExchange::start(request);
    ASSERT_FALSE(result.ok()) << row.url;
    EXPECT_EQ(result.error().curl_code, row.curl_code) << row.url << ": " << result.error().message;
    if (!row.message.empty()) {
      EXPECT_EQ(result.error().message, row.message);
    }
  }
}

TEST(HttpExchange, TimeOutsAndACancelEndTheExchange) {
  TestServer server;
  HttpExchangeRequest slow = get(server.url("/silent"));
  slow.head_timeout = 300ms;
  auto timed_out = HttpExchange::start(slow);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().timed_out);
  // The text is the helper's own: this side would say that the helper did not answer, and only
  // after 2300 ms, the 300 plus the grace.
  EXPECT_EQ(timed_out.error().message, "no response head within 300 ms");

  HttpExchangeRequest waiting = get(server.url("/silent"));
  CancelToken cancel;
  // The token is captured by value: the test rests on copies sharing one state, as start also
  // takes its own copy.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel.request();
  });
  const auto started = Clock::now();
  auto cancelled = HttpExchange::start(waiting, cancel);
  const auto took = Clock::now() - started;
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().cancelled);
  EXPECT_LT(took, 5s) << "ended by the cancel, not by the deadline of 20 s";
  // The token stays set, so start returns before it spawns a helper.
  EXPECT_FALSE(HttpExchange::start(get(server.url("/hello")), cancel).ok()) << "no request once cancelled";
}

class StandInHelper : public ::testing::Test {
 protected:
  // Makes the helper the exchange starts a shell script with `body`.
  void use_helper(const std::string& body) {
    const auto path = folder_.path() / "helper";
    // The temporary stream closes at the end of this statement; Linux will not execute a file that
    // is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    ::setenv("VOXMERIN_HTTP_HELPER", path.c_str(), 1);
  }
  void TearDown() override { ::setenv("VOXMERIN_HTTP_HELPER", saved_.c_str(), 1); }

  // Read when the fixture is built, before use_helper changes the variable.
  std::string saved_ = std::getenv("VOXMERIN_HTTP_HELPER") ? std::getenv("VOXMERIN_HTTP_HELPER") : "";
  testing::TempFolder folder_{"http-helper"};
};

TEST_F(StandInHelper, AHelperThatFailsFailsTheExchangeAndNeverHangsIt) {
  HttpExchangeRequest request = get("http://127.0.0.1:9/");
  // With the grace of 2 s this gives the 2500 ms in the messages below.
  request.deadline = 500ms;
  // The cat takes in the request up to the end of input, so the fault comes in the answer. The g
  // of garbage is byte 103. With exec, sleep takes the place of the shell, so the kill reaches it
  // and leaves no child behind. The last row's request fits in the pipe, so there too it is the
  // wait for an answer that runs out.
  const struct {
    std::string script;
    bool timed_out;
    std::string message;
  } rows[] = {
      {"cat >/dev/null; printf 'garbage!'; exec sleep 60", false,
       "the HTTP helper sent an unreadable answer: unknown frame kind 103 (signal: 9)"},
      {"cat >/dev/null; exit 3", false, "the HTTP helper ended without an answer (exit code: 3)"},
      {"cat >/dev/null; kill -SEGV $$", false, "the HTTP helper ended without an answer (signal: 11)"},
      {"cat >/dev/null; exec sleep 60", true, "the HTTP helper did not answer within 2500 ms"},
      {"exec sleep 60", true, "the HTTP helper did not answer within 2500 ms"},  // takes no request
  };
  for (const auto& row : rows) {
    use_helper(row.script);
    const auto started = Clock::now();
    auto result = HttpExchange::start(request);
    ASSERT_FALSE(result.ok()) << row.script;
    EXPECT_EQ(result.error().timed_out, row.timed_out) << row.script;
    EXPECT_EQ(result.error().message, row.message) << row.script;
    EXPECT_LT(Clock::now() - started, 10s) << row.script;
  }

  ::setenv("VOXMERIN_HTTP_HELPER", (folder_.path() / "absent").c_str(), 1);
  auto absent = HttpExchange::start(request);
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(absent.error().message.starts_with("cannot start the HTTP helper: ")) << absent.error().message;
}

}  // namespace
}  // namespace voxmerin::http_exchange
