#include <voxmerin/common/named_thread.hpp>
#include <voxmerin/common/unique_fd.hpp>
#include <voxmerin/common/private_folder.hpp>
#include <voxmerin/common/user_temp.hpp>
#include <voxmerin/platform/single_instance.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <algorithm>
#include <mutex>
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
// this size, and sent at once. Each connection is read on its own deadline,
// side by side with the others, and at most kMaxHandOvers are read at once
// (a new one takes the place of the oldest): clients that connect and say
// nothing, or send too much, cannot hold up the start behind them.
constexpr size_t kMaxHandOverBytes = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kHandOverTime{2000};
constexpr size_t kMaxHandOvers = 16;
// How long the listener waits before it accepts again when the process is
// out of descriptors.
constexpr std::chrono::milliseconds kAcceptBackOff{100};

std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

// One hand-over being read.
struct HandOver {
  UniqueFd fd;
  std::chrono::steady_clock::time_point deadline;
  std::string data;
};

// What reading a hand-over's connection gave.
enum class ReadOutcome { more, complete, dropped };

ReadOutcome read_available(HandOver& h) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(h.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::more : ReadOutcome::dropped;
    // Every part of a hand-over ends with a NUL: a client that goes away
    // before it sent a whole one is no start.
    if (n == 0) return !h.data.empty() && h.data.back() == '\0' ? ReadOutcome::complete : ReadOutcome::dropped;
    h.data.append(chunk, static_cast<size_t>(n));
    if (h.data.size() > kMaxHandOverBytes) return ReadOutcome::dropped;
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
    if (first)
      start.working_directory = part;
    else
      start.args.push_back(part);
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
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) return Err(error_text("socket"));
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old_mask);
    if (bound != 0 || ::listen(listen_fd_, SOMAXCONN) != 0) return Err(error_text("bind"));
    socket_path_ = socket_path;
    stopping_ = false;
    auto listener = NamedThread::spawn(
        "voxmerin-single-instance", [this, callback = std::move(on_second_start)] { listen_for_hand_overs(callback); });
    if (!listener) return Err(listener.error());
    listener_ = std::move(listener.value());
    return SingleInstanceRole::primary;
  }

  void release() override {
    std::lock_guard lock(mutex_);
    if (listen_fd_ >= 0) {
      stopping_ = true;
      ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the listener's poll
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
  // The listener: every connection is read as its data arrives, each on its
  // own deadline; a complete hand-over is acknowledged and passed on.
  void listen_for_hand_overs(const std::function<void(SecondStart)>& callback) {
    using Clock = std::chrono::steady_clock;
    std::deque<HandOver> reading;  // oldest first
    auto accept_again = Clock::time_point::min();
    std::vector<pollfd> polled;
    while (!stopping_) {
      const auto now = Clock::now();
      std::erase_if(reading, [&](const HandOver& h) { return h.deadline <= now; });
      const bool accepting = now >= accept_again;
      auto wake = accepting ? Clock::time_point::max() : accept_again;
      polled.assign(1, pollfd{listen_fd_, static_cast<short>(accepting ? POLLIN : 0), 0});
      for (const HandOver& h : reading) {
        polled.push_back(pollfd{h.fd.get(), POLLIN, 0});
        wake = std::min(wake, h.deadline);
      }
      const int timeout = wake == Clock::time_point::max() ? -1 : static_cast<int>(time_left(wake).count());
      if (::poll(polled.data(), polled.size(), timeout) < 0) {
        // EINTR, or no memory, or a descriptor limit lowered below the number
        // polled: wait and try again.
        if (errno != EINTR) std::this_thread::sleep_for(kAcceptBackOff);
        continue;
      }
      if (stopping_) return;
      // The connections first: the slots of those that end are free again.
      std::vector<HandOver> complete;
      for (size_t i = reading.size(); i-- > 0;) {
        if (polled[i + 1].revents == 0) continue;
        const ReadOutcome outcome = read_available(reading[i]);
        if (outcome == ReadOutcome::more) continue;
        if (outcome == ReadOutcome::complete) complete.push_back(std::move(reading[i]));
        reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
      }
      for (HandOver& h : complete) {
        (void)::send(h.fd.get(), "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
        h.fd.reset();
        if (callback) callback(decode(h.data));
      }
      if (!(polled[0].revents & POLLIN)) continue;
      for (;;) {
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          // Out of descriptors (or memory): the connection stays queued.
          if (errno != EAGAIN && errno != EWOULDBLOCK) accept_again = Clock::now() + kAcceptBackOff;
          break;
        }
        if (reading.size() >= kMaxHandOvers) reading.pop_front();
        reading.push_back(HandOver{UniqueFd(client), Clock::now() + kHandOverTime, {}});
      }
    }
  }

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
  std::atomic<bool> stopping_{false};
  NamedThread listener_;
};

}  // namespace

std::unique_ptr<SingleInstance> make_linux_single_instance(const std::string& app_id,
                                                           const std::filesystem::path& folder) {
  return std::make_unique<LinuxSingleInstance>(app_id, folder);
}

Result<std::filesystem::path, std::string> default_single_instance_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    return std::filesystem::path(runtime);
  return user_temp_folder();
}

}  // namespace voxmerin::platform
