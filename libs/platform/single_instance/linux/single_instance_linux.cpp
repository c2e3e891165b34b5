#include <voxmerin/common/named_thread.hpp>
#include <voxmerin/common/private_folder.hpp>
#include <voxmerin/common/user_temp.hpp>
#include <voxmerin/platform/single_instance.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace voxmerin::platform {

namespace {

std::string error_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A hand-over is a working folder and the arguments of one start: far below
// this size, and sent at once. A client that sends more, or does not finish in
// time, is dropped, so that it cannot hold up the starts behind it.
constexpr size_t kMaxHandOverBytes = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kHandOverTime{2000};

std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

// Reads one hand-over up to the sender's end of writing; nullopt when it is
// larger than allowed, takes too long or the connection fails.
std::optional<std::string> read_hand_over(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kHandOverTime;
  std::string data;
  std::vector<char> chunk(65536);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(time_left(deadline).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(chunk.data(), static_cast<size_t>(n));
    if (data.size() > kMaxHandOverBytes) return std::nullopt;
  }
}

// Bounds every blocking read and write on `fd` by `limit`.
void set_socket_time_limit(int fd, std::chrono::milliseconds limit) {
  const auto ms = std::max<std::chrono::milliseconds::rep>(1, limit.count());
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The hand-over: the working folder and each argument, each ended by a NUL.
std::string encode(const std::vector<std::string>& args, const std::string& cwd) {
  std::string out = cwd;
  out.push_back('\0');
  for (const auto& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

SecondStart decode(const std::string& data) {
  SecondStart start;
  size_t pos = 0;
  bool first = true;
  while (pos < data.size()) {
    const size_t end = data.find('\0', pos);
    const std::string part = data.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (first) start.working_directory = part;
    else start.args.push_back(part);
    first = false;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return start;
}

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size());
  return true;
}

class LinuxSingleInstance : public SingleInstance {
 public:
  LinuxSingleInstance(std::string app_id, std::filesystem::path folder)
      : app_id_(std::move(app_id)), folder_(std::move(folder)) {}
  ~LinuxSingleInstance() override { release(); }

  Result<SingleInstanceRole, std::string> acquire(const std::vector<std::string>& args, const std::string& cwd,
                                                  std::function<void(SecondStart)> on_second_start) override {
    (void)create_private_folders(folder_);
    ::chmod(folder_.c_str(), 0700);
    const auto lock_path = folder_ / (app_id_ + ".lock");
    const auto socket_path = folder_ / (app_id_ + ".sock");
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return Err(error_text("open lock file"));
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(lock_fd_);
      lock_fd_ = -1;
      if (e != EWOULDBLOCK) return Err(std::string("flock: ") + std::strerror(e));
      return forward(socket_path, encode(args, cwd));
    }
    // We hold the lock: whatever socket is left belongs to a copy that is gone.
    ::unlink(socket_path.c_str());
    sockaddr_un addr;
    if (!make_address(socket_path, addr)) return Err(std::string("socket path too long"));
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return Err(error_text("socket"));
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old_mask);
    if (bound != 0 || ::listen(listen_fd_, 8) != 0) return Err(error_text("bind"));
    socket_path_ = socket_path;
    auto listener = NamedThread::spawn("voxmerin-single-instance", [this, callback = std::move(on_second_start)] {
      for (;;) {
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR) continue;
          return;
        }
        set_socket_time_limit(client, kHandOverTime);
        std::optional<std::string> data = read_hand_over(client);
        if (data) write_all(client, "ok");
        ::close(client);
        if (data && callback) callback(decode(*data));
      }
    });
    if (!listener) return Err(listener.error());
    listener_ = std::move(listener.value());
    return SingleInstanceRole::primary;
  }

  void release() override {
    std::lock_guard lock(mutex_);
    if (listen_fd_ >= 0) {
      ::shutdown(listen_fd_, SHUT_RDWR);
      listener_.join();
      ::close(listen_fd_);
      listen_fd_ = -1;
      ::unlink(socket_path_.c_str());
    }
    if (lock_fd_ >= 0) {
      ::close(lock_fd_);  // drops the flock
      lock_fd_ = -1;
    }
  }

 private:
  // The lock holder may still be setting up its socket: try for a while.
  Result<SingleInstanceRole, std::string> forward(const std::filesystem::path& socket_path, const std::string& data) {
    sockaddr_un addr;
    if (!make_address(socket_path, addr)) return Err(std::string("socket path too long"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string last_error = "no answer";
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return Err(error_text("socket"));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        set_socket_time_limit(fd, time_left(deadline));
        const bool sent = write_all(fd, data);
        ::shutdown(fd, SHUT_WR);
        char ack[2];
        const bool acked = sent && ::recv(fd, ack, sizeof ack, MSG_WAITALL) == 2;
        ::close(fd);
        if (acked) return SingleInstanceRole::forwarded;
        last_error = "the running copy did not acknowledge";
      } else {
        last_error = error_text("connect");
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Err("cannot reach the running copy: " + last_error);
  }

  std::string app_id_;
  std::filesystem::path folder_;
  std::filesystem::path socket_path_;
  std::mutex mutex_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  NamedThread listener_;
};

}  // namespace

std::unique_ptr<SingleInstance> make_linux_single_instance(const std::string& app_id,
                                                           const std::filesystem::path& folder) {
  return std::make_unique<LinuxSingleInstance>(app_id, folder);
}

Result<std::filesystem::path, std::string> default_single_instance_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') return std::filesystem::path(runtime);
  return user_temp_folder();
}

}  // namespace voxmerin::platform
