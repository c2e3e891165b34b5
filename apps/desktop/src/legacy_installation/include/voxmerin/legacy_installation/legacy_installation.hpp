#pragma once

// The earlier installation of the product: its registration in the
// registry (HKLM, 64-bit view first, then 32-bit), checked against the
// files where it says they are; and the hand-over of its autostart entries
// in the current user's Run key to this program's own entry.
//
//   auto found = detect_legacy_installation(registry);      // none, or the paths
//   if (found && *found)
//     auto handed = hand_over_legacy_autolaunch(**found, auto_launch, exe, registry, autostart);
//
// Registry values are read as raw bytes and turned into text; Windows
// command lines are split into executable and arguments; paths compare in
// canonical form (links resolved), component by component. Keys are opened,
// never created; HKLM is only read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/io_error.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/platform/autostart.hpp"
#include "voxmerin/platform/registry.hpp"

namespace voxmerin::legacy_installation {

inline constexpr std::string_view kLegacyInstallerGuid = "3f0c9a72-5e1d-5b84-a6c3-91d2e07b4f58";
inline constexpr std::string_view kLegacySettingsKeyPath = "Software\\3f0c9a72-5e1d-5b84-a6c3-91d2e07b4f58";
inline constexpr std::string_view kLegacyUninstallKeyPath =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\3f0c9a72-5e1d-5b84-a6c3-91d2e07b4f58";
inline constexpr std::string_view kLegacyExecutableName = "Voxmerin.exe";
inline constexpr std::string_view kLegacyUninstallerName = "Uninstall Voxmerin.exe";

// ---- registry values as text ------------------------------------------------------------

// The raw form of one value.
struct RegistryValue {
  std::vector<std::uint8_t> bytes;
  std::uint32_t value_type = platform::kRegNone;
  bool operator==(const RegistryValue&) const = default;
};

// An open key, closed when it goes.
class OpenRegistryKey {
 public:
  OpenRegistryKey(platform::Registry& registry, platform::RegistryKey key) : registry_(&registry), key_(key) {}
  OpenRegistryKey(OpenRegistryKey&& other) noexcept : registry_(other.registry_), key_(other.key_) { other.key_ = 0; }
  OpenRegistryKey& operator=(OpenRegistryKey&&) = delete;
  ~OpenRegistryKey();
  platform::RegistryKey get() const { return key_; }
  platform::Registry& registry() const { return *registry_; }

 private:
  platform::Registry* registry_;
  platform::RegistryKey key_;
};

// The key; none when it does not exist; a registry error (its HRESULT) otherwise.
Result<std::optional<OpenRegistryKey>, IoError> open_registry_key(platform::Registry& registry,
                                                                  platform::RegistryRoot root, std::string_view path,
                                                                  std::uint32_t access);
// The value; none when it does not exist.
Result<std::optional<RegistryValue>, IoError> read_registry_value(OpenRegistryKey& key, std::string_view name);

// A REG_SZ or REG_EXPAND_SZ value as text: trailing NULs dropped, nothing
// expanded. Fails (kind InvalidData) with "registry value is not a Windows
// string", "registry string is empty or contains NUL" or "registry string is
// not UTF-16".
Result<std::string, IoError> registry_value_text(const RegistryValue& value);

// ---- Windows command lines ----------------------------------------------------------------

struct WindowsCommand {
  std::string executable;
  std::vector<std::string> arguments;
  bool operator==(const WindowsCommand&) const = default;
};

// The executable: the text between the first two double quotes, or the
// text up to and including the first ".exe" (any letter case). Fails (kind
// InvalidData) with "empty Windows command", "unterminated executable quote"
// or "Windows command has no executable".
Result<std::string, IoError> parse_windows_command_executable(std::string_view command);
// The executable and the rest split at white space, quotes stripped from
// both ends of each piece.
Result<WindowsCommand, IoError> parse_windows_command(std::string_view command);

// ---- paths ------------------------------------------------------------------------------

// The final path with links resolved; the file system's error otherwise.
Result<std::filesystem::path, IoError> canonicalize_path(const std::filesystem::path& path);
// The same components, each compared exactly.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// ---- detection --------------------------------------------------------------------------

struct LegacyInstallation {
  std::filesystem::path executable;   // canonical `Voxmerin.exe` in the install folder
  std::filesystem::path uninstaller;  // canonical `Uninstall Voxmerin.exe` there
  bool operator==(const LegacyInstallation&) const = default;
};

// The installation that both registry views agree on, none when neither
// holds its keys, or the first error (registry, file system, or one of
// "legacy registry keys use different views", "legacy InstallLocation is
// missing", "legacy uninstall command is missing", "legacy uninstaller path
// is not trusted", "legacy executable path is not trusted", "multiple legacy
// installations disagree").
Result<std::optional<LegacyInstallation>, IoError> detect_legacy_installation(platform::Registry& registry);

// ---- autostart hand-over ------------------------------------------------------------------

// The state of one entry name before the hand-over changes anything.
struct AutolaunchSnapshot {
  std::string name;
  std::optional<RegistryValue> run_value;  // none: absent
  // The StartupApproved record (taken for `Voxmerin` only): not taken,
  // absent (an empty optional inside), or the value.
  std::optional<std::optional<RegistryValue>> approval;
  bool operator==(const AutolaunchSnapshot&) const = default;
};

// The Run values whose command starts the installation's executable, in
// enumeration order.
Result<std::vector<std::string>, IoError> read_legacy_run_entries(platform::Registry& registry,
                                                                  const LegacyInstallation& installation);
bool legacy_run_entry_matches(const RegistryValue& value, const LegacyInstallation& installation);
Result<AutolaunchSnapshot, IoError> snapshot_autolaunch_entry(platform::Registry& registry, std::string_view name);
// In HKEY_CURRENT_USER. Deleting from a missing key or a missing value
// succeeds; setting into a missing key fails with "registry key is missing".
Result<void, IoError> delete_registry_value(platform::Registry& registry, std::string_view key_path,
                                            std::string_view name);
Result<void, IoError> set_registry_value(platform::Registry& registry, std::string_view key_path, std::string_view name,
                                         const RegistryValue& value);

// On: enables the autostart entry. Off: disables it when it is enabled.
// The manager's failure as an I/O error of kind Other.
Result<void, IoError> apply_autolaunch_setting(platform::Autostart& autostart, bool auto_launch);

// Removes the installation's Run entries, lets `autostart` make this
// program's entry match `auto_launch`, verifies the Run key, then removes
// the StartupApproved records of the entries taken over. A failure before
// the verification has passed restores every Run and StartupApproved value
// recorded at the start ("...; autolaunch rollback failed: ..." when that
// fails too).
Result<void, IoError> hand_over_legacy_autolaunch(const LegacyInstallation& installation, bool auto_launch,
                                                  const std::filesystem::path& executable, platform::Registry& registry,
                                                  platform::Autostart& autostart);

}  // namespace voxmerin::legacy_installation
