// Detection of the earlier installation in both registry views.

#include "legacy_fixture.hpp"

namespace voxmerin::legacy_installation {
namespace {

class DetectionTest : public LegacyFixture {
 protected:
  // Turns a result into text, so that an unexpected success shows up as a mismatch in the tables
  // below.
  std::string detect_error() {
    auto found = detect_legacy_installation(*registry);
    if (found) return "no error";
    return found.error().display();
  }
};

// The steps build on each other: nothing registered, the 32-bit view alone, both views agreeing,
// and then both views disagreeing.
TEST_F(DetectionTest, FoundThroughEitherViewOrNone) {
  EXPECT_EQ(detect_legacy_installation(*registry).value(), std::nullopt);

  const auto folder = install();
  register_in(RegistryHive::local_machine_32, folder, false);  // the 32-bit view only, UninstallString only
  EXPECT_EQ(detect_legacy_installation(*registry).value(), installation_in(folder));

  register_in(RegistryHive::local_machine_64, folder);  // the same installation in both views
  EXPECT_EQ(detect_legacy_installation(*registry).value(), installation_in(folder));

  // Points the 32-bit view to a second complete installation while the 64-bit view keeps the
  // first, so neither can be preferred.
  register_in(RegistryHive::local_machine_32, install("other"));
  EXPECT_EQ(detect_error(), "multiple legacy installations disagree");
}

TEST_F(DetectionTest, LinksAreResolved) {
  const auto folder = install();
  // Registers the installation through a link; the result must name the real folder, as the two
  // expectations below check.
  std::filesystem::create_directory_symlink(folder, folder_ / "link");
  register_in(RegistryHive::local_machine_64, folder_ / "link");
  const auto found = detect_legacy_installation(*registry).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, installation_in(folder));
  // The expected path is canonical too, because the test folder itself may lie behind a link.
  EXPECT_EQ(found->executable, std::filesystem::canonical(folder) / "Voxmerin.exe");
}

TEST_F(DetectionTest, Failures) {
  const auto folder = install();
  const auto in_64 = RegistryHive::local_machine_64;
  // One row per failure: a label for the output, the steps that spoil the setup and the exact
  // error text expected.
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"settings key without the uninstall key",
       [&] { put(in_64, kLegacySettingsKeyPath, "InstallLocation", string_value(folder.string())); },
       "legacy registry keys use different views"},
      {"the two keys in different views",
       [&] {
         // Both keys exist, but neither view holds the pair, so values from different views must
         // not be combined.
         put(in_64, kLegacySettingsKeyPath, "InstallLocation", string_value(folder.string()));
         put(RegistryHive::local_machine_32, kLegacyUninstallKeyPath, "UninstallString", string_value("x.exe"));
       },
       "legacy registry keys use different views"},
      {"no InstallLocation",
       [&] {
         // Creates the key without values. The pair is then complete in this view, and the failure
         // comes from the absent value.
         key(in_64, kLegacySettingsKeyPath);
         put(in_64, kLegacyUninstallKeyPath, "UninstallString", string_value("x.exe"));
       },
       "legacy InstallLocation is missing"},
      {"no uninstall command",
       [&] {
         put(in_64, kLegacySettingsKeyPath, "InstallLocation", string_value(folder.string()));
         key(in_64, kLegacyUninstallKeyPath);
       },
       "legacy uninstall command is missing"},
      {"a malformed quiet command does not fall back",
       [&] {
         // Writes UninstallString alone, so a usable command exists. The quiet command added next
         // must still cause the error; its length is even, so its binary type is what gets
         // refused.
         register_in(in_64, folder, false);
         put(in_64, kLegacyUninstallKeyPath, "QuietUninstallString", RegistryValue{{1, 2}, platform::kRegBinary});
       },
       "registry value is not a Windows string"},
      {"an inner NUL in InstallLocation",
       [&] {
         register_in(in_64, folder);
         // The explicit length keeps the NUL, at which a plain C string would end. The x after it
         // makes the NUL an inner one, as trailing NULs would be stripped.
         put(in_64, kLegacySettingsKeyPath, "InstallLocation", string_value(folder.string() + std::string("\0x", 2)));
       },
       "registry string is empty or contains NUL"},
      {"an environment reference is not expanded",
       [&] {
         register_in(in_64, folder);
         // Taken literally, the text is a relative path that does not exist, hence the error from
         // the file system.
         put(in_64, kLegacySettingsKeyPath, "InstallLocation", string_value("%ProgramFiles%", platform::kRegExpandSz));
       },
       "No such file or directory (os error 2)"},
      {"an uninstaller outside the install folder",
       [&] {
         register_in(in_64, folder);
         // Creates a real uninstaller there, so the case fails because of its place and not
         // because the file is absent.
         install("elsewhere");
         put(in_64, kLegacyUninstallKeyPath, "QuietUninstallString",
             string_value((folder_ / "elsewhere" / kLegacyUninstallerName).string() + " /S"));
       },
       "legacy uninstaller path is not trusted"},
      {"an install location that is a file",
       [&] {
         register_in(in_64, folder);
         // The location exists but is a file, so looking inside it gives ENOTDIR instead of
         // ENOENT.
         put(in_64, kLegacySettingsKeyPath, "InstallLocation", string_value((folder / kLegacyExecutableName).string()));
       },
       "Not a directory (os error 20)"},
      {"no Voxmerin.exe beside the uninstaller",
       [&] {
         register_in(in_64, folder);
         std::filesystem::remove(folder / kLegacyExecutableName);
       },
       "No such file or directory (os error 2)"},
      {"a folder named Voxmerin.exe",
       [&] {
         register_in(in_64, folder);
         std::filesystem::remove(folder / kLegacyExecutableName);
         // The name exists but is no regular file, which gives a different error from the absent
         // executable above.
         std::filesystem::create_directory(folder / kLegacyExecutableName);
       },
       "legacy executable path is not trusted"},
      {"an empty quoted uninstall command",
       [&] {
         register_in(in_64, folder);
         // The command parses to an empty executable, which is then reported as a path that does
         // not exist.
         put(in_64, kLegacyUninstallKeyPath, "QuietUninstallString", string_value("\"\""));
       },
       "No such file or directory (os error 2)"},
      {"an access error on the settings key",
       [&] {
         register_in(in_64, folder);
         key(in_64, kLegacySettingsKeyPath).errors = {{"open", platform::kErrorAccessDenied}};
       },
       "Access is denied. (os error -2147024891)"},
  };
  for (const auto& c : cases) {
    // Both views are emptied because cases leave values and injected errors behind that would
    // affect the next one.
    storage->hive(in_64) = {};
    storage->hive(RegistryHive::local_machine_32) = {};
    // Some cases delete or replace the executable, so the folder is built afresh. This has to
    // happen before arrange(), which alters the new copy.
    std::filesystem::remove_all(folder);
    install();
    c.arrange();
    EXPECT_EQ(detect_error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace voxmerin::legacy_installation
