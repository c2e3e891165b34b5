#pragma once

// An earlier installation on disk for the first-start tests: its program
// folder, its registration in HKLM, its autostart entry (approved) beside
// another program's in HKCU, all in the registry emulation's files, and its
// settings file from tests/fixtures/legacy.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/utf.hpp"
#include "voxmerin/legacy_installation/legacy_installation.hpp"
#include "voxmerin/platform/run_key_autostart.hpp"
#include "voxmerin/testing/files.hpp"

namespace voxmerin::legacy_installation {

inline std::string legacy_fixture(std::string_view name) {
  return testing::read_file(std::filesystem::path(VOXMERIN_SOURCE_DIR) / "tests" / "fixtures" / "legacy" / name);
}

class EarlierInstallation {
 public:
  // The program folder is `program_files`/Voxmerin; the registry's files
  // are in `registry_folder`.
  EarlierInstallation(const std::filesystem::path& program_files, std::filesystem::path registry_folder)
      : folder_(program_files / "Voxmerin"),
        registry_folder_(std::move(registry_folder)),
        storage_(platform::make_file_registry_storage(registry_folder_)) {
    testing::write_file(folder_ / kLegacyExecutableName, "MZ");
    testing::write_file(folder_ / kLegacyUninstallerName, "MZ");
    put(platform::RegistryHive::local_machine_64, kLegacySettingsKeyPath, "InstallLocation", folder_.string());
    put(platform::RegistryHive::local_machine_64, kLegacyUninstallKeyPath, "QuietUninstallString",
        "\"" + (folder_ / kLegacyUninstallerName).string() + "\" /S");
    put(platform::RegistryHive::current_user, platform::kRunKeyPath, "Voxmerin Old", old_run_command());
    put(platform::RegistryHive::current_user, platform::kRunKeyPath, "Editor", "\"/usr/bin/editor.exe\"");
    put(platform::RegistryHive::current_user, platform::kStartupApprovedRunKeyPath, "Voxmerin Old", "x");
  }

  const std::filesystem::path& folder() const { return folder_; }
  std::string old_run_command() const { return "\"" + (folder_ / kLegacyExecutableName).string() + "\" --autostart"; }

  // A REG_SZ value, its key made when missing.
  void put(platform::RegistryHive hive, std::string_view path, std::string_view name, std::string_view text) {
    update(hive, path, [&](platform::RegistryKeyState& key) {
      const RegistryValue value = string_value(text);
      key.values.push_back({utf8_to_utf16(name), value.value_type, value.bytes});
    });
  }
  // Makes `operation` ("open", "enumerate", ...) on the key fail with `code`.
  void fail(platform::RegistryHive hive, std::string_view path, std::string_view operation, std::uint32_t code) {
    update(hive, path, [&](platform::RegistryKeyState& key) { key.errors.emplace_back(operation, code); });
  }
  // Unregisters the installation (its program folder stays).
  void unregister() { std::filesystem::remove(registry_folder_ / "HKLM-64.json"); }

  // The current user's values under `path`, "name=text" in order.
  std::vector<std::string> values(std::string_view path) {
    platform::RegistryHiveState hive;
    EXPECT_EQ(storage_->load(platform::RegistryHive::current_user, hive), 0u);
    std::vector<std::string> out;
    for (const auto& key : hive.keys) {
      if (!platform::registry_names_equal(key.path, utf8_to_utf16(path))) continue;
      for (const auto& v : key.values) {
        auto text = registry_value_text(RegistryValue{v.data, v.type});
        out.push_back(utf16_to_utf8(v.name) + "=" + (text ? *text : "?"));
      }
    }
    return out;
  }

  static RegistryValue string_value(std::string_view text) {
    RegistryValue v{{}, platform::kRegSz};
    for (char16_t u : utf8_to_utf16(text) + u'\0') {
      v.bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
      v.bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return v;
  }

 private:
  template <typename Change>
  void update(platform::RegistryHive hive, std::string_view path, Change change) {
    const std::uint32_t code = storage_->update(hive, [&](platform::RegistryHiveState& state) {
      for (auto& key : state.keys) {
        if (platform::registry_names_equal(key.path, utf8_to_utf16(path))) {
          change(key);
          return platform::kErrorSuccess;
        }
      }
      change(state.keys.emplace_back(platform::RegistryKeyState{utf8_to_utf16(path), {}, {}}));
      return platform::kErrorSuccess;
    });
    ASSERT_EQ(code, 0u);
  }

  std::filesystem::path folder_;
  std::filesystem::path registry_folder_;
  std::shared_ptr<platform::RegistryStorage> storage_;
};

}  // namespace voxmerin::legacy_installation
