// Tests that start the shell test host as a process of its own: single
// instance, restart, and the tray read over D-Bus.
#include <voxmerin/testing/harness.hpp>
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
  EXPECT_TRUE(first.expect_line("second-start " + std::filesystem::current_path().string() +
                                " --single-instance " + folder + " --show файл с пробелами.wav"));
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

// A stand-in for the desktop's StatusNotifierWatcher: it records the items
// that register with it.
class FakeWatcher {
 public:
  FakeWatcher() {
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeWatcher*>(data);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            self->sender_ = sender;
            self->item_path_ = service && service[0] == '/' ? service : "/StatusNotifierItem";
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer) -> GVariant* {
          const std::string p = property;
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info_->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          nullptr, nullptr, nullptr, nullptr);
  }
  ~FakeWatcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_node_info_unref(info_);
    g_object_unref(connection_);
  }
  static void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  GDBusConnection* connection() const { return connection_; }
  const std::string& sender() const { return sender_; }
  const std::string& item_path() const { return item_path_; }

 private:
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0, owner_ = 0;
  std::string sender_, item_path_;
};

struct MenuEntry {
  int id;
  std::string label;
  bool enabled;
  bool visible;
  std::string type;
};

TEST(ShellProcess, TheTrayMenuIsReadOverDBus) {
  VOXMERIN_NEED_ENV("DISPLAY");
  VOXMERIN_NEED_ENV("DBUS_SESSION_BUS_ADDRESS");
  FakeWatcher watcher;
  const std::string icon = std::string(VOXMERIN_SOURCE_DIR) + "/libs/shell/tests/testpage/backgrounds/icon.png";
  Host host({"--tray", icon});
  ASSERT_TRUE(host.expect_line("ready", FakeWatcher::pump));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (watcher.sender().empty() && std::chrono::steady_clock::now() < end) {
    FakeWatcher::pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(watcher.sender().empty()) << "the tray item never registered";

  GError* error = nullptr;
  GVariant* menu_prop = g_dbus_connection_call_sync(
      watcher.connection(), watcher.sender().c_str(), watcher.item_path().c_str(), "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  ASSERT_NE(menu_prop, nullptr) << (error ? error->message : "");
  GVariant* inner = nullptr;
  g_variant_get(menu_prop, "(v)", &inner);
  const std::string menu_path = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(menu_prop);

  GVariant* layout = g_dbus_connection_call_sync(
      watcher.connection(), watcher.sender().c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, &error);
  ASSERT_NE(layout, nullptr) << (error ? error->message : "");
  std::vector<MenuEntry> entries;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e{};
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* text = nullptr;
    e.enabled = true;
    e.visible = true;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
    gboolean flag;
    if (g_variant_lookup(props, "enabled", "b", &flag)) e.enabled = flag;
    if (g_variant_lookup(props, "visible", "b", &flag)) e.visible = flag;
    if (e.visible) entries.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);

  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].label, "Открыть Voxmerin");
  EXPECT_TRUE(entries[0].enabled);
  EXPECT_EQ(entries[1].type, "separator");
  EXPECT_EQ(entries[2].label, "Выход");
  EXPECT_FALSE(entries[2].enabled);

  // Clicking an item over D-Bus reaches the program's handler.
  GVariant* clicked = g_dbus_connection_call_sync(
      watcher.connection(), watcher.sender().c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", entries[0].id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  ASSERT_NE(clicked, nullptr) << (error ? error->message : "");
  g_variant_unref(clicked);
  EXPECT_TRUE(host.expect_line("tray-item show", FakeWatcher::pump));
}

}  // namespace
}  // namespace voxmerin::testing
