/*
 * Covers checks and texts used during application setup: the runtime files next to the program,
 * the web view data folders, and the mapping from failure codes and clipboard reports to messages
 * and operation names. The file checks run on real temporary folders, so permissions and error
 * kinds come from the file system. The mappings are plain tables.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "voxmerin/app_core/app.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::app_core {
namespace {

// Lists everything below root that is not a directory, as relative paths. The iteration order is
// unspecified, so a comparison with more than one expected entry would need sorting first.
std::vector<std::string> files_in(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_directory()) out.push_back(e.path().lexically_relative(root).string());
  }
  return out;
}

TEST(RuntimeLayout, MissingFilesAreListedInOrderAndFoldersCountAsMissing) {
  voxmerin::testing::TempFolder dir;
  // Builds the complete layout from the same list the validator uses, so a new entry there needs
  // no change here.
  for (const std::string& file : runtime_layout_files()) {
    std::filesystem::create_directories((dir / file).parent_path());
    std::ofstream(dir / file) << "x";
  }
  EXPECT_EQ(validate_runtime_layout_in(dir.path()), std::nullopt);
  std::filesystem::remove(dir / "voxmerin-model-runner");
  // A folder now has the expected name, so a check for mere existence would wrongly pass.
  std::filesystem::create_directory(dir / "voxmerin-model-runner");
  std::filesystem::remove(dir / "libonnxruntime.so");
  // Both problems are reported in one message, with full paths joined by a comma.
  EXPECT_EQ(validate_runtime_layout_in(dir.path()),
            "portable runtime files are missing: " + (dir / "voxmerin-model-runner").string() + ", " +
                (dir / "libonnxruntime.so").string());
}

TEST(WebViewDataFolders, EachCandidateIsCheckedOnceAndLeavesNoProbe) {
  voxmerin::testing::TempFolder dir;
  const auto data = dir / "data";
  // The first three entries are spellings of one folder: plain, with a trailing slash, and with a
  // "." component. The folders do not exist yet, so the check has to create them.
  ASSERT_TRUE(check_webview_data_directories({data, data.string() + "/", dir.path() / "." / "data", dir / "other"}));
  EXPECT_TRUE(std::filesystem::is_directory(data / "EBWebView"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "other" / "EBWebView"));
  for (const auto& folder : {data, data / "EBWebView", dir / "other"}) {
    // The mask drops special bits such as setgid, leaving the nine access bits, which must be
    // exactly owner read, write and execute.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << folder;
  }
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{}) << "no probe file stays behind";

  std::ofstream(dir / "a-file") << "x";
  // The first folder passes again; the failure comes from the second, whose parent is a regular
  // file, so no directory can be made below it.
  auto blocked = check_webview_data_directories({data, dir / "a-file" / "webview"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, IoErrorKind::NotADirectory);
  const AppError error = webview_data_unavailable_error(blocked.error());
  EXPECT_EQ(error.code, "webview_data_unavailable");
  EXPECT_EQ(error.kind, AppErrorKind::Expected);
  EXPECT_EQ(error.message, "Voxmerin не удалось открыть каталог данных интерфейса.");
  EXPECT_EQ(error.recovery,
            "Проверьте права на чтение и запись в каталог данных приложения и свободное место на диске, затем "
            "запустите Voxmerin снова.");
  EXPECT_FALSE(error.eventId);
  // Checked with ASSERT because the next line dereferences the optional.
  ASSERT_TRUE(error.diagnostic);
  EXPECT_EQ(error.diagnostic->operation, "webview_data_directory");
}

TEST(SetupTexts, ModelRunnerFailuresAndClipboardOutcomes) {
  // Exited and status_failed share one message, and an unknown code gets the general text instead
  // of failing.
  struct Runner {
    const char* code;
    const char* message;
  } runner[] = {{"model_runner_exited", "Работа распознавания была неожиданно прервана."},
                {"model_runner_status_failed", "Работа распознавания была неожиданно прервана."},
                {"model_runner_start_failed", "Не удалось инициализировать распознавание."},
                {"model_runner_restart_failed", "Не удалось перезапустить распознавание."},
                {"anything_else", "Произошла ошибка в работе распознавания."}};
  for (auto& r : runner) EXPECT_EQ(model_runner_failure_message(r.code), r.message) << r.code;

  // The outcome alone does not decide: PreparationFailed yields an operation name in the first row
  // and nothing in the fifth, where both flags are false. A set first flag with no outcome still
  // counts as a failed restore.
  struct Clip {
    ClipboardOutcomeReport report;
    std::optional<std::string_view> operation;
  } clip[] = {
      {{true, ClipboardOutcome::PreparationFailed, true}, "clipboard_preparation_expired"},
      {{true, std::nullopt, true}, "clipboard_restore_failed"},
      {{false, ClipboardOutcome::FallbackWithoutRestore, true}, "clipboard_snapshot_fallback"},
      {{false, ClipboardOutcome::SnapshotRecovered, false}, "clipboard_snapshot_recovered"},
      {{false, ClipboardOutcome::PreparationFailed, false}, std::nullopt},
      {{false, std::nullopt, false}, std::nullopt},
  };
  for (auto& c : clip) EXPECT_EQ(clipboard_report_operation(c.report), c.operation);
}

}  // namespace
}  // namespace voxmerin::app_core
