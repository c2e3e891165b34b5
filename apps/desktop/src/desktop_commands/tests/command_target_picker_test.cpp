// desktop_pick_command_target against scripted dialogs: the dialog each kind
// opens, and how each answer of the dialog is answered.

#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_command_host.hpp"
#include "voxmerin/desktop_commands/command_target_picker.hpp"
#include "voxmerin/testing/json_lines.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::desktop_commands {
namespace {

class CommandPickerTest : public testing::CommandTest {
 protected:
  // Queues one scripted answer and makes one call. Pushing right before the call keeps answers and
  // calls paired when a test picks several times.
  auto pick(CommandPickerKind kind, std::optional<std::vector<std::string>> answer) {
    host.scripted_dialogs.push({std::nullopt, std::move(answer)});
    return pick_command_target(host, *state, kind);
  }
};

// Each dialog is answered as cancelled, because this test looks at the requests and not at the
// result. The assertions also show that cancelling counts as success.
TEST_F(CommandPickerTest, ProgramsGetTheProgramFilterAndFoldersAFolderPicker) {
  ASSERT_TRUE(pick(CommandPickerKind::Program, std::nullopt));
  ASSERT_TRUE(pick(CommandPickerKind::Directory, std::nullopt));
  ASSERT_TRUE(pick(CommandPickerKind::WorkingDirectory, std::nullopt));
  // The requests are in call order: index 0 is the program picker, 1 and 2 are the two folder
  // pickers.
  const auto requests = host.scripted_dialogs.file_requests();
  ASSERT_EQ(requests.size(), 3u);
  const FileDialogRequest& program = requests[0];
  EXPECT_FALSE(program.directory);
  EXPECT_FALSE(program.multiple);
  ASSERT_EQ(program.filters.size(), 1u);
  EXPECT_EQ(program.filters[0].name, "Программы");
  // The filter has a name but its pattern matches every file, so it hides nothing.
  EXPECT_EQ(program.filters[0].patterns, (std::vector<std::string>{"*"}));
  for (const FileDialogRequest& request : requests) {
    EXPECT_TRUE(request.title.empty());
    EXPECT_TRUE(request.parent.empty()) << "no parent window";
  }
  for (const FileDialogRequest& folder : {requests[1], requests[2]}) {
    EXPECT_TRUE(folder.directory);
    EXPECT_TRUE(folder.filters.empty());
  }
}

// Covers the answers that are not errors. Null and an empty list both give no path. The byte \xff
// cannot occur in UTF-8 and comes back as EF BF BD, the replacement character U+FFFD. In both
// literals the dot ends the hex escape; a hex digit such as "b" directly after it would be read as
// part of it.
TEST_F(CommandPickerTest, EachAnswerOfTheDialog) {
  struct Case {
    std::optional<std::vector<std::string>> answer;
    std::optional<std::string> picked;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt},                // cancelled
           {std::vector<std::string>{}, std::nullopt},  // closed without a choice
           {std::vector<std::string>{"/home/u/Документы/Скрипты"}, "/home/u/Документы/Скрипты"},
           {std::vector<std::string>{"/tmp/bad\xff.bat"}, "/tmp/bad\xef\xbf\xbd.bat"},
       }) {
    auto picked = pick(CommandPickerKind::Directory, c.answer);
    // Asserts the outer result first: a cancelled dialog is a success that holds an empty
    // optional, not a failure.
    ASSERT_TRUE(picked) << picked.error().message;
    EXPECT_EQ(*picked, c.picked);
  }
  // Neither failure event may be logged, not even for the path that had to be repaired.
  EXPECT_TRUE(log_of("command_picker_path_failed").empty());
  EXPECT_TRUE(log_of("command_picker_task_failed").empty());
}

// Two failures share the code command_picker_failed but differ in message and log event: an answer
// that is a URL, and a dialog that throws.
TEST_F(CommandPickerTest, AnAnswerThatIsNoLocalPathOrADialogThatFailsIsAnError) {
  auto remote = pick(CommandPickerKind::Program, std::vector<std::string>{"sftp://host/run.bat"});
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().code, "command_picker_failed");
  EXPECT_EQ(remote.error().message, "Не удалось выбрать файл.");
  EXPECT_EQ(remote.error().recovery, "Попробуйте ещё раз.");
  ASSERT_EQ(log_of("command_picker_path_failed").size(), 1u);
  // The log holds the English technical reason, while the page gets the Russian message checked
  // above.
  EXPECT_EQ(log_of("command_picker_path_failed")[0].find("message")->as_string(),
            "selected path is not a local filesystem path");

  // Throws where a dialog would return, to show that the exception is caught and becomes an
  // ordinary error instead of leaving pick_command_target.
  struct BrokenDialogs final : ScriptedDialogs {
    std::optional<std::vector<std::string>> open(const FileDialogRequest&) override {
      throw std::runtime_error("dialog crashed");
    }
  } broken;
  // The host is pointed at a local object, which must live until the call below has returned.
  host.dialogs_in_use = &broken;
  auto failed = pick_command_target(host, *state, CommandPickerKind::Program);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "command_picker_failed");
  EXPECT_EQ(failed.error().message, "Не удалось открыть выбор файла.");
  ASSERT_EQ(log_of("command_picker_task_failed").size(), 1u);
}

}  // namespace
}  // namespace voxmerin::desktop_commands
