/*
 * One background thread accepts connections one at a time, reads just enough HTTP to find the end
 * of the body, answers, and stores the request under the mutex. Tests wait on their own thread
 * through wait_for, which the condition variable wakes after each connection. The constructor has
 * the server listening before it returns, so the port can be used at once.
 */
#pragma once

// A tiny HTTP server on 127.0.0.1 that answers every request with 200 and
// keeps what it received, for tests of code that sends reports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voxmerin::testing_support {

struct SinkRequest {
  std::string head;  // request line and headers
  std::string body;
};

class HttpSink {
 public:
  HttpSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one, and getsockname then tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes the blocked accept4 fail, which ends serve. Without it, join would wait
  // forever.
  ~HttpSink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

  // Waits until `count` requests have arrived (or five seconds passed).
  std::vector<SinkRequest> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return requests_.size() >= count; });
    // A copy made under the lock. After a timeout it can hold fewer than `count` entries, so
    // callers must check the size.
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string data;
      char buf[4096];
      std::size_t header_end = std::string::npos;
      std::size_t length = 0;
      for (;;) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
          std::string lower = data.substr(0, header_end);
          // Header names are case-insensitive, so the search runs on a lowered copy.
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          const auto at = lower.find("content-length:");
          if (at != std::string::npos) length = std::stoul(lower.substr(at + 15));
        }
        // The 4 is the blank line's "\r\n\r\n". With header_end at 100 and a length of 20, the
        // request is complete at 124 bytes.
        if (header_end != std::string::npos && data.size() >= header_end + 4 + length) break;
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)::write(client, answer.data(), answer.size());
      ::close(client);
      std::lock_guard lock(mutex_);
      // A connection that closes before its headers end is not counted as a request.
      if (header_end != std::string::npos) {
        requests_.push_back({data.substr(0, header_end), data.substr(header_end + 4)});
      }
      arrived_.notify_all();
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<SinkRequest> requests_;
};

}  // namespace voxmerin::testing_support
