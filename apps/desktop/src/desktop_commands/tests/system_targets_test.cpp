// desktop_open_system_target against a recording launcher and fixture
// folders: what each target word starts, and the AppError and log line of
// each way it can fail.

#include <gtest/gtest.h>

#include "fake_command_host.hpp"
#include "voxmerin/desktop_commands/system_targets.hpp"
#include "voxmerin/testing/json_lines.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::desktop_commands {
namespace {

// The launcher double records what would be opened, so nothing is started on the machine that runs
// the tests.
class SystemTargetTest : public testing::CommandTest {
 protected:
  // The base has to run first, because it prepares the temporary folder. The two roots get
  // different names so that logs and archive cannot be mixed up unnoticed, and neither folder is
  // created here.
  void SetUp() override {
    CommandTest::SetUp();
    host.local = temp / "local";
    host.folder = temp / "roaming";
  }
  Result<void, AppError> open(std::string_view target) { return open_system_target(host, *state, target); }
  void expect_error(const Result<void, AppError>& result, std::string_view code, std::string_view kind,
                    std::string_view message, std::optional<std::string_view> recovery) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, code);
    // The kind is compared in its JSON form, quotes included, which pins the written word and not
    // just the enum value.
    EXPECT_EQ(json::to_compact(result.error().kind).value(), "\"" + std::string(kind) + "\"");
    EXPECT_EQ(result.error().message, message);
    EXPECT_EQ(result.error().recovery, recovery ? std::optional<std::string>(*recovery) : std::nullopt);
  }
};

TEST_F(SystemTargetTest, EachTargetWordStartsItsCounterpart) {
  // The archive is opened only if its folder exists, whatever is in it; the logs folder below is
  // not created and is opened all the same.
  std::filesystem::create_directories(host.folder / "recognition-archive");  // empty: still opened
  struct Case {
    std::string target;
    std::vector<std::string> started;
  };
  for (const Case& c : std::vector<Case>{
           {"help", {"open https://voxmerin.ru/help"}},
           {"website", {"open https://voxmerin.ru"}},
           {"socialVk", {"open https://vk.com/voxmerin"}},
           {"supportVk", {"open https://vk.me/voxmerin"}},
           {"socialTelegram", {"open https://t.me/voxmerin"}},
           {"supportTelegram", {"open https://t.me/voxmerin_support"}},
           // The logs folder is opened even when it does not exist (yet or any more).
           {"logs", {"open " + (host.local / "logs").string()}},
           {"recognitionArchive", {"open " + (host.folder / "recognition-archive").string()}},
           {"microphone", {"sound-input-settings"}},
           {"microphonePrivacy", {"sound-input-settings"}},
       }) {
    // Cleared for each word, so the comparison proves exactly one start and not just that the
    // expected one is among them.
    host.started.clear();
    auto opened = open(c.target);
    EXPECT_TRUE(opened) << c.target << ": " << (opened ? "" : opened.error().message);
    EXPECT_EQ(host.started.calls(), c.started) << c.target;
  }
  EXPECT_TRUE(host.restarts.empty());
  // The restart words go to the host and not to the launcher. The two recorded values are
  // as_admin, false for "restart" and true for "restartAsAdmin", in the order of the calls.
  EXPECT_TRUE(open("restart"));
  EXPECT_TRUE(open("restartAsAdmin"));
  EXPECT_EQ(host.restarts, (std::vector<bool>{false, true}));
  EXPECT_TRUE(log_of("system_target_open_failed").empty());
}

// Words are matched exactly, with case and trailing blanks counting. The answer offers no
// recovery, as trying the same word again cannot help.
TEST_F(SystemTargetTest, WordsOutsideTheTableStartNothing) {
  for (std::string_view word : {"Logs", "RESTART", "Help", "script", "", "logs "}) {
    expect_error(open(word), "system_target_open_failed", "unexpected", "Не удалось открыть системный раздел.",
                 std::nullopt);
  }
  EXPECT_TRUE(host.started.calls().empty());
  EXPECT_TRUE(host.restarts.empty());
  // The log name differs from the error code given to the caller, so an unknown word can be told
  // from a failed start in the log.
  auto logged = log_of("unsupported_system_target");
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged[0].find("message")->as_string(), "unsupported system target");
}

TEST_F(SystemTargetTest, AFailedStartSaysWhatCouldNotBeOpened) {
  // Without this folder the archive target would stop at its own check and not reach the launcher.
  std::filesystem::create_directories(host.folder / "recognition-archive");
  // The failure stays in force for the five starts that follow. A link and a system section get
  // different messages, but the same code and the same advice.
  host.started.fail_with("failed to start xdg-open: not found or not executable");
  expect_error(open("supportTelegram"), "system_target_open_failed", "unexpected", "Не удалось открыть ссылку.",
               "Попробуйте ещё раз.");
  for (std::string_view target : {"logs", "recognitionArchive", "microphone", "microphonePrivacy"}) {
    expect_error(open(target), "system_target_open_failed", "unexpected", "Не удалось открыть системный раздел.",
                 "Попробуйте ещё раз.");
  }
  auto logged = log_of("system_target_open_failed");
  // One link and four sections make five lines, each under the same name; the launcher's own text
  // is kept there and not shown to the user.
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[0].find("message")->as_string(), "failed to start xdg-open: not found or not executable");
}

TEST_F(SystemTargetTest, FoldersThatCannotBeFoundAreReportedAndNothingStarts) {
  // No archive folder yet: the expected failure, nothing reported.
  expect_error(open("recognitionArchive"), "recognition_archive_empty", "expected", "Архив распознаваний пока пуст.",
               std::nullopt);
  // This second call is also why the log below holds two lines: expect_error used the answer of
  // the first.
  EXPECT_FALSE(open("recognitionArchive").error().eventId);
  ASSERT_EQ(log_of("recognition_archive_missing").size(), 2u);
  EXPECT_EQ(log_of("recognition_archive_missing")[0].find("message")->as_string(),
            "recognition archive directory does not exist");

  // An empty path stands for a base folder that could not be found. It has to be caught before the
  // subfolder is appended, since an empty path joined with "logs" would be a relative path in the
  // current folder.
  host.local.clear();
  host.folder.clear();
  expect_error(open("logs"), "system_target_open_failed", "unexpected", "Не удалось открыть папку логов.",
               std::nullopt);
  // The same target now answers "unexpected": an archive not yet created is normal, but a data
  // folder that cannot be found is not.
  expect_error(open("recognitionArchive"), "system_target_open_failed", "unexpected",
               "Не удалось открыть архив распознаваний.", std::nullopt);
  EXPECT_EQ(log_of("log_directory_resolve_failed").size(), 1u);
  EXPECT_EQ(log_of("archive_directory_resolve_failed").size(), 1u);
  // Covers the whole test: none of the calls got as far as the launcher.
  EXPECT_TRUE(host.started.calls().empty());
}

}  // namespace
}  // namespace voxmerin::desktop_commands
