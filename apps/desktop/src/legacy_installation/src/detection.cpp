// Detection of the earlier installation from its registration in HKLM.

#include <sys/stat.h>

#include "voxmerin/legacy_installation/legacy_installation.hpp"

namespace voxmerin::legacy_installation {

namespace {

using platform::Registry;
using platform::RegistryRoot;

IoError invalid_data(std::string message) { return IoError::custom(IoErrorKind::InvalidData, std::move(message)); }

// stat follows links, so the kind is that of the target. A path that cannot be examined gives
// false, just like one of the wrong kind.
bool is_kind(const std::filesystem::path& path, mode_t kind) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// Whether the key exists in the view; the key is closed at once.
Result<bool, IoError> probe_key(Registry& registry, std::string_view path, std::uint32_t access) {
  auto key = open_registry_key(registry, RegistryRoot::local_machine, path, access);
  VOXMERIN_TRY(key);
  return key->has_value();
}

// The value of a key opened for this one read; none when the key or the
// value is missing.
Result<std::optional<RegistryValue>, IoError> read_value_once(Registry& registry, std::string_view path,
                                                              std::string_view name, std::uint32_t access) {
  auto key = open_registry_key(registry, RegistryRoot::local_machine, path, access);
  VOXMERIN_TRY(key);
  if (!*key) return std::optional<RegistryValue>();
  return read_registry_value(**key, name);
}

// The installation one view names, or none when the view has neither key.
Result<std::optional<LegacyInstallation>, IoError> detect_in_view(Registry& registry, std::uint32_t view) {
  // The view flag is combined with the read access, so each key opened below comes from the same
  // registry view.
  const std::uint32_t access = platform::kKeyRead | view;
  auto settings_key = probe_key(registry, kLegacySettingsKeyPath, access);
  VOXMERIN_TRY(settings_key);
  auto uninstall_key = probe_key(registry, kLegacyUninstallKeyPath, access);
  VOXMERIN_TRY(uninstall_key);
  // Neither key means no installation in this view. Exactly one of the two is an error, not
  // "none", so a half-registered installation ends the detection.
  if (!*settings_key && !*uninstall_key) return std::optional<LegacyInstallation>();
  if (*settings_key != *uninstall_key) return Err(invalid_data("legacy registry keys use different views"));

  auto location = read_value_once(registry, kLegacySettingsKeyPath, "InstallLocation", access);
  VOXMERIN_TRY(location);
  if (!*location) return Err(invalid_data("legacy InstallLocation is missing"));
  auto uninstall = read_value_once(registry, kLegacyUninstallKeyPath, "QuietUninstallString", access);
  VOXMERIN_TRY(uninstall);
  // The fallback applies to a missing value only. A QuietUninstallString that exists but is empty
  // or not a string fails in registry_value_text below, even if UninstallString is usable.
  if (!*uninstall) {
    uninstall = read_value_once(registry, kLegacyUninstallKeyPath, "UninstallString", access);
    VOXMERIN_TRY(uninstall);
    if (!*uninstall) return Err(invalid_data("legacy uninstall command is missing"));
  }

  auto location_text = registry_value_text(**location);
  VOXMERIN_TRY(location_text);
  auto uninstall_text = registry_value_text(**uninstall);
  VOXMERIN_TRY(uninstall_text);
  auto uninstaller = parse_windows_command_executable(*uninstall_text);
  VOXMERIN_TRY(uninstaller);

  auto folder = canonicalize_path(*location_text);
  VOXMERIN_TRY(folder);
  auto canonical_uninstaller = canonicalize_path(*uninstaller);
  VOXMERIN_TRY(canonical_uninstaller);
  // The expected path is resolved like the registered one, so links on either side do not cause a
  // false mismatch. With InstallLocation /p/V, a command starting "/p/V/Uninstall Voxmerin.exe" in
  // quotes is accepted, while an existing file in /p/W is rejected. If the folder lacks the
  // uninstaller, the file system's error is returned here.
  auto expected_uninstaller = canonicalize_path(*folder / kLegacyUninstallerName);
  VOXMERIN_TRY(expected_uninstaller);
  if (!is_kind(*folder, S_IFDIR) || !is_kind(*canonical_uninstaller, S_IFREG) ||
      !paths_equal(*canonical_uninstaller, *expected_uninstaller)) {
    return Err(invalid_data("legacy uninstaller path is not trusted"));
  }
  auto executable = canonicalize_path(*folder / kLegacyExecutableName);
  VOXMERIN_TRY(executable);
  // Resolving the path proves that something exists there, not that it is a file; a folder named
  // Voxmerin.exe is refused here.
  if (!is_kind(*executable, S_IFREG)) return Err(invalid_data("legacy executable path is not trusted"));
  return std::optional<LegacyInstallation>(
      LegacyInstallation{std::move(executable).value(), std::move(canonical_uninstaller).value()});
}

}  // namespace

// Runs the same detection on the 64-bit and then the 32-bit view and merges the answers. An error
// in either view is returned, even when the other names a complete installation.
Result<std::optional<LegacyInstallation>, IoError> detect_legacy_installation(Registry& registry) {
  std::optional<LegacyInstallation> stored;
  for (const std::uint32_t view : {platform::kKeyWow6464Key, platform::kKeyWow6432Key}) {
    auto candidate = detect_in_view(registry, view);
    VOXMERIN_TRY(candidate);
    if (!*candidate) continue;
    // The first installation found is kept and a second must match it in both paths. None then A
    // gives A, A then A gives A, and A then B is an error, so the caller does not get an arbitrary
    // pick.
    if (!stored) {
      stored = std::move(**candidate);
    } else if (!paths_equal(stored->executable, (*candidate)->executable) ||
               !paths_equal(stored->uninstaller, (*candidate)->uninstaller)) {
      return Err(invalid_data("multiple legacy installations disagree"));
    }
  }
  return stored;
}

}  // namespace voxmerin::legacy_installation
