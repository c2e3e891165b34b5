#pragma once

// The desktop program `Voxmerin` started for a black-box test under the
// harness (Xvfb, D-Bus, PulseAudio): a sandbox of fresh folders (XDG config
// and data homes, temporary and runtime folders), a control socket to send
// commands through the same dispatch as the web pages, and readers of its
// logs.
//
//   DesktopSandbox sandbox;
//   DesktopProcess app(sandbox, {"--hidden"});
//   ASSERT_TRUE(app.wait_for_event("app_ready"));
//   auto reply = app.command("main", "get_widget_snapshot", "{}");   // {"ok":true,"value":...}
//   app.terminate();
//   EXPECT_EQ(app.wait_exit(std::chrono::seconds(10))->code, 0);
//
// Needs voxmerin::common and voxmerin::json; VOXMERIN_BINARY_DIR names the build.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/json_lines.hpp"
#include "voxmerin/testing/temp_folder.hpp"

// The services the program needs under the harness: the X display, the
// session bus and PulseAudio (skips the test, or fails it when the harness is
// required; voxmerin/testing/harness.hpp).
#define VOXMERIN_NEED_DESKTOP_HARNESS()          \
  VOXMERIN_NEED_ENV("DISPLAY");                  \
  VOXMERIN_NEED_ENV("DBUS_SESSION_BUS_ADDRESS"); \
  VOXMERIN_NEED_ENV("PULSE_SERVER")

namespace voxmerin::testing {

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folders one run of the program sees, fresh for the test.
class DesktopSandbox {
 public:
  DesktopSandbox() : root_("voxmerin-e2e") {
    for (const char* dir : {"config", "data", "tmp", "runtime"}) {
      std::filesystem::create_directories(root_ / dir);
      ::chmod((root_ / dir).c_str(), 0700);
    }
  }
  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }
  std::filesystem::path runtime() const { return root_ / "runtime"; }
  std::filesystem::path control_socket() const { return root_ / "control.sock"; }
  std::filesystem::path data_file() const { return config() / "ru.voxmerin.desktop" / "desktop-data.json"; }
  std::filesystem::path logs() const { return data() / "ru.voxmerin.desktop" / "logs"; }
  std::filesystem::path app_log() const { return logs() / "voxmerin.jsonl"; }
  std::filesystem::path startup_log() const { return logs() / "startup.log"; }
  std::filesystem::path dialog_transcript() const { return root_ / "dialogs.txt"; }

  // The environment of the program: the harness's plus the sandbox's folders.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment() const {
    return {{"XDG_CONFIG_HOME", config().string()},
            {"XDG_DATA_HOME", data().string()},
            {"TMPDIR", tmp().string()},
            {"XDG_RUNTIME_DIR", runtime().string()},
            {"VOXMERIN_CONTROL_SOCKET", control_socket().string()},
            {"VOXMERIN_ERROR_DIALOG_TRANSCRIPT", dialog_transcript().string()},
            {"LOCALAPPDATA", std::nullopt},
            {"SENTRY_DSN", std::nullopt},
            // The program finds its HTTP helper beside itself, as installed.
            {"VOXMERIN_HTTP_HELPER", std::nullopt},
            {"VOXMERIN_RESTART_VISIBLE", std::nullopt},
            {"VOXMERIN_RESTART_AS_ADMIN", std::nullopt}};
  }

 private:
  TempFolder root_;
};

// `text` as a JSON string, quotes and escapes included.
inline std::string json_text(std::string_view text) {
  std::string out;
  json::append_json_string(out, text);
  return out;
}

// True while `pid` runs (a zombie has ended).
inline bool process_alive(pid_t pid) {
  const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// The direct children of `parent`.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char process_state = 0;
    pid_t its_parent = 0;
    fields >> process_state >> its_parent;
    if (its_parent == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

inline std::filesystem::path desktop_program() {
  return std::filesystem::path(VOXMERIN_BINARY_DIR) / "bin" / "Voxmerin";
}

class DesktopProcess {
 public:
  // `launcher`, when given, is a program with its arguments that starts the
  // program in its own place (prlimit, setpriv): it must exec it, so that
  // pid() is the program's.
  DesktopProcess(const DesktopSandbox& sandbox, std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::optional<std::string>>> extra_env = {},
                 std::vector<std::string> launcher = {})
      : sandbox_(sandbox) {
    std::error_code ec;
    const std::uintmax_t log_size = std::filesystem::file_size(sandbox.app_log(), ec);
    log_start_ = ec ? 0 : log_size;
    SpawnOptions options;
    options.program = desktop_program().string();
    options.args = std::move(args);
    if (!launcher.empty()) {
      options.args.insert(options.args.begin(), options.program);
      options.args.insert(options.args.begin(), launcher.begin() + 1, launcher.end());
      options.program = launcher.front();
    }
    options.env_overrides = sandbox.environment();
    for (auto& e : extra_env) options.env_overrides.push_back(std::move(e));
    options.stdin_mode = StdioMode::null;
    options.stdout_mode = StdioMode::pipe;
    options.stderr_mode = StdioMode::pipe;
    auto child = ChildProcess::spawn(options);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
    if (!child) return;
    child_.emplace(std::move(*child));
    out_reader_ = std::thread([this, fd = std::move(child_->stdout_pipe())]() mutable { drain(fd, out_); });
    err_reader_ = std::thread([this, fd = std::move(child_->stderr_pipe())]() mutable { drain(fd, err_); });
  }
  ~DesktopProcess() {
    if (child_ && !child_->reaped()) {
      terminate();
      (void)wait_exit(std::chrono::seconds(10));
    }
    // Children of the program may hold the pipes open a little longer.
    stop_readers_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  void terminate(int signal = SIGTERM) {
    if (child_ && !child_->reaped()) ::kill(child_->pid(), signal);
  }
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds limit) {
    if (!child_) return std::nullopt;
    if (child_->reaped()) return child_->exit_status();
    auto status = child_->wait_until(std::chrono::steady_clock::now() + limit);
    if (!status || !*status) return std::nullopt;
    return **status;
  }
  std::string standard_error() {
    std::lock_guard lock(mutex_);
    return err_;
  }
  std::string standard_output() {
    std::lock_guard lock(mutex_);
    return out_;
  }

  // ---- logs
  // The records written since this process was started: a sandbox's log
  // keeps those of its earlier runs, an "app_ready" among them.
  std::vector<json::Value> log_records() const { return read_json_lines(sandbox_.app_log(), log_start_); }
  std::vector<json::Value> records_of(std::string_view event) const {
    return records_with_event(sandbox_.app_log(), event, log_start_);
  }
  std::vector<std::string> startup_events() const {
    std::vector<std::string> out;
    std::istringstream in(read_text_file(sandbox_.startup_log()));
    std::string line;
    while (std::getline(in, line)) {
      // "[<ms>] session_id=<id> <event> <message>"
      const auto a = line.find(' ');
      const auto b = a == std::string::npos ? a : line.find(' ', a + 1);
      if (b == std::string::npos) continue;
      const auto c = line.find(' ', b + 1);
      out.push_back(line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1));
    }
    return out;
  }
  // Polls the application log until `event` appears (true) or the time is up.
  bool wait_for_event(std::string_view event, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!records_of(event).empty()) return true;
      if (child_ && child_->reaped()) return !records_of(event).empty();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // ---- the control socket: one request, its one answer line
  std::optional<json::Value> command(std::string_view window, std::string_view cmd, std::string_view args_json) const {
    return control_request(sandbox_.control_socket(), std::string("{\"window\":") + json_text(window) + ",\"cmd\":" +
                                                          json_text(cmd) + ",\"args\":" + std::string(args_json) + "}");
  }

  // What `script`, run as the body of an async function in the window's
  // page (the socket's test_evaluate), returns; null when the call failed.
  json::Value evaluate(std::string_view window, std::string_view script) const {
    auto reply = command(window, "test_evaluate", "{\"script\":" + json_text(script) + "}");
    const json::Value* value =
        reply && reply->find("ok") && reply->find("ok")->as_bool() ? reply->find("value") : nullptr;
    return value ? *value : json::Value();
  }

  static std::optional<json::Value> control_request(const std::filesystem::path& socket_path, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    const std::string request = line + "\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
      if (answer.find('\n') != std::string::npos) break;
    }
    ::close(fd);
    auto parsed = json::parse(answer.substr(0, answer.find('\n')));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  // The pids of the program's direct children (web processes, runner, ...).
  std::vector<pid_t> children() const { return children_of(pid()); }
  // The model runner child, found by its command name.
  std::optional<pid_t> runner_child() const {
    for (pid_t child : children()) {
      if (read_text_file("/proc/" + std::to_string(child) + "/comm").starts_with("voxmerin-model")) return child;
    }
    return std::nullopt;
  }

 private:
  void drain(UniqueFd& fd, std::string& into) {
    char buf[4096];
    for (;;) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) == 0) {
        if (std::chrono::steady_clock::now() > stop_readers_at_.load()) return;
        continue;
      }
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      into.append(buf, static_cast<std::size_t>(n));
    }
  }

  const DesktopSandbox& sandbox_;
  std::uintmax_t log_start_ = 0;  // the log's size when this process started
  std::optional<ChildProcess> child_;
  std::mutex mutex_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
  std::atomic<std::chrono::steady_clock::time_point> stop_readers_at_{std::chrono::steady_clock::time_point::max()};
};

}  // namespace voxmerin::testing
