/*
 * Everything GDBus does on the fake's behalf happens on one loop thread: start() connects, claims
 * the name and registers the manager object there, so method calls are answered there while the
 * test thread is free to block. The signal methods run on the caller's thread and return once the
 * message is flushed. The bus has to be up before the fake starts, since its address comes from
 * the daemon, and signals may be sent only after the fake's start() has returned true.
 */
#pragma once

// A fake login manager on a message bus of the test's own: the name
// org.freedesktop.login1, GetSessionByPID, and the signals PrepareForSleep,
// Lock and Unlock, emitted on command. Real D-Bus, real GDBus.
//
//   PrivateBus bus;   ASSERT_TRUE(bus.start());
//   FakeLogind logind; ASSERT_TRUE(logind.start(bus.address));
//   logind.session("Lock");   logind.sleep(true);

#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/sanitizer_hand_over.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::testing {

// Both the answer to GetSessionByPID, whatever the pid, and the path the session signals come
// from, so a client that subscribes on the answered path hears them.
inline constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

// A message bus of the test's own, its socket in a folder of its own.
struct PrivateBus {
  // Declared before the daemon, so it is destroyed after it and the socket's folder outlasts the
  // process handle.
  TempFolder folder{"voxmerin-bus"};
  std::optional<ChildProcess> daemon;
  std::string address;
  bool start() {
    SpawnOptions options;
    options.program = "dbus-daemon";
    // With unix:dir= the daemon picks the socket's name itself, so the real address is known only
    // from what it prints on standard output.
    options.args = {"--session", "--nofork", "--nopidfile", "--print-address=1",
                    "--address=unix:dir=" + folder.path().string()};
    options.stdout_mode = StdioMode::pipe;
    options.stderr_mode = StdioMode::null;
    auto child = ChildProcess::spawn(options);
    if (!child) return false;
    daemon.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits at most 100 ms at a time so that the deadline is checked again even when the daemon
      // stays silent.
      pollfd fd{daemon->stdout_pipe().get(), POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char c = 0;
      // Reading single bytes stops exactly at the line end; a daemon that exits early gives end of
      // file here and fails the start at once.
      if (read(fd.fd, &c, 1) != 1) return false;
      if (c == '\n') return true;
      address += c;
    }
    return false;
  }
};

// A GLib main loop on a thread of its own.
struct LoopThread {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  // Initialized last, because the new thread uses the context and the loop straight away.
  std::thread thread{[this] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }};
  ~LoopThread() {
    g_main_loop_quit(loop);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
  // Runs `f` on the loop thread and blocks for its result, so `f` may capture the caller's locals
  // by reference; an exception thrown in `f` is rethrown here.
  template <class F>
  auto run(F f) {
    using R = decltype(f());
    auto task = new std::packaged_task<R()>(std::move(f));
    auto future = task->get_future();
    // Must come before the queueing: from then on the loop thread may run and delete the task at
    // any moment, which is also why the future is taken first.
    mark_handed_over(task);
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          mark_taken_over(data);
          (*static_cast<std::packaged_task<R()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::packaged_task<R()>*>(data); });
    return future.get();
  }
};

// Opens a connection of its own rather than the shared one; the caller owns the reference, null on
// failure.
inline GDBusConnection* connect_to(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The parts of logind the monitor talks to: the name, GetSessionByPID, signals.
struct FakeLogind {
  LoopThread loop;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;

  bool start(const std::string& address) {
    return loop.run([&] {
      bus = connect_to(address);
      if (!bus) return false;
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (!reply) return false;
      g_variant_unref(reply);
      info = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.login1.Manager'>"
          "<method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
          "</interface></node>",
          nullptr);
      // GDBus calls this on the context that was the thread default at registration, here the loop
      // thread's.
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* invocation,
             gpointer) { g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath)); },
          nullptr,
          nullptr,
          {}};
      return g_dbus_connection_register_object(bus, "/org/freedesktop/login1", info->interfaces[0], &vtable, nullptr,
                                               nullptr, nullptr) != 0;
    });
  }
  ~FakeLogind() {
    // The loop member is destroyed only after this body, so its thread still runs and can drop the
    // references.
    loop.run([&] {
      if (bus) g_object_unref(bus);
      if (info) g_dbus_node_info_unref(info);
      return 0;
    });
  }
  void emit(GDBusConnection* from, const char* path, const char* interface, const char* member, GVariant* args) {
    g_dbus_connection_emit_signal(from, nullptr, path, interface, member, args, nullptr);
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
  }
  void sleep(bool start) {
    emit(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
         g_variant_new("(b)", start));
  }
  void session(const char* member) { emit(bus, kSessionPath, "org.freedesktop.login1.Session", member, nullptr); }
  void locked_hint(bool locked) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked));
    // The null stands for an empty list of invalidated properties.
    emit(bus, kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
  }
};

}  // namespace voxmerin::testing
