// Tests that start the shell test host as a process of its own: single
// instance, restart, and the tray read over D-Bus.
#include <voxmerin/testing/harness.hpp>
#include <voxmerin/testing/status_notifier.hpp>
#include <voxmerin/testing/temp_folder.hpp>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace voxmerin::testing {
namespace {

// A child process whose standard output is read line by line.
class Host {
 public:
  explicit Host(const std::vector<std::string>& args) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> all = {VOXMERIN_SHELL_TEST_HOST};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }

  ~Host() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      wait_exit(std::chrono::seconds(10));
      if (!exited_) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
      }
    }
    ::close(out_);
  }

  // The next line of output, or nullopt at the deadline or end of output.
  std::optional<std::string> line(std::chrono::milliseconds deadline = std::chrono::seconds(30),
                                  const std::function<void()>& while_waiting = {}) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      if (while_waiting) while_waiting();
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char chunk[512];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(n));
      }
    }
  }

  // Skips lines until one equals `want`.
  bool expect_line(const std::string& want, const std::function<void()>& while_waiting = {}) {
    while (auto l = line(std::chrono::seconds(30), while_waiting)) {
      if (*l == want) return true;
    }
    return false;
  }

  std::optional<int> wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

// A folder of the test's own below the test binary's temp folder, removed at exit.
std::string fresh_folder(const std::string& name) {
  static TempFolder root("voxmerin-host");
  return (root / name).string();
}

TEST(ShellProcess, ASecondInstanceForwardsItsArgumentsAndExitsZero) {
  VOXMERIN_NEED_ENV("DISPLAY");
  const std::string folder = fresh_folder("single");
  Host first({"--single-instance", folder});
  ASSERT_TRUE(first.expect_line("role primary"));
  ASSERT_TRUE(first.expect_line("ready"));

  // A client that connects, sends half a hand-over and never finishes does not
  // hold up the next start (it is dropped after a short while).
  const int stuck = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socket_path = folder + "/ru.voxmerin.test-host.sock";
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(stuck, "/tmp", 4), 4);

  Host second({"--single-instance", folder, "--show", "файл с пробелами.wav"});
  EXPECT_EQ(second.line(std::chrono::seconds(10)), "role forwarded");
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(10)), 0);
  ::close(stuck);
  EXPECT_TRUE(first.expect_line("second-start " + std::filesystem::current_path().string() + " --single-instance " +
                                folder + " --show файл с пробелами.wav"));
}

TEST(ShellProcess, ARestartLetsGoOfTheLockBeforeTheNewImageStarts) {
  const std::string folder = fresh_folder("restart");
  Host host({"--restart", "--single-instance", folder});
  EXPECT_EQ(host.line(), "start 1");
  EXPECT_EQ(host.line(), "role primary");
  EXPECT_EQ(host.line(), "start 2");
  EXPECT_EQ(host.line(), "role primary");
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(ShellProcess, TheTrayMenuIsReadOverDBus) {
  VOXMERIN_NEED_ENV("DISPLAY");
  VOXMERIN_NEED_ENV("DBUS_SESSION_BUS_ADDRESS");
  FakeWatcher watcher;
  const std::string icon = std::string(VOXMERIN_SOURCE_DIR) + "/libs/shell/tests/testpage/backgrounds/icon.png";
  Host host({"--tray", icon});
  ASSERT_TRUE(host.expect_line("ready", FakeWatcher::pump));
  ASSERT_TRUE(watcher.wait_for_item(std::chrono::seconds(30))) << "the tray item never registered";
  std::string error;
  const std::vector<MenuEntry> entries = read_tray_menu(watcher, &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].label, "Открыть Voxmerin");
  EXPECT_TRUE(entries[0].enabled);
  EXPECT_EQ(entries[1].type, "separator");
  EXPECT_EQ(entries[2].label, "Выход");
  EXPECT_FALSE(entries[2].enabled);

  // Clicking an item over D-Bus reaches the program's handler.
  ASSERT_TRUE(click_tray_entry(watcher, entries[0].id, &error)) << error;
  EXPECT_TRUE(host.expect_line("tray-item show", FakeWatcher::pump));
}

// The item reaches the panel however the watcher turns up: only after the
// program started, or turning the first registration away (a panel that is
// still starting).
TEST(ShellProcess, TheTrayItemReachesAWatcherThatComesLateOrRefusesAtFirst) {
  VOXMERIN_NEED_ENV("DISPLAY");
  VOXMERIN_NEED_ENV("DBUS_SESSION_BUS_ADDRESS");
  const std::string icon = std::string(VOXMERIN_SOURCE_DIR) + "/libs/shell/tests/testpage/backgrounds/icon.png";
  for (const bool late : {true, false}) {
    SCOPED_TRACE(late ? "a watcher that comes late" : "a watcher that refuses at first");
    std::optional<FakeWatcher> watcher;
    if (!late) {
      watcher.emplace();
      watcher->refuse_registrations(1);
    }
    Host host({"--tray", icon});
    ASSERT_TRUE(host.expect_line("ready", FakeWatcher::pump));
    if (late) watcher.emplace();
    ASSERT_TRUE(watcher->wait_for_item(std::chrono::seconds(60))) << "the tray item never registered";
    std::string error;
    EXPECT_EQ(read_tray_menu(*watcher, &error).size(), 3u) << error;
  }
}

}  // namespace
}  // namespace voxmerin::testing
