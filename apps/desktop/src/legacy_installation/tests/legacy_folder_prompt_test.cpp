// The folder prompt: the search under the Program Files folders, the
// prompt's life, its errors, and the file manager started for real.

#include <cstdlib>

#include "legacy_fixture.hpp"
#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/legacy_installation/legacy_folder_prompt.hpp"
#include "voxmerin/testing/eventually.hpp"

namespace voxmerin::legacy_installation {
namespace {

// Sets an environment variable for the test's duration.
class ScopedEnv {
 public:
  // The old value is copied into a string because the pointer from getenv may stop being valid
  // once the variable is changed.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    // No value removes the variable altogether, which is a different case from setting it to an
    // empty string.
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Just the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The fixture is its own prompt host: tests pass *this, and the overrides record what the prompt
// code asked for and fail on demand.
class FolderPromptTest : public LegacyFixture, public LegacyFolderPromptHost {
 protected:
  Result<void, std::string> emit_to_main_window(std::string_view event) override {
    // Recorded before the failure check, so a failed emit still counts as an attempt.
    events_.emplace_back(event);
    if (emit_fails_) return Err(std::string("the main window is gone"));
    return Ok{};
  }
  Result<void, IoError> open_folder(const std::filesystem::path& folder) override {
    // Also recorded first: opened_ counts attempts to open, not successes.
    opened_.push_back(folder);
    if (open_error_) return Err(*open_error_);
    return Ok{};
  }

  // Program Files folders x64 and x86 under folder_.
  std::filesystem::path x64() { return folder_ / "pf"; }
  std::filesystem::path x86() { return folder_ / "pf86"; }
  void in_program_files(const std::filesystem::path& root) {
    testing::write_file(root / "Voxmerin" / kLegacyExecutableName, "MZ");
    testing::write_file(root / "Voxmerin" / kLegacyUninstallerName, "MZ");
  }

  testing::FakeCoreServices core_;
  LegacyFolderPrompt prompt_;
  std::vector<std::string> events_;
  std::vector<std::filesystem::path> opened_;
  bool emit_fails_ = false;
  std::optional<IoError> open_error_;
};

TEST_F(FolderPromptTest, SearchUnderTheProgramFilesFolders) {
  // Both variables point into the test folder, so an installation on the machine itself cannot
  // affect the search.
  ScopedEnv a("ProgramFiles", x64().string()), b("ProgramFiles(x86)", x86().string());
  EXPECT_EQ(find_legacy_installation_folder().value(), std::nullopt);

  // Each folder lacks one condition: x64 has the executable but no uninstaller, while x86 has the
  // uninstaller but a directory under the executable's name.
  testing::write_file(x64() / "Voxmerin" / kLegacyExecutableName, "MZ");            // no uninstaller
  std::filesystem::create_directories(x86() / "Voxmerin" / kLegacyExecutableName);  // a folder, not a file
  testing::write_file(x86() / "Voxmerin" / kLegacyUninstallerName, "MZ");
  EXPECT_EQ(find_legacy_installation_folder().value(), std::nullopt);

  // The directory with the executable's name has to go before a regular file can be written in its
  // place.
  std::filesystem::remove_all(x86());
  in_program_files(x86());
  EXPECT_EQ(find_legacy_installation_folder().value(), x86() / "Voxmerin");
  // With complete installations in both folders, the one under ProgramFiles wins over the one
  // under ProgramFiles(x86).
  in_program_files(x64());
  EXPECT_EQ(find_legacy_installation_folder().value(), x64() / "Voxmerin");

  // These shadow the earlier settings until the test ends. With ProgramFiles unset, the x64 folder
  // can be found only through the ProgramFiles(x86) variable.
  ScopedEnv none("ProgramFiles", std::nullopt), same("ProgramFiles(x86)", x64().string());
  EXPECT_EQ(find_legacy_installation_folder().value(), x64() / "Voxmerin");

  // A file the system cannot look at ends the search with its error.
  std::filesystem::remove(x64() / "Voxmerin" / kLegacyExecutableName);
  // The link's relative target is its own name, so it points to itself and following it fails with
  // ELOOP. That is an error rather than a plain absence, and the search must not turn it into
  // "nothing found".
  std::filesystem::create_symlink(kLegacyExecutableName, x64() / "Voxmerin" / kLegacyExecutableName);
  EXPECT_EQ(find_legacy_installation_folder().error(), IoError::from_errno(ELOOP));
}

TEST_F(FolderPromptTest, WakeFillsThePromptOnVisibleStartsOnly) {
  ScopedEnv a("ProgramFiles", x64().string()), b("ProgramFiles(x86)", std::nullopt);
  in_program_files(x64());
  // A hidden start leaves the prompt empty even though an installation is there to be found.
  wake_legacy_folder_prompt(prompt_, *this, core_, false);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(prompt_.get()));
  wake_legacy_folder_prompt(prompt_, *this, core_, true);
  EXPECT_EQ(prompt_.get(), LegacyFolderPrompt::Content(x64() / "Voxmerin"));
  EXPECT_EQ(prompt_.get(), LegacyFolderPrompt::Content(x64() / "Voxmerin"));  // asking changes nothing
  // Two wakes gave two events, so the hidden start announced itself to the window as well.
  EXPECT_EQ(events_, (std::vector<std::string>{"legacy-folder-ready", "legacy-folder-ready"}));

  // A failed emit does not come back to the caller; it ends up as a report that carries the host's
  // error text.
  emit_fails_ = true;
  wake_legacy_folder_prompt(prompt_, *this, core_, false);
  EXPECT_EQ(
      core_.reports,
      (std::vector<std::pair<std::string, std::string>>{{"legacy_folder_wake_failed", "the main window is gone"}}));
}

TEST_F(FolderPromptTest, ErrorsByKind) {
  // Denied access counts as expected: the error is logged with its diagnostic, but nothing is
  // reported and so there is no event id.
  const AppError denied =
      legacy_folder_access_error(core_, "legacy_folder_detection_failed",
                                 "Не удалось проверить наличие старой версии Voxmerin.", IoError::from_errno(EACCES));
  EXPECT_EQ(denied.kind, AppErrorKind::Expected);
  EXPECT_EQ(denied.recovery, "Проверьте права доступа к папке старой версии.");
  EXPECT_EQ(denied.eventId, std::nullopt);
  ASSERT_TRUE(denied.diagnostic);
  EXPECT_EQ(denied.diagnostic->operation, "legacy_folder_detection_failed");
  EXPECT_TRUE(core_.reports.empty());
  EXPECT_EQ(core_.logged_errors, std::vector<AppError>{denied});

  // Any error kind that is not expected takes the other path. ELOOP stands for it here: the error
  // is reported, and the id of that report is kept in eventId.
  const AppError other = legacy_folder_access_error(
      core_, "legacy_folder_open_failed", "Не удалось открыть папку старой версии.", IoError::from_errno(ELOOP));
  EXPECT_EQ(other.kind, AppErrorKind::Unexpected);
  EXPECT_EQ(other.message, "Не удалось открыть папку старой версии.");
  EXPECT_EQ(other.recovery, "Попробуйте ещё раз при следующем запуске приложения.");
  EXPECT_EQ(other.eventId, "event-1");
  ASSERT_TRUE(other.diagnostic);
  EXPECT_EQ(core_.reports.at(0).first, "legacy_folder_open_failed");

  // A failed search is stored and shown when the window asks.
  ScopedEnv a("ProgramFiles", x64().string()), b("ProgramFiles(x86)", std::nullopt);
  std::filesystem::create_directories(x64() / "Voxmerin");
  // The self-referring link makes the search fail with ELOOP, this time by way of the wake call.
  std::filesystem::create_symlink(kLegacyExecutableName, x64() / "Voxmerin" / kLegacyExecutableName);
  wake_legacy_folder_prompt(prompt_, *this, core_, true);
  // A named local keeps the content alive for the pointer that get_if returns below.
  const LegacyFolderPrompt::Content content = prompt_.get();
  const auto* stored = std::get_if<AppError>(&content);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->code, "legacy_folder_detection_failed");
}

TEST_F(FolderPromptTest, AnswersUseThePromptUp) {
  in_program_files(x64());
  const std::filesystem::path folder = x64() / "Voxmerin";

  prompt_.set(folder);
  // Declining succeeds without opening anything and still empties the prompt.
  ASSERT_TRUE(respond_legacy_folder_prompt(prompt_, *this, core_, false));
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(prompt_.get()));

  prompt_.set(folder);
  ASSERT_TRUE(respond_legacy_folder_prompt(prompt_, *this, core_, true));
  EXPECT_EQ(opened_, std::vector<std::filesystem::path>{folder});
  // The prompt is already empty, so a second yes succeeds and opened_ stays at one entry.
  ASSERT_TRUE(respond_legacy_folder_prompt(prompt_, *this, core_, true));  // used up: nothing more
  EXPECT_EQ(opened_.size(), 1u);

  prompt_.set(folder);
  // NotFound from the opener gives an unexpected error, and the prompt is used up all the same, so
  // the failed answer cannot be repeated. The attempt brings opened_ to two entries.
  open_error_ = IoError::custom(IoErrorKind::NotFound, "xdg-open is not installed");
  auto failed = respond_legacy_folder_prompt(prompt_, *this, core_, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "legacy_folder_open_failed");
  EXPECT_EQ(failed.error().kind, AppErrorKind::Unexpected);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(prompt_.get()));

  // The folder was deleted by hand before the answer: nothing opens.
  prompt_.set(folder);
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(respond_legacy_folder_prompt(prompt_, *this, core_, true));
  // The two entries are the earlier success and the failed attempt. open_error_ is still set, so
  // an attempt on the deleted folder would have shown both here and in the result above.
  EXPECT_EQ(opened_.size(), 2u);

  // The prompt may hold an error instead of a folder; answering yes then simply clears it.
  prompt_.set(expected_app_error("legacy_folder_detection_failed", "x"));
  ASSERT_TRUE(respond_legacy_folder_prompt(prompt_, *this, core_, true));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(prompt_.get()));
}

TEST_F(FolderPromptTest, FileManagerStartsWithTheFolder) {
  // A stand-in xdg-open that records its argument.
  const std::filesystem::path bin = folder_ / "bin";
  const std::filesystem::path record = folder_ / "opened.txt";
  // The script writes to a temporary name and renames it, so once opened.txt exists its content is
  // complete. Writing straight to it would let the test read an empty or partial file.
  testing::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + ".tmp'\nmv '" +
                                            record.string() + ".tmp' '" + record.string() + "'\n");
  // Without the execute permission the script could not be started through PATH.
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // The spaces, the $(...) and the single quotes would be changed or split if the path passed
  // through a shell unquoted.
  const std::filesystem::path odd = folder_ / "Program Files" / "Vox $(merin) 'x'";
  std::filesystem::create_directories(odd);
  {
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    ASSERT_TRUE(open_folder_in_file_manager(odd));
  }
  // The file manager runs as a separate process and may still be working when the call returns, so
  // the test polls for the record.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(record); }));
  EXPECT_EQ(testing::read_file(record), odd.string());

  // This folder was never created, so the lookup of xdg-open finds nothing.
  ScopedEnv path("PATH", (folder_ / "empty").string());
  EXPECT_EQ(open_folder_in_file_manager(odd).error(),
            IoError::custom(IoErrorKind::NotFound, "xdg-open is not installed"));
}

}  // namespace
}  // namespace voxmerin::legacy_installation
