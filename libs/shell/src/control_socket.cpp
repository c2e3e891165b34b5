#include <voxmerin/shell/control_socket.hpp>
#include <voxmerin/shell/shell.hpp>

#include "page_inspection.hpp"

#include <fmt/format.h>
#include <voxmerin/json/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <vector>
#include <voxmerin/common/named_thread.hpp>
#include <unistd.h>

namespace voxmerin {

namespace {

// One client. Only the thread that reads it closes its descriptor, when it
// ends, under the lock: answers of commands still running then find the
// connection closed, never a descriptor number that meanwhile belongs to
// another file.
struct Connection {
  int fd = -1;
  std::mutex mutex;
  bool open = true;

  ~Connection() {
    if (fd >= 0) ::close(fd);  // a connection refused before any thread read it
  }

  // The reading thread's end: the client sees the end of the stream.
  void end() {
    std::lock_guard lock(mutex);
    open = false;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
  }

  // Wakes the reading thread, while there is one.
  void wake() {
    std::lock_guard lock(mutex);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // Answers come from the thread that finished the command: a client that
  // stops reading is cut off when a write stalls (the socket's send time
  // limit), so that it never holds that thread up.
  void write_line(const std::string& line) {
    std::lock_guard lock(mutex);
    if (!open) return;
    std::string data = line + "\n";
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        open = false;
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      off += static_cast<size_t>(n);
    }
  }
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
  // How long the acceptor waits before it tries again when the process (or
  // the system) is out of descriptors or memory for a new connection.
  static constexpr std::chrono::milliseconds kAcceptBackOff{100};

  Shell* shell = nullptr;
  ControlSocketLimits limits;
  std::string path;
  int listen_fd = -1;
  NamedThread acceptor;
  std::mutex mutex;
  std::condition_variable stopped;  // wakes the acceptor's back-off
  bool stopping = false;
  std::list<std::pair<std::shared_ptr<Connection>, NamedThread>> clients;

  // Under `mutex`: joins the threads of the connections that have ended
  // (their descriptors are closed already). What is left are the open
  // connections.
  void reap_finished_clients() {
    for (auto it = clients.begin(); it != clients.end();) {
      if (!it->second.is_finished()) {
        ++it;
        continue;
      }
      it->second.join();
      it = clients.erase(it);
    }
  }

  // The acceptor's loop: one thread per connection, up to the limit; a
  // connection over it is told so and closed. Only the socket's destruction
  // ends the loop; running out of descriptors makes it wait and try again.
  void accept_connections() {
    for (;;) {
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      const int accept_errno = errno;
      std::unique_lock lock(mutex);
      if (stopping) {
        if (client >= 0) ::close(client);
        return;
      }
      if (client < 0) {
        if (accept_errno == EINTR || accept_errno == ECONNABORTED) continue;
        // EMFILE, ENFILE, ENOBUFS, ENOMEM and the protocol errors pass; a
        // finished connection may give its descriptor back meanwhile.
        reap_finished_clients();
        stopped.wait_for(lock, kAcceptBackOff, [this] { return stopping; });
        continue;
      }
      reap_finished_clients();
      auto connection = std::make_shared<Connection>();
      connection->fd = client;
      const auto ms = std::max<std::chrono::milliseconds::rep>(1, limits.line_deadline.count());
      timeval send_limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
      ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
      if (clients.size() >= limits.max_connections) {
        connection->write_line(envelope(
            false, json_quote(fmt::format("control socket busy: {} connections are open", limits.max_connections))));
        continue;
      }
      auto thread = NamedThread::spawn("voxmerin-control-client", [this, connection] { serve(connection); });
      if (!thread) continue;
      clients.emplace_back(std::move(connection), std::move(thread.value()));
    }
  }

  void serve(std::shared_ptr<Connection> connection) {
    std::string buffer;
    std::vector<char> chunk(65536);
    // While part of a line has arrived, its end must come by this time.
    constexpr auto no_deadline = std::chrono::steady_clock::time_point::max();
    auto line_deadline = no_deadline;
    for (;;) {
      int timeout = -1;
      if (line_deadline != no_deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(line_deadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
      }
      pollfd p{connection->fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        connection->write_line(envelope(false, json_quote("invalid request: the line did not end in time")));
        break;
      }
      const ssize_t n = ready < 0 ? -1 : ::recv(connection->fd, chunk.data(), chunk.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk.data(), static_cast<size_t>(n));
      size_t newline;
      bool too_long = false, line_ended = false;
      while (!too_long && (newline = buffer.find('\n')) != std::string::npos) {
        too_long = newline > limits.max_line_bytes;
        if (!too_long) handle_line(connection, buffer.substr(0, newline));
        buffer.erase(0, newline + 1);
        line_ended = true;
      }
      if (too_long || buffer.size() > limits.max_line_bytes) {
        connection->write_line(envelope(
            false, json_quote(fmt::format("invalid request: the line is longer than {} bytes", limits.max_line_bytes))));
        break;
      }
      if (buffer.empty()) {
        line_deadline = no_deadline;
      } else if (line_deadline == no_deadline || line_ended) {
        line_deadline = std::chrono::steady_clock::now() + limits.line_deadline;
      }
    }
    connection->end();
  }

  void handle_line(const std::shared_ptr<Connection>& connection, const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    std::string window, cmd, args, error;
    if (!parse_request(line, window, cmd, args, error)) {
      connection->write_line(envelope(false, json_quote(error)));
      return;
    }
    Responder responder([connection](bool ok, std::string json) { connection->write_line(envelope(ok, json)); }, cmd);
    Invocation call{cmd, args, window, std::move(responder)};
    if (answer_page_inspection(*shell, call)) return;
    shell->invoke(std::move(call));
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
  auto impl = std::make_shared<Impl>();
  impl->shell = &shell;
  impl->limits = limits;
  impl->path = path;
  impl->listen_fd = fd;
  auto acceptor = NamedThread::spawn("voxmerin-control", [raw = impl.get()] { raw->accept_connections(); });
  if (!acceptor) {
    ::close(fd);
    ::unlink(path.c_str());
    return Err(acceptor.error());
  }
  impl->acceptor = std::move(acceptor.value());
  return std::unique_ptr<ControlSocket>(new ControlSocket(impl));
}

Result<std::unique_ptr<ControlSocket>, std::string> ControlSocket::start_from_environment(Shell& shell) {
  const char* path = std::getenv(kEnvironmentVariable);
  if (!path || !*path) return std::unique_ptr<ControlSocket>();
  return start(shell, path);
}

ControlSocket::~ControlSocket() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  ::shutdown(impl_->listen_fd, SHUT_RDWR);  // wakes the acceptor's accept4
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::list<std::pair<std::shared_ptr<Connection>, NamedThread>> clients;
  {
    std::lock_guard lock(impl_->mutex);
    clients.swap(impl_->clients);
  }
  for (auto& [connection, thread] : clients) {
    connection->wake();
    thread.join();
  }
  ::unlink(impl_->path.c_str());
}

}  // namespace voxmerin
