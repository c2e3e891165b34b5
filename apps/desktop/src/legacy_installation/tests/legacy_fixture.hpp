/*
 * Builds the state of an earlier installation inside an emulated registry and a test folder, so
 * that tests can run detection and hand-over without a real Windows registry. The tests edit the
 * storage directly while the code under test goes through the registry made over that same
 * storage, so a change on one side shows on the other. A usual setup calls install() for the
 * files, register_in() with the returned folder and then, where needed, run_entry().
 */
#pragma once

// A registry in memory and a folder for fixture installations: the earlier
// installation's files, its HKLM registration and the user's Run entries.

#include <gtest/gtest.h>

#include <string>

#include "voxmerin/common/utf.hpp"
#include "voxmerin/legacy_installation/legacy_installation.hpp"
#include "voxmerin/platform/run_key_autostart.hpp"
#include "voxmerin/testing/files.hpp"
#include "voxmerin/testing/folder_test.hpp"

namespace voxmerin::legacy_installation {

using platform::RegistryHive;
using platform::RegistryKeyState;

// REG_SZ (or another string type) of `text` with its NUL.
inline RegistryValue string_value(std::string_view text, std::uint32_t type = platform::kRegSz) {
  // The bytes go in low byte first, as in UTF-16LE: "A" becomes 41 00, and the added NUL becomes
  // 00 00.
  RegistryValue v{{}, type};
  for (char16_t u : utf8_to_utf16(text) + u'\0') {
    v.bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    v.bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return v;
}

class LegacyFixture : public FolderTest {
 protected:
  // Declared before the registry because the registry's initializer uses it.
  std::shared_ptr<platform::MemoryRegistryStorage> storage = std::make_shared<platform::MemoryRegistryStorage>();
  std::shared_ptr<platform::Registry> registry = platform::make_emulated_registry(storage);

  // The key in the hive's state, made when missing.
  RegistryKeyState& key(RegistryHive hive, std::string_view path) {
    const std::u16string wide = utf8_to_utf16(path);
    for (RegistryKeyState& k : storage->hive(hive).keys) {
      if (platform::registry_names_equal(k.path, wide)) return k;
    }
    // The helpers here finish with the returned reference before they ask for another key, since
    // adding a key may move the stored ones.
    return storage->hive(hive).keys.emplace_back(RegistryKeyState{wide, {}, {}});
  }
  void put(RegistryHive hive, std::string_view path, std::string_view name, const RegistryValue& value) {
    RegistryKeyState& k = key(hive, path);
    const std::u16string wide = utf8_to_utf16(name);
    for (auto& v : k.values) {
      if (platform::registry_names_equal(v.name, wide)) {
        // An entry whose name matches is overwritten where it stands, so the order of values stays
        // and no second entry of that name appears.
        v = {wide, value.value_type, value.bytes};
        return;
      }
    }
    k.values.push_back({wide, value.value_type, value.bytes});
  }
  // The value, or none.
  std::optional<RegistryValue> value_of(RegistryHive hive, std::string_view path, std::string_view name) {
    // The lookup goes through key(), so asking about a missing key creates it empty; keep that in
    // mind before comparing whole hives.
    for (const auto& v : key(hive, path).values) {
      if (platform::registry_names_equal(v.name, utf8_to_utf16(name))) return RegistryValue{v.data, v.type};
    }
    return std::nullopt;
  }
  std::vector<std::string> value_names(RegistryHive hive, std::string_view path) {
    std::vector<std::string> names;
    for (const auto& v : key(hive, path).values) names.push_back(utf16_to_utf8(v.name));
    return names;
  }

  // The earlier installation's two files in folder_/<name>.
  std::filesystem::path install(std::string_view name = "old") {
    const std::filesystem::path folder = folder_ / name;
    testing::write_file(folder / kLegacyExecutableName, "MZ");
    testing::write_file(folder / kLegacyUninstallerName, "MZ");
    return folder;
  }
  // Its registration in one view; the uninstall command under
  // QuietUninstallString, or UninstallString when `quiet` is off.
  void register_in(RegistryHive hive, const std::filesystem::path& folder, bool quiet = true) {
    put(hive, kLegacySettingsKeyPath, "InstallLocation", string_value(folder.string()));
    // The quotes keep a path with spaces together as the executable, and /S stays outside them as
    // an argument.
    put(hive, kLegacyUninstallKeyPath, quiet ? "QuietUninstallString" : "UninstallString",
        string_value("\"" + (folder / kLegacyUninstallerName).string() + "\" /S"));
  }
  LegacyInstallation installation_in(const std::filesystem::path& folder) {
    // canonical() throws for a path that does not exist, so install() must have written both files
    // first.
    return {std::filesystem::canonical(folder / kLegacyExecutableName),
            std::filesystem::canonical(folder / kLegacyUninstallerName)};
  }

  void run_entry(std::string_view name, std::string_view command) {
    put(RegistryHive::current_user, platform::kRunKeyPath, name, string_value(command));
  }
  void approval(std::string_view name, std::vector<std::uint8_t> bytes = {2, 0, 0, 0}) {
    // Stored as binary, under the same value name as the Run entry it belongs to.
    put(RegistryHive::current_user, platform::kStartupApprovedRunKeyPath, name,
        RegistryValue{std::move(bytes), platform::kRegBinary});
  }
};

}  // namespace voxmerin::legacy_installation
