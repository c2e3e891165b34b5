// Voice commands run for real: child processes, scripts, a desktop entry, a
// stand-in xdg-open on PATH; keys through a recording key output.

#include "voxmerin/voice_commands/voice_commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "voxmerin/key_output/recording_key_output.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/files.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::voice_commands {
namespace {

namespace fs = std::filesystem;
using voxmerin::testing::eventually;
using voxmerin::testing::read_file;
using voxmerin::testing::write_file;

// Builds a command with a fixed trigger, so a test names only what affects running. Arguments are
// one text with one argument per line; without a working folder the field stays unset, which
// differs from an empty one.
VoiceCommand command(CommandKind kind, std::string target, std::string arguments = "",
                     std::optional<std::string> working_directory = std::nullopt) {
  return VoiceCommand{
      "c", true, kind, "trigger", std::move(target), std::move(arguments), std::move(working_directory)};
}

// Gives each test its own temporary folder, record file and recording key output. Members are
// built in declaration order, and that order matters: the record path and scripts live under
// temp_, and sent_ refers into the log created just before it.
class VoiceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Child processes inherit this variable, which is how the recorder program learns where to
    // write, even when a script or a desktop entry starts it.
    record_ = temp_ / "record.txt";
    ::setenv("VOXMERIN_ARGV_RECORD", record_.c_str(), 1);
    // The key output shares the log with the test, so sent shortcuts can be read after the handle
    // has taken ownership of the output.
    keys_ = new_key_output_handle(std::make_unique<voxmerin::testing::RecordingKeyOutput>(keys_log_));
  }
  void TearDown() override { ::unsetenv("VOXMERIN_ARGV_RECORD"); }

  // Writes a shell script with a "#!" line. Passing false for executable leaves out the execute
  // bit, for scripts that only /bin/sh can run.
  fs::path script(const std::string& name, const std::string& body, bool executable = true) {
    const fs::path path = temp_ / name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    if (executable) fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
    return path;
  }
  Result<void, CommandRunFailure> run(const VoiceCommand& c) { return run_configured_command(*keys_, c); }
  // Gives an empty text before the recorder has written, so that polling can begin before the file
  // exists.
  std::string record() { return fs::exists(record_) ? read_file(record_) : ""; }

  voxmerin::testing::TempFolder temp_{"voxmerin-voice-commands"};
  fs::path record_;
  std::shared_ptr<voxmerin::testing::KeyOutputLog> keys_log_ = std::make_shared<voxmerin::testing::KeyOutputLog>();
  // Refers to the vector inside the log, so keys_log_ must not be replaced during a test.
  std::vector<KeyShortcut>& sent_ = keys_log_->shortcuts;
  std::shared_ptr<KeyOutputHandle> keys_;
};

TEST_F(VoiceCommandsTest, ProgramKindsGetTheirArgumentsAsSeparateEntries) {
  // A subfolder of its own lets the recorded "cwd=" line tell the program's folder from temp_,
  // where the scripts lie.
  const fs::path bin = temp_ / "bin";
  fs::create_directories(bin);
  const fs::path recorder = bin / "recorder";
  fs::copy_file(VOXMERIN_ARGV_RECORDER, recorder);

  // A program: started in its own folder, not waited for, one argument a line.
  ASSERT_TRUE(run(command(CommandKind::Program, recorder.string(), " a  b ;$(x)\r\n\n'c'\n")).ok());
  // The program is not waited for, so the record has to be polled. "end" is the last line written,
  // so finding it means that the block is complete.
  ASSERT_TRUE(eventually([&] { return record().find("end\n") != std::string::npos; }));
  // The text splits into two arguments: outer spaces and the "\r" are dropped, the empty line
  // gives none, and the inner double space, "$(x)" and the quotes arrive untouched because no
  // shell sees them.
  EXPECT_EQ(record(), "cwd=" + bin.string() + "\narg=a  b ;$(x)\narg='c'\nend\n");
  // The recorder appends, so the old block must go before the next exact comparison.
  fs::remove(record_);

  // A ".sh" script without the execute bit runs through /bin/sh and is waited for.
  const fs::path sh = script("Run.SH", "exec \"" + recorder.string() + "\" \"$@\"", false);
  ASSERT_TRUE(run(command(CommandKind::Program, sh.string(), "one\ntwo words")).ok());
  // Read without polling: the run returns only after the script, replaced by the recorder through
  // exec, has ended.
  EXPECT_EQ(record(), "cwd=" + temp_.path().string() + "\narg=one\narg=two words\nend\n");
  fs::remove(record_);

  // A desktop entry: its Exec line decides; the argument lines are not used.
  const fs::path entry = temp_ / "tool.desktop";
  // The quotes in the Exec line group "x y" into one argument, by the rules of desktop entries and
  // not of a shell.
  write_file(entry,
             "[Desktop Entry]\nType=Application\nName=Tool\nExec=" + recorder.string() + " --from-entry \"x y\"\n");
  ASSERT_TRUE(run(command(CommandKind::Program, entry.string(), "ignored")).ok());
  ASSERT_TRUE(eventually([&] { return record().find("end\n") != std::string::npos; }));
  // Only the end of the block is compared, since launching an entry sets no working folder and the
  // "cwd=" line is not fixed.
  EXPECT_NE(record().find("arg=--from-entry\narg=x y\nend\n"), std::string::npos) << record();
}

TEST_F(VoiceCommandsTest, ScriptsAreWaitedForFiveSeconds) {
  const fs::path failing = script("fails", "exit 3");
  auto r = run(command(CommandKind::Program, failing.string()));
  ASSERT_FALSE(r.ok());
  // The word "script" in the text shows that an executable file with a "#!" line takes the waiting
  // path; a plain executable would have returned success at once.
  EXPECT_EQ(r.error(),
            (CommandRunFailure{CommandRunFailureKind::failed, "configured script failed with exit code: 3"}));
  EXPECT_EQ(describe_command_target_problem(command(CommandKind::Program, failing.string()), r.error()),
            "Не удалось открыть файл: configured script failed with exit code: 3");

  // Still running after 5 s: success, and it keeps running.
  const fs::path pid_file = temp_ / "pid";
  // exec keeps the shell's pid, so the number written by echo is that of sleep itself. Thirty
  // seconds is well beyond the 5 s wait.
  const fs::path slow = script("slow", "echo $$ > '" + pid_file.string() + "'; exec sleep 30");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(command(CommandKind::Program, slow.string())).ok());
  // Only a lower bound is checked, 100 ms under the limit, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
  const pid_t pid = std::stoi(read_file(pid_file));
  // Signal 0 delivers nothing and only asks whether the process exists. The kill after it keeps
  // the sleep from outliving the test.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
}

TEST_F(VoiceCommandsTest, ShellCommandLinesRunInTheirWorkingFolder) {
  const fs::path work = temp_ / "work folder";
  fs::create_directories(work);
  // Redirection, ";" and "&&" work only if a shell parses the line, and "done" is written only if
  // "$1" is empty, that is, if no extra argument was passed. Results go to a file because standard
  // output is discarded.
  const std::string line = "  pwd > out.txt; test \"$1\" = '' && echo done >> out.txt  ";
  ASSERT_TRUE(run(command(CommandKind::Shell, line, "", work.string())).ok());
  EXPECT_EQ(read_file(work / "out.txt"), work.string() + "\ndone\n");

  auto failed = run(command(CommandKind::Shell, "exit 2"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "configured PowerShell command failed with exit code: 2");

  // A working folder deleted since saving: refused, nothing started.
  fs::remove_all(work);
  const auto gone = command(CommandKind::Shell, "touch started", "", work.string());
  auto refused = run(gone);
  ASSERT_FALSE(refused.ok());
  // The folder's name in the message comes from the command, not from the failure's English text.
  EXPECT_EQ(describe_command_target_problem(gone, refused.error()),
            "Рабочая папка не найдена или это не папка: " + work.string());
}

TEST_F(VoiceCommandsTest, FoldersOpenThroughXdgOpen) {
  const fs::path bin = temp_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(VOXMERIN_ARGV_RECORDER, bin / "xdg-open");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  // Spaces, ";" and non-ASCII letters would split or change the path if it were pasted into a
  // command line; it must arrive as a single argument.
  const fs::path folder = temp_ / "папка; rm -rf x";
  fs::create_directories(folder);
  // PATH is put back before the result is asserted, because a failing ASSERT leaves the test at
  // once and would leak the changed PATH into later ones.
  const auto opened = run(command(CommandKind::Directory, folder.string()));
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  ASSERT_TRUE(eventually([&] { return record().find("end\n") != std::string::npos; }));
  // The leading line break ties the match to the start of a line, and expecting "end" next shows
  // that the path is the last argument.
  EXPECT_NE(record().find("\narg=" + folder.string() + "\nend\n"), std::string::npos) << record();
}

TEST_F(VoiceCommandsTest, KeyCommands) {
  // The mixed and upper case check that names are matched without regard to case.
  ASSERT_TRUE(run(command(CommandKind::Keys, "Ctrl+Enter")).ok());
  ASSERT_TRUE(run(command(CommandKind::Keys, "ENTER")).ok());
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0], ctrl_shortcut(ShortcutKey::named(ShortcutKey::Named::Enter)));
  EXPECT_EQ(sent_[1], (KeyShortcut{{}, ShortcutKey::named(ShortcutKey::Named::Enter)}));

  const auto save = command(CommandKind::Keys, "ctrl+s");
  auto refused = run(save);
  ASSERT_FALSE(refused.ok());
  // This is the validation's text; the one in run_configured_command reads "unsupported configured
  // key command", so the refusal came before the lookup.
  EXPECT_EQ(describe_command_target_problem(save, refused.error()),
            "Не удалось выполнить команду: unsupported key command");
  // Still the two shortcuts from above: the refused command sent nothing.
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(VoiceCommandsTest, MatchedCommandsReportTheFirstOfTheirFailures) {
  // Both paths are missing and their threads run at once, yet gone1 must be the one named, as it
  // stands first in the list. The key command between them succeeds and is not counted.
  const std::string gone1 = (temp_ / "gone1").string(), gone2 = (temp_ / "gone2").string();
  EXPECT_EQ(
      run_matched_voice_commands(*keys_, {command(CommandKind::Program, gone1), command(CommandKind::Keys, "enter"),
                                          command(CommandKind::Program, gone2)}),
      "Не удалось выполнить 2 голосовые команды. Файл команды не найден: " + gone1);
  // The single space is trimmed to an empty target, and a count of one takes the singular wording.
  EXPECT_EQ(
      run_matched_voice_commands(*keys_, {command(CommandKind::Keys, "enter"), command(CommandKind::Directory, " ")}),
      "Не удалось выполнить 1 голосовую команду. Укажите путь к папке.");
  EXPECT_EQ(run_matched_voice_commands(*keys_, {command(CommandKind::Keys, "ctrl+a")}), std::nullopt);
  EXPECT_EQ(run_matched_voice_commands(*keys_, {}), std::nullopt);
}

// The user's text comes from the failure's kind; the English text only
// completes the texts of plain failures.
TEST(DescribeCommandTargetProblem, Texts) {
  using Kind = CommandRunFailureKind;
  // One row: a command, the failure it is given and the exact text expected. Nothing is run, so
  // the paths need not exist.
  struct Case {
    VoiceCommand command;
    CommandRunFailure failure;
    const char* shown;
  };
  // Must outlive cases, whose rows keep a pointer into this string.
  const std::string type_text =
      "Этот тип файла пока нельзя запускать из команд. Поддерживаются только: исполняемые файлы, скрипты .sh и "
      "ярлыки .desktop.";
  // The rows pair each command kind with failures of a known kind and with plain ones. In the row
  // about "no such working directory" the text mentions a folder but the kind is failed, so the
  // general shell message must appear.
  const Case cases[] = {
      {command(CommandKind::Shell, " "),
       {Kind::failed, "command target cannot be empty"},
       "Укажите команду PowerShell."},
      {command(CommandKind::Shell, "x", "", ""),
       {Kind::working_directory_missing, "shell working directory must be an existing directory"},
       "Рабочая папка не найдена или это не папка."},
      {command(CommandKind::Shell, "x", "", "/w"),
       {Kind::working_directory_missing, "configured PowerShell working directory does not exist"},
       "Рабочая папка не найдена или это не папка: /w"},
      {command(CommandKind::Shell, "x"), {Kind::failed, "boom"}, "Команда PowerShell завершилась с ошибкой: boom"},
      {command(CommandKind::Shell, "x"),
       {Kind::failed, "no such working directory"},
       "Команда PowerShell завершилась с ошибкой: no such working directory"},
      {command(CommandKind::Directory, " /srv "),
       {Kind::directory_missing, "directory target must be an existing directory"},
       "Папка команды не найдена или это не папка: /srv"},
      {command(CommandKind::Directory, "/srv"), {Kind::failed, "boom"}, "Не удалось открыть папку: boom"},
      {command(CommandKind::Program, " "),
       {Kind::failed, "command target cannot be empty"},
       "Укажите путь к программе или скрипту."},
      {command(CommandKind::Program, "/x/gone"),
       {Kind::program_missing, "program target must be an existing supported file"},
       "Файл команды не найден: /x/gone"},
      {command(CommandKind::Program, "/x/notes.txt"),
       {Kind::unsupported_program_type, "program target must be a supported file"},
       type_text.c_str()},
      {command(CommandKind::Program, "/x/notes.txt"),
       {Kind::unsupported_program_type, "configured program has an unsupported extension"},
       type_text.c_str()},
      {command(CommandKind::Program, "/x/tool", "", "/w"),
       {Kind::failed, "working directory is supported only for PowerShell commands"},
       "Не удалось открыть файл: working directory is supported only for PowerShell commands"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_command_target_problem(c.command, c.failure), c.shown) << c.failure.text;
  }
}

}  // namespace
}  // namespace voxmerin::voice_commands
