/*
 * Runs matched voice commands as processes, opened folders or key presses and folds their failures
 * into one Russian message. Each command gets a thread that validates it, runs it by kind and
 * writes its failure text into a slot of its own; once the threads are joined, the slots are read
 * in list order. Executables, desktop entries and folders are started through GLib and left alone,
 * while scripts and shell lines become a ChildProcess that is polled until it ends or the wait
 * runs out. A failure travels as a kind plus an English text, and the Russian wording is chosen
 * from the command's kind and the failure's kind.
 */
#include "voxmerin/voice_commands/voice_commands.hpp"

#include <gio/gdesktopappinfo.h>
#include <glib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/desktop_data/validation.hpp"

namespace voxmerin::voice_commands {
namespace {

// Shell command lines get the same limit as scripts. Commands wait in parallel, so three slow
// scripts hold up run_matched_voice_commands for about 5 s, not 15 s.
constexpr auto kScriptWait = std::chrono::seconds(5);
// The pause between two status checks, so an exit is noticed about 20 ms late at worst.
constexpr auto kScriptPoll = std::chrono::milliseconds(20);

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// The system's reason from a ChildProcess start failure ("failed to start
// <program>: <reason>").
std::string start_failure_reason(const std::string& error) {
  const auto colon = error.find(": ");
  // "failed to start /x/run: Permission denied" becomes "Permission denied", because the callers
  // put their own prefix in front; a text of another form is returned whole.
  return error.starts_with("failed to start ") && colon != std::string::npos ? error.substr(colon + 2) : error;
}

// Takes ownership of the error: the message is copied before g_error_free releases it, so the
// caller must not touch the error again. A null error or message gives "unknown error".
std::string take_gerror(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Starts a process that is not waited for. GLib's spawn reaps it through an
// intermediate child, so it outlives us as the user's own and never stays a
// zombie. Standard input is /dev/null; output and error too with `quiet`.
Result<void, std::string> start_unwaited(const std::string& program, const std::vector<std::string>& args,
                                         const std::filesystem::path& working_directory, bool quiet) {
  // The array only borrows the strings of program and args, which outlive the call, and must end
  // with a null pointer. The casts are there because GLib's signature asks for char**.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The PATH search lets a bare name such as "xdg-open" be found. G_SPAWN_DO_NOT_REAP_CHILD must
  // stay out of these flags: with it, this process would have to reap the child itself.
  int flags = G_SPAWN_SEARCH_PATH;
  if (quiet) flags |= G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL;
  // Kept in a named string so that c_str() stays valid during the spawn. An empty folder is passed
  // as null, and the child then inherits our working folder.
  const std::string folder = working_directory.string();
  GError* error = nullptr;
  if (!g_spawn_async(folder.empty() ? nullptr : folder.c_str(), argv.data(), nullptr, static_cast<GSpawnFlags>(flags),
                     nullptr, nullptr, nullptr, &error)) {
    return Err(take_gerror(error));
  }
  return Ok{};
}

// Starts a process for wait_for_command_process. All three standard streams are null, so the child
// cannot stall on a pipe nobody reads; its output is lost, and the exit status is all that tells
// how it went.
Result<ChildProcess, std::string> start_waited(const std::string& program, std::vector<std::string> args,
                                               const std::filesystem::path& working_directory) {
  SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.stdin_mode = options.stdout_mode = options.stderr_mode = StdioMode::null;
  options.working_directory = working_directory;
  auto child = ChildProcess::spawn(options);
  if (!child) return Err(start_failure_reason(child.error()));
  return std::move(child).value();
}

// Success means that the entry's program was started; how it ends is not seen here.
Result<void, std::string> launch_desktop_entry(const std::string& target) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(target.c_str());
  if (info == nullptr) return Err(std::string("not a launchable desktop entry"));
  GError* error = nullptr;
  const int flags = G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL;
  // This launch call is used because it accepts spawn flags, which silence the program's output.
  // No URIs are passed, so the Exec line's file and URL fields stay empty.
  const bool launched = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, nullptr, static_cast<GSpawnFlags>(flags), nullptr, nullptr, nullptr, nullptr, &error);
  // Released before the result is looked at, so that both outcomes free it.
  g_object_unref(info);
  if (!launched) return Err(take_gerror(error));
  return Ok{};
}

CommandRunFailure run_failure(std::string text) { return {CommandRunFailureKind::failed, std::move(text)}; }

// Turns the outcome of wait_for_command_process into a command result; its text already carries
// the label and becomes a plain failure.
Result<void, CommandRunFailure> waited(Result<void, std::string> ended) {
  if (!ended) return Err(run_failure(std::move(ended).error()));
  return Ok{};
}

// Expects a command that validation has accepted, yet looks the kind up again, since the file can
// change between the two checks.
Result<void, CommandRunFailure> run_program(const VoiceCommand& command) {
  const std::filesystem::path target(command.target);
  const auto kind = program_target_kind(target);
  const CommandRunFailure unsupported{CommandRunFailureKind::unsupported_program_type,
                                      "configured program has an unsupported extension"};
  if (!kind) return Err(unsupported);
  const auto arguments = split_command_arguments(command.arguments);
  // The program runs in the folder that holds it: "/opt/x/run" starts in "/opt/x".
  const std::filesystem::path folder = target.parent_path();
  const auto started = [](Result<void, std::string> r) -> Result<void, CommandRunFailure> {
    if (!r) return Err(run_failure("failed to start configured program: " + r.error()));
    return Ok{};
  };
  switch (*kind) {
    case ProgramTargetKind::DesktopEntry: return started(launch_desktop_entry(command.target));
    case ProgramTargetKind::Executable: return started(start_unwaited(command.target, arguments, folder, true));
    case ProgramTargetKind::ShellScript:
    case ProgramTargetKind::Script: {
      std::vector<std::string> args = arguments;
      std::string program = command.target;
      // With the argument "a", "/x/run.sh" is started as /bin/sh /x/run.sh a, which needs no
      // execute bit. The other script kind is started directly, so the system picks its
      // interpreter.
      if (*kind == ProgramTargetKind::ShellScript) {
        args.insert(args.begin(), command.target);
        program = "/bin/sh";
      }
      auto child = start_waited(program, std::move(args), folder);
      if (!child) return Err(run_failure("failed to start configured program: " + child.error()));
      return waited(wait_for_command_process(*child, kScriptLabel));
    }
  }
  // Reached only when the kind holds a value that the switch does not list.
  return Err(unsupported);
}

// The command's argument lines are not read here; the whole command line is in the target.
Result<void, CommandRunFailure> run_shell(const VoiceCommand& command) {
  std::filesystem::path folder;
  if (command.workingDirectory) {
    std::error_code ec;
    // Checked once more because the folder can vanish after validation. The error_code overload
    // makes a failed lookup count as "not a folder" instead of throwing on the command's thread.
    if (!std::filesystem::is_directory(*command.workingDirectory, ec)) {
      return Err(CommandRunFailure{CommandRunFailureKind::working_directory_missing,
                                   "configured PowerShell working directory does not exist"});
    }
    folder = *command.workingDirectory;
  }
  // The target goes in as one argument, untrimmed, and sh does all the parsing. Without a
  // configured folder the path stays empty.
  auto child = start_waited("/bin/sh", {"-c", command.target}, folder);
  if (!child) return Err(run_failure("failed to run configured PowerShell command: " + child.error()));
  return waited(wait_for_command_process(*child, kShellCommandLabel));
}

// Matches the whole name without regard to ASCII case, so "Ctrl+Enter" is found but "ctrl + enter"
// is not. A new shortcut must also be accepted by validate_voice_command_target, which runs first
// and refuses names it does not know.
std::optional<KeyShortcut> key_command_shortcut(std::string_view name) {
  using Named = ShortcutKey::Named;
  const std::string key = ascii_lower(name);
  if (key == "enter") return KeyShortcut{{}, ShortcutKey::named(Named::Enter)};
  if (key == "ctrl+z") return ctrl_shortcut(ShortcutKey::character(U'z'));
  if (key == "ctrl+a") return ctrl_shortcut(ShortcutKey::character(U'a'));
  if (key == "ctrl+enter") return ctrl_shortcut(ShortcutKey::named(Named::Enter));
  if (key == "ctrl+backspace") return ctrl_shortcut(ShortcutKey::named(Named::Backspace));
  return std::nullopt;
}

}  // namespace

Result<void, std::string> wait_for_command_process(ChildProcess& process, std::string_view label) {
  const auto deadline = std::chrono::steady_clock::now() + kScriptWait;
  for (;;) {
    // Three outcomes: an error when the query fails, an empty value while the process runs, and an
    // exit status once it has ended.
    auto status = process.try_wait();
    if (!status) return Err("failed to query " + std::string(label) + " status: " + status.error());
    if (*status) {
      if ((*status)->success()) return Ok{};
      return Err(std::string(label) + " failed with " + exit_status_text(**status));
    }
    // The time is checked after the status, so a process that ended during the last pause is still
    // judged by its exit status.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // Still running: it is the user's now. GLib's child watch reaps it
      // when it ends (on the main loop of the program).
      const GPid pid = process.pid();
      // The pid is read before the ChildProcess lets go, because the watch needs it; from here on
      // the watch alone collects the exit status, and a later failure is not reported.
      process.release();
      g_child_watch_add(
          pid, [](GPid ended, gint, gpointer) { g_spawn_close_pid(ended); }, nullptr);
      return Ok{};
    }
    // The last pause is cut to the time left: 5 ms before the deadline it sleeps 5 ms, not 20.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kScriptPoll));
  }
}

namespace {

// The validation's refusal as a failure to run.
CommandRunFailure refused(const VoiceCommandTargetError& error) {
  CommandRunFailureKind kind = CommandRunFailureKind::failed;
  switch (error.problem) {
    case VoiceCommandTargetProblem::working_directory_missing:
      kind = CommandRunFailureKind::working_directory_missing;
      break;
    case VoiceCommandTargetProblem::directory_missing: kind = CommandRunFailureKind::directory_missing; break;
    case VoiceCommandTargetProblem::program_missing: kind = CommandRunFailureKind::program_missing; break;
    case VoiceCommandTargetProblem::unsupported_program_type:
      kind = CommandRunFailureKind::unsupported_program_type;
      break;
    // These have no Russian wording of their own and stay plain failures. They are listed instead
    // of using a default, so that compilers can warn when a new problem is added.
    case VoiceCommandTargetProblem::invalid_command:
    case VoiceCommandTargetProblem::empty_target:
    case VoiceCommandTargetProblem::unsupported_key:
    case VoiceCommandTargetProblem::working_directory_not_supported: break;
  }
  return {kind, error.error.message};
}

}  // namespace

// Validation comes first, so a refused command starts nothing and sends no keys.
Result<void, CommandRunFailure> run_configured_command(KeyOutputHandle& key_output, const VoiceCommand& command) {
  if (auto valid = validate_voice_command_target(command); !valid) return Err(refused(valid.error()));
  switch (command.kind) {
    case CommandKind::Shell: return run_shell(command);
    case CommandKind::Directory: {
      // Success means only that xdg-open was started, not that a folder window appeared. Its
      // output is not silenced.
      auto opened = start_unwaited("xdg-open", {command.target}, {}, false);
      if (!opened) return Err(run_failure("failed to open configured directory: " + opened.error()));
      return Ok{};
    }
    case CommandKind::Keys: {
      auto shortcut = key_command_shortcut(command.target);
      if (!shortcut) return Err(run_failure("unsupported configured key command"));
      auto sent = key_output_send_shortcut(key_output, std::move(*shortcut));
      if (!sent) return Err(run_failure(key_output_error_display(sent.error())));
      return Ok{};
    }
    case CommandKind::Program: return run_program(command);
  }
  return Err(run_failure("unsupported configured key command"));
}

std::string describe_command_target_problem(const VoiceCommand& command, const CommandRunFailure& failure) {
  const std::string target = trimmed(command.target);
  const std::string& e = failure.text;
  switch (command.kind) {
    case CommandKind::Shell: {
      // A blank target is tested before the failure's kind, because validation reports it as a
      // plain failure whose English text would otherwise be shown.
      if (target.empty()) return "Укажите команду PowerShell.";
      if (failure.kind == CommandRunFailureKind::working_directory_missing) {
        // An empty folder name leaves out the colon, which would have nothing after it.
        if (!command.workingDirectory || command.workingDirectory->empty()) {
          return "Рабочая папка не найдена или это не папка.";
        }
        return "Рабочая папка не найдена или это не папка: " + *command.workingDirectory;
      }
      return "Команда PowerShell завершилась с ошибкой: " + e;
    }
    case CommandKind::Directory:
      if (target.empty()) return "Укажите путь к папке.";
      if (failure.kind == CommandRunFailureKind::directory_missing) {
        return "Папка команды не найдена или это не папка: " + target;
      }
      return "Не удалось открыть папку: " + e;
    case CommandKind::Keys: return "Не удалось выполнить команду: " + e;
    case CommandKind::Program:
      if (target.empty()) return "Укажите путь к программе или скрипту.";
      if (failure.kind == CommandRunFailureKind::program_missing) return "Файл команды не найден: " + target;
      if (failure.kind == CommandRunFailureKind::unsupported_program_type) {
        return "Этот тип файла пока нельзя запускать из команд. Поддерживаются только: исполняемые файлы, "
               "скрипты .sh и ярлыки .desktop.";
      }
      return "Не удалось открыть файл: " + e;
  }
  return "Не удалось выполнить команду: " + e;
}

std::optional<std::string> run_matched_voice_commands(KeyOutputHandle& key_output,
                                                      const std::vector<VoiceCommand>& commands) {
  const std::size_t n = commands.size();
  // Sized up front, so each thread writes only its own element: no lock is needed and no element
  // moves while threads run.
  std::vector<std::optional<std::string>> failures(n);
  std::vector<NamedThread> threads(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The lambda holds references to this function's locals and parameters, so every started
    // thread must be joined before returning.
    auto thread = NamedThread::spawn("voxmerin-voice-command", [&key_output, &commands, &failures, i] {
      auto ran = run_configured_command(key_output, commands[i]);
      if (!ran) failures[i] = describe_command_target_problem(commands[i], ran.error());
    });
    if (thread) {
      threads[i] = std::move(thread).value();
    } else {
      // A thread that cannot start counts as a failure of its command alone; the others still run.
      failures[i] = describe_command_target_problem(commands[i], run_failure(thread.error()));
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Slots whose spawn failed hold a thread that is not joinable and keep the text they have.
    if (threads[i].joinable() && threads[i].join().outcome == JoinOutcome::panicked) {
      failures[i] = "Не удалось выполнить команду: обработчик завершился аварийно";
    }
  }
  std::size_t count = 0;
  const std::string* first = nullptr;
  for (const auto& failure : failures) {
    if (!failure) continue;
    // Points into failures, which no longer changes after the joins. The first failure is the
    // first in list order, not the first in time.
    if (count++ == 0) first = &*failure;
  }
  if (count == 0) return std::nullopt;
  return "Не удалось выполнить " + std::to_string(count) + " " +
         (count == 1 ? "голосовую команду" : "голосовые команды") + ". " + *first;
}

}  // namespace voxmerin::voice_commands
