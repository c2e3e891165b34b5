#include <voxmerin/shell/control_socket.hpp>
#include <voxmerin/shell/shell.hpp>

#include "page_inspection.hpp"

#include <fmt/format.h>
#include <voxmerin/json/json.hpp>

#include <voxmerin/common/named_thread.hpp>
#include <voxmerin/common/unique_fd.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace voxmerin {

namespace {

using Steady = std::chrono::steady_clock;
constexpr auto kNever = Steady::time_point::max();

// A connection stops taking requests while this many of its requests are
// still running, or while this much of its answers waits for the client to
// read it: one client's pile of requests never crowds out the others'.
constexpr std::size_t kMaxRequestsInFlight = 16;
constexpr std::size_t kMaxQueuedAnswerBytes = 1024 * 1024;

// Wakes the socket's thread from the threads that answer commands. Shared
// with the answers still to come, which may outlive the socket.
struct Waker {
  UniqueFd fd;  // an eventfd
  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(fd.get(), &one, sizeof one);
  }
  void clear() const {
    std::uint64_t count;
    (void)!::read(fd.get(), &count, sizeof count);
  }
};

// The answers of one connection: added by whichever thread finished a
// command, sent by the socket's thread without ever waiting for the client.
struct Outbox {
  std::mutex mutex;
  std::string queued;  // answer lines not yet sent, from `sent` on
  std::size_t sent = 0;
  std::size_t in_flight = 0;  // requests handed on and not answered yet
  bool open = true;           // false once the connection closes: later answers are dropped

  std::size_t waiting() const { return queued.size() - sent; }

  void add(const std::string& line) {
    if (!open) return;
    queued += line;
    queued.push_back('\n');
  }
};

// One client, owned by the socket's thread.
struct Connection {
  UniqueFd fd;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  std::string input;                          // received, not yet handled
  Steady::time_point line_deadline = kNever;  // while part of a line has arrived
  Steady::time_point last_activity;
  Steady::time_point stalled_since = kNever;  // since when queued answers find no room
  bool closing = false;                       // send what is queued, then close
};

std::string envelope(bool ok, const std::string& json) {
  return ok ? "{\"ok\":true,\"value\":" + json + "}" : "{\"ok\":false,\"error\":" + json + "}";
}

// Reads the request line {"window", "cmd", "args"}; args comes back as JSON
// text, "window" defaults to "main".
bool parse_request(const std::string& line, std::string& window, std::string& cmd, std::string& args,
                   std::string& error) {
  auto value = json::parse(line);
  if (!value) {
    error = "invalid request: " + value.error().full_text();
    return false;
  }
  const json::Value* c = value->find("cmd");
  if (!c || !c->is_string()) {
    error = "invalid request: `cmd` must be a string";
    return false;
  }
  cmd = c->as_string();
  const json::Value* w = value->find("window");
  window = w && w->is_string() ? w->as_string() : "main";
  const json::Value* a = value->find("args");
  auto text = json::to_compact(a ? *a : json::Value());
  if (!text) {
    error = "invalid request: " + text.error().message;
    return false;
  }
  args = std::move(text).value();
  return true;
}

}  // namespace

struct ControlSocket::Impl {
  // How long the socket waits before it accepts again when the process (or
  // the system) is out of descriptors or memory for a new connection.
  static constexpr std::chrono::milliseconds kAcceptBackOff{100};

  Shell* shell = nullptr;
  ControlSocketLimits limits;
  std::string path;
  int listen_fd = -1;
  std::shared_ptr<Waker> waker;
  std::atomic<bool> stopping{false};
  NamedThread thread;

  // The socket's thread: accepts, reads requests, sends answers and keeps
  // every connection's time limits, never waiting for any one client.
  void run() {
    std::list<Connection> connections;
    auto accept_again = Steady::time_point::min();
    std::vector<pollfd> polled;
    while (!stopping) {
      const auto now = Steady::now();
      auto wake = accept_again > now ? accept_again : kNever;
      polled.clear();
      polled.push_back(pollfd{waker->fd.get(), POLLIN, 0});
      polled.push_back(pollfd{listen_fd, static_cast<short>(accept_again > now ? 0 : POLLIN), 0});
      for (auto it = connections.begin(); it != connections.end();) {
        const std::optional<short> events = tend(*it, now, wake);
        if (!events) {
          close(*it);
          it = connections.erase(it);
          continue;
        }
        polled.push_back(pollfd{it->fd.get(), *events, 0});
        ++it;
      }
      int timeout = -1;
      if (wake != kNever) {
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
            0, std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));
      }
      if (::poll(polled.data(), polled.size(), timeout) < 0) {
        // Only EINTR, or a descriptor limit lowered below the number polled
        // (EINVAL), or no memory: wait and try again.
        if (errno != EINTR) std::this_thread::sleep_for(kAcceptBackOff);
        continue;
      }
      if (stopping) break;
      if (polled[0].revents) waker->clear();
      std::size_t i = 2;
      for (Connection& c : connections) {
        const short revents = polled[i++].revents;
        if (revents & (POLLIN | POLLHUP | POLLERR)) receive(c, revents);
      }
      if (polled[1].revents & POLLIN) accept_connections(connections, accept_again);
    }
    for (Connection& c : connections) close(c);
  }

  // Keeps one connection's limits and sends what it can; the poll events it
  // waits for, or none when it is to be closed. `wake` comes down to its
  // next time limit.
  std::optional<short> tend(Connection& c, Steady::time_point now, Steady::time_point& wake) {
    if (c.line_deadline <= now && !c.closing) {
      fail(c, "invalid request: the line did not end in time");
    }
    handle_lines(c);
    const auto sent = flush(c, now);
    if (!sent) return std::nullopt;
    const auto [waiting, in_flight] = *sent;
    if (c.closing && waiting == 0) return std::nullopt;
    // A client that takes none of its answers for the whole time limit has
    // stopped reading: it is cut off.
    if (waiting != 0) {
      if (c.stalled_since + limits.line_deadline <= now) return std::nullopt;
      wake = std::min(wake, c.stalled_since + limits.line_deadline);
    }
    if (!c.closing) wake = std::min(wake, c.line_deadline);
    // Nothing asked, nothing owed: a connection idle past the limit goes, so
    // that idle ones cannot keep the connection slots.
    if (c.input.empty() && in_flight == 0 && waiting == 0) {
      if (c.last_activity + limits.idle_limit <= now) return std::nullopt;
      wake = std::min(wake, c.last_activity + limits.idle_limit);
    }
    short events = waiting != 0 ? POLLOUT : 0;
    if (takes_requests(c, in_flight, waiting)) events |= POLLIN;
    return events;
  }

  bool takes_requests(const Connection& c, std::size_t in_flight, std::size_t waiting) const {
    return !c.closing && in_flight < kMaxRequestsInFlight && waiting < kMaxQueuedAnswerBytes;
  }

  bool takes_requests(const Connection& c) const {
    std::lock_guard lock(c.outbox->mutex);
    return takes_requests(c, c.outbox->in_flight, c.outbox->waiting());
  }

  struct Backlog {
    std::size_t waiting;    // bytes of answers not sent yet
    std::size_t in_flight;  // requests not answered yet
  };

  // Sends queued answers as far as the client takes them; what is still
  // owed, or none when the connection failed.
  std::optional<Backlog> flush(Connection& c, Steady::time_point now) {
    std::lock_guard lock(c.outbox->mutex);
    Outbox& out = *c.outbox;
    bool progress = false;
    while (out.waiting() != 0) {
      const ssize_t n = ::send(c.fd.get(), out.queued.data() + out.sent, out.waiting(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return std::nullopt;
      out.sent += static_cast<std::size_t>(n);
      progress = true;
    }
    if (progress) c.last_activity = now;
    if (out.waiting() == 0 || out.sent >= kMaxQueuedAnswerBytes) {
      out.queued.erase(0, out.sent);  // what was sent goes
      out.sent = 0;
    }
    if (out.waiting() == 0) {
      c.stalled_since = kNever;
    } else if (progress || c.stalled_since == kNever) {
      c.stalled_since = now;
    }
    return Backlog{out.waiting(), out.in_flight};
  }

  // The client has gone (or its connection failed): so has its work.
  void drop(Connection& c) {
    c.closing = true;
    std::lock_guard lock(c.outbox->mutex);
    c.outbox->open = false;
    c.outbox->queued.clear();
    c.outbox->sent = 0;
  }

  void receive(Connection& c, short revents) {
    if (!takes_requests(c)) {
      // Requests are not read now; a client that hung up meanwhile is gone.
      if (revents & (POLLHUP | POLLERR)) drop(c);
      return;
    }
    char chunk[65536];
    ssize_t n;
    do {
      n = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      drop(c);
      return;
    }
    const auto now = Steady::now();
    c.last_activity = now;
    const bool line_ended = std::memchr(chunk, '\n', static_cast<std::size_t>(n)) != nullptr;
    c.input.append(chunk, static_cast<std::size_t>(n));
    handle_lines(c);
    if (c.closing) return;
    // The part of a line that has come: its end must come within the limit.
    const std::size_t line_end = c.input.rfind('\n');
    const std::size_t partial = line_end == std::string::npos ? c.input.size() : c.input.size() - line_end - 1;
    if (partial > limits.max_line_bytes) {
      fail(c, fmt::format("invalid request: the line is longer than {} bytes", limits.max_line_bytes));
    } else if (partial == 0) {
      c.line_deadline = kNever;
    } else if (c.line_deadline == kNever || line_ended) {
      c.line_deadline = now + limits.line_deadline;
    }
  }

  // Hands on the complete request lines, as many as the connection may have
  // running at once.
  void handle_lines(Connection& c) {
    while (takes_requests(c)) {
      const std::size_t newline = c.input.find('\n');
      if (newline == std::string::npos) return;
      if (newline > limits.max_line_bytes) {
        fail(c, fmt::format("invalid request: the line is longer than {} bytes", limits.max_line_bytes));
        return;
      }
      const std::string line = c.input.substr(0, newline);
      c.input.erase(0, newline + 1);
      handle_line(c, line);
    }
  }

  void handle_line(Connection& c, const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    std::string window, cmd, args, error;
    if (!parse_request(line, window, cmd, args, error)) {
      std::lock_guard lock(c.outbox->mutex);
      c.outbox->add(envelope(false, json_quote(error)));
      return;
    }
    {
      std::lock_guard lock(c.outbox->mutex);
      ++c.outbox->in_flight;
    }
    // Called on the thread that finished the command (or here, for a
    // refusal): it only queues the line and wakes the socket's thread.
    Responder responder(
        [outbox = c.outbox, waker = waker](bool ok, std::string json) {
          {
            std::lock_guard lock(outbox->mutex);
            --outbox->in_flight;
            outbox->add(envelope(ok, json));
          }
          waker->wake();
        },
        cmd);
    Invocation call{cmd, args, window, std::move(responder)};
    if (answer_page_inspection(*shell, call)) return;
    shell->invoke(std::move(call));
  }

  // Answers with an error, then closes once the answers queued so far are
  // sent; the requests still running are answered to nobody.
  void fail(Connection& c, const std::string& error) {
    std::lock_guard lock(c.outbox->mutex);
    c.outbox->add(envelope(false, json_quote(error)));
    c.outbox->open = false;
    c.closing = true;
  }

  void close(Connection& c) {
    drop(c);
    ::shutdown(c.fd.get(), SHUT_RDWR);
    c.fd.reset();
  }

  // Accepts what is waiting: one more connection than the limit allows is
  // told so and closed. Out of descriptors, the socket waits and tries again.
  void accept_connections(std::list<Connection>& connections, Steady::time_point& accept_again) {
    for (;;) {
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // EMFILE, ENFILE, ENOBUFS, ENOMEM: the connection waits in the queue.
        if (errno != EAGAIN && errno != EWOULDBLOCK) accept_again = Steady::now() + kAcceptBackOff;
        return;
      }
      UniqueFd fd(client);
      if (connections.size() >= limits.max_connections) {
        const std::string busy =
            envelope(false,
                     json_quote(fmt::format("control socket busy: {} connections are open", limits.max_connections))) +
            "\n";
        (void)::send(fd.get(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        continue;
      }
      Connection& c = connections.emplace_back();
      c.fd = std::move(fd);
      c.last_activity = Steady::now();
    }
  }
};

ControlSocket::ControlSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ControlSocket>, std::string> ControlSocket::start(Shell& shell, const std::string& path,
                                                                         ControlSocketLimits limits) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Err(fmt::format("control socket path `{}` is empty or too long", path));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Err(fmt::format("`{}` exists and is not a socket", path));
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(fmt::format("socket: {}", std::strerror(errno)));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    return Err(fmt::format("bind {}: {}", path, std::strerror(bind_errno)));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return Err(fmt::format("listen {}: {}", path, std::strerror(e)));
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Err(fmt::format("eventfd: {}", std::strerror(e)));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto impl = std::make_shared<Impl>();
  impl->shell = &shell;
  impl->limits = limits;
  impl->path = path;
  impl->listen_fd = fd;
  impl->waker = std::make_shared<Waker>(Waker{UniqueFd(wake_fd)});
  auto thread = NamedThread::spawn("voxmerin-control", [raw = impl.get()] { raw->run(); });
  if (!thread) {
    ::close(fd);
    ::unlink(path.c_str());
    return Err(thread.error());
  }
  impl->thread = std::move(thread.value());
  return std::unique_ptr<ControlSocket>(new ControlSocket(impl));
}

Result<std::unique_ptr<ControlSocket>, std::string> ControlSocket::start_from_environment(Shell& shell) {
  const char* path = std::getenv(kEnvironmentVariable);
  if (!path || !*path) return std::unique_ptr<ControlSocket>();
  return start(shell, path);
}

ControlSocket::~ControlSocket() {
  impl_->stopping = true;
  impl_->waker->wake();
  impl_->thread.join();  // the thread closes the connections as it ends
  ::close(impl_->listen_fd);
  ::unlink(impl_->path.c_str());
}

}  // namespace voxmerin
