#include <voxmerin/shell/control_socket.hpp>
#include <voxmerin/shell/shell.hpp>

#include "page_inspection.hpp"

#include <fmt/format.h>
#include <voxmerin/json/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

struct Connection {
  int fd = -1;
  std::mutex mutex;
  bool open = true;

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
  Shell* shell = nullptr;
  ControlSocketLimits limits;
  std::string path;
  int listen_fd = -1;
  NamedThread acceptor;
  std::mutex mutex;
  bool stopping = false;
  std::list<std::pair<std::shared_ptr<Connection>, NamedThread>> clients;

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
    std::lock_guard lock(connection->mutex);
    connection->open = false;
    ::shutdown(connection->fd, SHUT_RDWR);  // the client sees the end; the fd is closed with the socket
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
  if (::listen(fd, 8) != 0) {
    const int e = errno;
    ::close(fd);
    return Err(fmt::format("listen {}: {}", path, std::strerror(e)));
  }
  auto impl = std::make_shared<Impl>();
  impl->shell = &shell;
  impl->limits = limits;
  impl->path = path;
  impl->listen_fd = fd;
  auto acceptor = NamedThread::spawn("voxmerin-control", [raw = impl.get()] {
    for (;;) {
      const int client = ::accept4(raw->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(raw->mutex);
      if (raw->stopping) {
        ::close(client);
        return;
      }
      const auto ms = std::max<std::chrono::milliseconds::rep>(1, raw->limits.line_deadline.count());
      timeval send_limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
      ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
      auto connection = std::make_shared<Connection>();
      connection->fd = client;
      auto thread = NamedThread::spawn("voxmerin-control-client", [raw, connection] { raw->serve(connection); });
      if (!thread) {
        ::close(client);
        continue;
      }
      raw->clients.emplace_back(connection, std::move(thread.value()));
    }
  });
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
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  ::close(impl_->listen_fd);
  impl_->acceptor.join();
  std::list<std::pair<std::shared_ptr<Connection>, NamedThread>> clients;
  {
    std::lock_guard lock(impl_->mutex);
    clients.swap(impl_->clients);
  }
  for (auto& [connection, thread] : clients) {
    ::shutdown(connection->fd, SHUT_RDWR);
    thread.join();
    std::lock_guard lock(connection->mutex);
    connection->open = false;
    ::close(connection->fd);
  }
  ::unlink(impl_->path.c_str());
}

}  // namespace voxmerin
