// The hand-over of autostart from the earlier installation's Run entries to
// this program's own entry, with verification and rollback.

#include <algorithm>
#include <set>

#include "voxmerin/common/shared_helpers.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/legacy_installation/legacy_installation.hpp"
#include "voxmerin/platform/run_key_autostart.hpp"

namespace voxmerin::legacy_installation {

namespace {

using platform::Registry;
using platform::RegistryRoot;

// Value names and data the enumeration takes at most.
constexpr std::uint32_t kNameBufferUnits = 16384;
// Counted in bytes, while the name limit counts UTF-16 units. An entry beyond either limit fails
// the whole enumeration instead of being cut short.
constexpr std::uint32_t kDataBufferBytes = 65536;

IoError other(std::string message) { return IoError::custom(IoErrorKind::Other, std::move(message)); }

struct RunValue {
  std::string name;
  RegistryValue value;
};

// Every value of the Run key, in enumeration order.
Result<std::vector<RunValue>, IoError> read_run_values(Registry& registry) {
  std::vector<RunValue> out;
  auto key = open_registry_key(registry, RegistryRoot::current_user, platform::kRunKeyPath, platform::kKeyRead);
  VOXMERIN_TRY(key);
  // A missing Run key means no autostart entries, not an error.
  if (!*key) return out;
  std::vector<char16_t> name(kNameBufferUnits);
  std::vector<std::uint8_t> data(kDataBufferBytes);
  for (std::uint32_t index = 0;; ++index) {
    // Both sizes are in-out: they go in as buffer capacity and come back as the length of this
    // entry. Without the reset, a short entry would shrink the room offered to the next one.
    std::uint32_t name_size = kNameBufferUnits, data_size = kDataBufferBytes, type = 0;
    const std::uint32_t code =
        registry.enum_value((*key)->get(), index, name.data(), &name_size, &type, data.data(), &data_size);
    if (code == platform::kErrorNoMoreItems) break;
    if (code == platform::kErrorMoreData) return Err(other("registry autolaunch value is too large"));
    if (code != platform::kErrorSuccess) return Err(platform::registry_io_error(code));
    // An unpaired surrogate survives the conversion as bytes that are not valid UTF-8: a lone
    // 0xD800 becomes ED A0 80. The next check therefore rejects such names, which could not be
    // handled as ordinary text.
    std::string text = utf16_to_wtf8(std::u16string_view(name.data(), name_size));
    if (!is_valid_utf8(text)) return Err(other("registry value name is not UTF-16"));
    out.push_back(
        {std::move(text), RegistryValue{std::vector<std::uint8_t>(data.begin(), data.begin() + data_size), type}});
  }
  return out;
}

// The approval record of `name`: not taken when the key or the value cannot
// be read (the error is dropped).
std::optional<std::optional<RegistryValue>> snapshot_approval(Registry& registry, std::string_view name) {
  auto key =
      open_registry_key(registry, RegistryRoot::current_user, platform::kStartupApprovedRunKeyPath, platform::kKeyRead);
  if (!key) return std::nullopt;
  // The outer optional says the record was looked up, the empty inner one that it was absent. A
  // rollback then deletes the record, whereas a plain nullopt makes it leave the record alone.
  if (!*key) return std::optional<std::optional<RegistryValue>>(std::optional<RegistryValue>());
  auto value = read_registry_value(**key, name);
  if (!value) return std::nullopt;
  return std::optional<std::optional<RegistryValue>>(std::move(*value));
}

// The check of this program's own entry against the setting.
Result<void, IoError> check_own_entry(Registry& registry, bool auto_launch, const std::filesystem::path& executable) {
  auto key = open_registry_key(registry, RegistryRoot::current_user, platform::kRunKeyPath, platform::kKeyRead);
  VOXMERIN_TRY(key);
  // With no Run key there can be no entry, which is what the "off" setting wants and the "on"
  // setting forbids.
  if (!*key) {
    if (auto_launch) return Err(other("app autolaunch is missing"));
    return Ok{};
  }
  auto value = read_registry_value(**key, platform::kAutostartValueName);
  // Closes the key before the result is examined and before the file-system work below.
  key->reset();
  VOXMERIN_TRY(value);
  if (!auto_launch) {
    if (*value) return Err(other("app autolaunch remains enabled"));
    return Ok{};
  }
  if (!*value) return Err(other("app autolaunch is missing"));
  auto text = registry_value_text(**value);
  VOXMERIN_TRY(text);
  auto command = parse_windows_command(*text);
  VOXMERIN_TRY(command);
  // Both programs are resolved before the comparison, so an entry that reaches the running program
  // through a link still matches. An entry whose file is gone fails here with the file system's
  // error.
  auto entry_program = canonicalize_path(command->executable);
  VOXMERIN_TRY(entry_program);
  auto running_program = canonicalize_path(executable);
  VOXMERIN_TRY(running_program);
  // The argument list must be exactly one "--hidden". An entry for the right program with no
  // argument, or with a second one, ends in "app autolaunch is not canonical".
  if (paths_equal(*entry_program, *running_program) && command->arguments == std::vector<std::string>{"--hidden"}) {
    return Ok{};
  }
  return Err(other("app autolaunch is not canonical"));
}

// Puts every recorded value back; the first failure, if any.
std::optional<IoError> roll_back(Registry& registry, const std::vector<AutolaunchSnapshot>& snapshots) {
  std::optional<IoError> first;
  // Keeps the first failure and lets the loop go on, so one value that cannot be restored does not
  // stop the others from being put back.
  const auto note = [&](Result<void, IoError> r) {
    if (!r && !first) first = r.error();
  };
  for (const AutolaunchSnapshot& s : snapshots) {
    // A value that was absent at the start is deleted, which also removes an entry this program
    // created in the meantime.
    if (s.run_value) {
      note(set_registry_value(registry, platform::kRunKeyPath, s.name, *s.run_value));
    } else {
      note(delete_registry_value(registry, platform::kRunKeyPath, s.name));
    }
    if (!s.approval) continue;
    if (*s.approval) {
      note(set_registry_value(registry, platform::kStartupApprovedRunKeyPath, s.name, **s.approval));
    } else {
      note(delete_registry_value(registry, platform::kStartupApprovedRunKeyPath, s.name));
    }
  }
  return first;
}

// Steps 4 to 8: the changes and their verification.
Result<void, IoError> change_and_verify(const LegacyInstallation& installation, bool auto_launch,
                                        const std::filesystem::path& executable, Registry& registry,
                                        platform::Autostart& autostart, const std::vector<std::string>& legacy) {
  // The old entries go before the setting is applied. One of them may carry this program's own
  // value name, and deleting it afterwards would remove the new entry.
  for (const std::string& name : legacy) VOXMERIN_TRY(delete_registry_value(registry, platform::kRunKeyPath, name));
  VOXMERIN_TRY(apply_autolaunch_setting(autostart, auto_launch));
  // apply_autolaunch_setting skips disable() when the manager reports autostart as not enabled,
  // yet a Run value may still be there. check_own_entry demands its absence, so it is deleted
  // directly too.
  if (!auto_launch) {
    VOXMERIN_TRY(delete_registry_value(registry, platform::kRunKeyPath, platform::kAutostartValueName));
  }
  // Enumerates the Run key afresh instead of relying on the deletions' results, so an old entry
  // present under another name is caught as well.
  auto remaining = read_legacy_run_entries(registry, installation);
  VOXMERIN_TRY(remaining);
  if (!remaining->empty()) return Err(other("legacy autolaunch entry remains"));
  return check_own_entry(registry, auto_launch, executable);
}

}  // namespace

Result<std::vector<std::string>, IoError> read_legacy_run_entries(Registry& registry,
                                                                  const LegacyInstallation& installation) {
  auto values = read_run_values(registry);
  VOXMERIN_TRY(values);
  std::vector<std::string> names;
  for (RunValue& v : *values) {
    if (legacy_run_entry_matches(v.value, installation)) names.push_back(std::move(v.name));
  }
  return names;
}

// Arguments play no part in the match. A value that is not text, does not parse or names a file
// that cannot be resolved counts as no match instead of an error, so unrelated broken Run entries
// do not block the hand-over.
bool legacy_run_entry_matches(const RegistryValue& value, const LegacyInstallation& installation) {
  if (value.value_type != platform::kRegSz && value.value_type != platform::kRegExpandSz) return false;
  auto text = registry_value_text(value);
  if (!text) return false;
  auto command = parse_windows_command(*text);
  if (!command) return false;
  auto program = canonicalize_path(command->executable);
  return program && paths_equal(*program, installation.executable);
}

Result<AutolaunchSnapshot, IoError> snapshot_autolaunch_entry(Registry& registry, std::string_view name) {
  AutolaunchSnapshot snapshot{std::string(name), std::nullopt, std::nullopt};
  auto key = open_registry_key(registry, RegistryRoot::current_user, platform::kRunKeyPath, platform::kKeyRead);
  VOXMERIN_TRY(key);
  if (*key) {
    auto value = read_registry_value(**key, name);
    VOXMERIN_TRY(value);
    snapshot.run_value = std::move(*value);
  }
  // Other names need no approval record here: the hand-over deletes theirs after verification,
  // when no rollback can follow. A failed read of the Run value above is returned, while a failed
  // approval read just leaves the record as not taken.
  if (name == platform::kAutostartValueName) snapshot.approval = snapshot_approval(registry, name);
  return snapshot;
}

Result<void, IoError> delete_registry_value(Registry& registry, std::string_view key_path, std::string_view name) {
  auto key = open_registry_key(registry, RegistryRoot::current_user, key_path, platform::kKeySetValue);
  VOXMERIN_TRY(key);
  if (!*key) return Ok{};
  // A value that is already gone counts as deleted, so rollback and clean-up can ask for a
  // deletion without checking first.
  const std::uint32_t code = registry.delete_value((*key)->get(), encode_wide_registry_text(name));
  if (code != platform::kErrorSuccess && code != platform::kErrorFileNotFound) {
    return Err(platform::registry_io_error(code));
  }
  return Ok{};
}

Result<void, IoError> set_registry_value(Registry& registry, std::string_view key_path, std::string_view name,
                                         const RegistryValue& value) {
  auto key = open_registry_key(registry, RegistryRoot::current_user, key_path, platform::kKeySetValue);
  VOXMERIN_TRY(key);
  if (!*key) return Err(IoError::custom(IoErrorKind::NotFound, "registry key is missing"));
  // Bytes and type are written as given, without passing through text, so a rollback restores
  // exactly what the snapshot read.
  const std::uint32_t code = registry.set_value((*key)->get(), encode_wide_registry_text(name), value.value_type,
                                                value.bytes.data(), static_cast<std::uint32_t>(value.bytes.size()));
  if (code != platform::kErrorSuccess) return Err(platform::registry_io_error(code));
  return Ok{};
}

// Turning on calls enable() without asking for the current state first. Turning off asks first,
// and a failed query is returned without trying disable().
Result<void, IoError> apply_autolaunch_setting(platform::Autostart& autostart, bool auto_launch) {
  Result<void, std::string> done = Ok{};
  if (auto_launch) {
    done = autostart.enable();
  } else {
    auto enabled = autostart.is_enabled();
    if (!enabled) return Err(other(std::move(enabled).error()));
    if (*enabled) done = autostart.disable();
  }
  if (!done) return Err(other(std::move(done).error()));
  return Ok{};
}

// Works in three phases: record, change and verify, clean up. An error while recording returns
// with nothing changed, an error while changing or verifying triggers the rollback, and an error
// in the clean-up is returned without one.
Result<void, IoError> hand_over_legacy_autolaunch(const LegacyInstallation& installation, bool auto_launch,
                                                  const std::filesystem::path& executable, Registry& registry,
                                                  platform::Autostart& autostart) {
  auto legacy = read_legacy_run_entries(registry, installation);
  VOXMERIN_TRY(legacy);
  std::set<std::string> names(legacy->begin(), legacy->end());  // ascending byte order, no repeats
  // This program's own name is recorded even when no old entry uses it, because applying the
  // setting may create or remove that value. If an old entry has the same name, the set keeps one
  // copy and it is recorded once.
  names.emplace(platform::kAutostartValueName);
  std::vector<AutolaunchSnapshot> snapshots;
  // The snapshots are complete before the first change, so the rollback covers each Run name that
  // change_and_verify deletes or sets.
  for (const std::string& name : names) {
    auto snapshot = snapshot_autolaunch_entry(registry, name);
    VOXMERIN_TRY(snapshot);
    snapshots.push_back(std::move(snapshot).value());
  }

  auto verified = change_and_verify(installation, auto_launch, executable, registry, autostart, *legacy);
  if (!verified) {
    IoError error = std::move(verified).error();
    // The original error leads the combined message, and the kind becomes Other. After a
    // successful rollback the original error is returned with its kind intact.
    if (auto failed = roll_back(registry, snapshots)) {
      return Err(other(error.display() + "; autolaunch rollback failed: " + failed->display()));
    }
    return Err(std::move(error));
  }

  // From here the Run key has been verified and stays as it is. A failed deletion does not stop
  // the remaining ones, and the first failure is returned at the end.
  std::optional<IoError> first;
  std::vector<std::string> approvals = *legacy;
  // With autostart off, this program's own record goes too. If an old entry had the same name, it
  // is listed twice, and the second deletion finds nothing and succeeds.
  if (!auto_launch) approvals.emplace_back(platform::kAutostartValueName);
  for (const std::string& name : approvals) {
    auto deleted = delete_registry_value(registry, platform::kStartupApprovedRunKeyPath, name);
    if (!deleted && !first) first = deleted.error();
  }
  if (first) return Err(std::move(*first));
  return Ok{};
}

}  // namespace voxmerin::legacy_installation
