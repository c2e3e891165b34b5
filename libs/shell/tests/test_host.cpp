// A small program built on the shell for the tests that need a process of
// their own. It prints one line per thing that happens, on standard output:
//   ready                         the main loop runs
//   role <primary|forwarded>      with --single-instance
//   second-start <cwd> <args...>  a later start handed its arguments over
//   tray-item <id>                a tray menu item was activated
//   start <n>                     with --restart: the n-th start of the image
// Options: --single-instance <folder>, --tray <icon.png>, --restart.
// The control socket starts when VOXMERIN_CONTROL_SOCKET is set; the command
// "echo" answers its arguments, "quit" ends the program.
#include <voxmerin/platform/single_instance.hpp>
#include <voxmerin/shell/control_socket.hpp>
#include <voxmerin/shell/restart.hpp>
#include <voxmerin/shell/shell.hpp>
#include <voxmerin/shell/tray.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern const voxmerin::EmbeddedAssetTable voxmerin_shell_test_asset_table;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace voxmerin;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string instance_folder, tray_icon;
  bool restart = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--single-instance" && i + 1 < args.size())
      instance_folder = args[++i];
    else if (args[i] == "--tray" && i + 1 < args.size())
      tray_icon = args[++i];
    else if (args[i] == "--restart")
      restart = true;
  }

  if (restart) {
    const char* count_text = std::getenv("VOXMERIN_TEST_START_COUNT");
    const int count = count_text ? std::atoi(count_text) + 1 : 1;
    say("start " + std::to_string(count));
    auto lock = platform::make_linux_single_instance("ru.voxmerin.test-host", instance_folder);
    auto role = lock->acquire(args, "/", [](platform::SecondStart) {});
    say(std::string("role ") + (role && *role == platform::SingleInstanceRole::primary ? "primary" : "forwarded"));
    if (count >= 2) return 0;
    ::setenv("VOXMERIN_TEST_START_COUNT", std::to_string(count).c_str(), 1);
    auto failed = restart_program(lock.get(), args);
    say("restart failed: " + failed.error());
    return 1;
  }

  std::unique_ptr<platform::SingleInstance> lock;
  std::unique_ptr<Shell> shell_holder;
  if (!instance_folder.empty()) {
    lock = platform::make_linux_single_instance("ru.voxmerin.test-host", instance_folder);
    char cwd[4096] = "";
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    auto role = lock->acquire(args, cwd, [&shell_holder](platform::SecondStart start) {
      std::string line = "second-start " + start.working_directory;
      for (const auto& a : start.args) line += " " + a;
      // The hand-over arrives on the listener thread; act on the main loop.
      if (shell_holder) shell_holder->post([line] { say(line); });
    });
    if (!role) {
      say("single instance failed: " + role.error());
      return 1;
    }
    say(std::string("role ") + (*role == platform::SingleInstanceRole::primary ? "primary" : "forwarded"));
    if (*role == platform::SingleInstanceRole::forwarded) return 0;
  }

  AppContext context = desktop_app_context(voxmerin_shell_test_asset_table);
  context.windows.clear();
  auto created = Shell::create(context);
  if (!created) {
    say("shell failed: " + created.error());
    return 1;
  }
  shell_holder = std::move(created.value());
  Shell& shell = *shell_holder;
  shell.set_invoke_handler([&shell](Invocation& call) {
    if (call.command == "echo") {
      call.responder.resolve(call.args_json);
      return true;
    }
    if (call.command == "quit") {
      call.responder.resolve("null");
      shell.exit(0);
      return true;
    }
    return false;
  });
  auto control = ControlSocket::start_from_environment(shell);
  if (!control) {
    say("control socket failed: " + control.error());
    return 1;
  }
  std::unique_ptr<Tray> tray;
  if (!tray_icon.empty()) {
    TrayOptions options;
    options.id = "ru.voxmerin.test-host";
    options.icon_path = tray_icon;
    options.title = "Voxmerin";
    options.items = {{"show", "Открыть Voxmerin", true}, {"", "", true}, {"quit", "Выход", false}};
    options.on_item = [](const std::string& id) { say("tray-item " + id); };
    tray = Tray::create(shell, options);
  }
  const int code = shell.run([](Shell&) { say("ready"); });
  tray.reset();
  if (lock) lock->release();
  return code;
}
