#pragma once

// The registry of the earlier installation and of the user's autostart
// entries, in the shape of the Win32 registry functions: keys opened with an
// access mask and a 64-bit or 32-bit view, values of raw bytes with a type
// code, answers as Win32 error codes.
//
// Linux has no registry: the backend emulates one in files (registry_folder()),
// one JSON file per hive (HKCU.json, HKLM-64.json, HKLM-32.json). Key paths
// and value names compare without regard to letter case and keep their own;
// values keep their order; a key may carry injected errors per operation.
//
//   RegistryKey key = 0;
//   const std::u16string path = encode_wide_registry_text(kRunKeyPath);
//   if (registry.open_key(RegistryRoot::current_user, path, kKeyRead, key) == kErrorSuccess) {
//     std::uint32_t type = 0, size = 0;
//     registry.query_value(key, u"Voxmerin", &type, nullptr, &size);  // type and size only
//     registry.close_key(key);
//   }
//
// A file that cannot be read answers kErrorRegistryIoFailed, one that is not
// a registry file kErrorBadDb. Writes replace the hive's file atomically
// under a lock on the folder, so that another process sees whole states.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/io_error.hpp"

namespace voxmerin::platform {

// ---- Win32 codes, access masks and value types ----------------------------------------

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorBadDb = 1009;
inline constexpr std::uint32_t kErrorRegistryIoFailed = 1016;
inline constexpr std::uint32_t kErrorKeyDeleted = 1018;

inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyWow6464Key = 0x0100;
inline constexpr std::uint32_t kKeyWow6432Key = 0x0200;

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;

// HRESULT_FROM_WIN32: a code above zero becomes 0x8007xxxx (negative as a
// signed value); zero and below stay.
std::int32_t hresult_from_win32(std::uint32_t code);

// The I/O error of a failed registry call: kind Other, the code's system
// text and the HRESULT as the os code ("Access is denied. (os error
// -2147024891)").
IoError registry_io_error(std::uint32_t code);

// ---- the interface ---------------------------------------------------------------------

enum class RegistryRoot { current_user, local_machine };

// An open key; 0 is none.
using RegistryKey = std::uint64_t;

// Names and paths are UTF-16 and end at their first NUL unit (or at the end
// of the view).
class Registry {
 public:
  virtual ~Registry() = default;

  // RegOpenKeyExW: kErrorFileNotFound when the key does not exist. The view
  // flags choose the 64-bit or 32-bit HKLM (64-bit without either);
  // HKCU has one view.
  virtual std::uint32_t open_key(RegistryRoot root, std::u16string_view path, std::uint32_t access,
                                 RegistryKey& key) = 0;
  // RegCreateKeyExW: opens the key, making it first when it does not exist.
  virtual std::uint32_t create_key(RegistryRoot root, std::u16string_view path, std::uint32_t access,
                                   RegistryKey& key) = 0;
  virtual std::uint32_t close_key(RegistryKey key) = 0;
  // RegQueryValueExW: with `data` null only the type and the size; a buffer
  // of `*size` bytes too short for the value gives kErrorMoreData with the
  // value's size in `*size`. `type` may be null.
  virtual std::uint32_t query_value(RegistryKey key, std::u16string_view name, std::uint32_t* type, std::uint8_t* data,
                                    std::uint32_t* size) = 0;
  // RegEnumValueW: the value at `index` (kErrorNoMoreItems past the last).
  // `*name_size` is the name buffer's size in units, NUL included, and comes
  // back as the name's length without it; `*data_size` likewise in bytes.
  // Either buffer too short gives kErrorMoreData.
  virtual std::uint32_t enum_value(RegistryKey key, std::uint32_t index, char16_t* name, std::uint32_t* name_size,
                                   std::uint32_t* type, std::uint8_t* data, std::uint32_t* data_size) = 0;
  // RegSetValueExW and RegDeleteValueW (kErrorFileNotFound for a missing value).
  virtual std::uint32_t set_value(RegistryKey key, std::u16string_view name, std::uint32_t type,
                                  const std::uint8_t* data, std::uint32_t size) = 0;
  virtual std::uint32_t delete_value(RegistryKey key, std::u16string_view name) = 0;
};

// ---- the emulation ---------------------------------------------------------------------

enum class RegistryHive { current_user, local_machine_64, local_machine_32 };

// The hive an open or create call reaches.
RegistryHive registry_hive(RegistryRoot root, std::uint32_t access);

// Operations a key can be told to fail: "open", "query", "enumerate",
// "set", "delete".
struct RegistryKeyState {
  std::u16string path;  // backslash-separated, as first written
  struct Value {
    std::u16string name;
    std::uint32_t type = kRegNone;
    std::vector<std::uint8_t> data;
    bool operator==(const Value&) const = default;
  };
  std::vector<Value> values;
  std::vector<std::pair<std::string, std::uint32_t>> errors;  // operation, Win32 code
  bool operator==(const RegistryKeyState&) const = default;
};

struct RegistryHiveState {
  std::vector<RegistryKeyState> keys;
  bool operator==(const RegistryHiveState&) const = default;
};

// Where hive states live between calls.
class RegistryStorage {
 public:
  virtual ~RegistryStorage() = default;
  // The hive's state, or a Win32 code.
  virtual std::uint32_t load(RegistryHive hive, RegistryHiveState& out) = 0;
  // Loads, runs `change` and keeps the result when `change` answers
  // kErrorSuccess, all under one lock; the answer of `change` or a storage code.
  virtual std::uint32_t update(RegistryHive hive, const std::function<std::uint32_t(RegistryHiveState&)>& change) = 0;
};

// The registry over a storage; every call reads the storage afresh, so other
// processes' changes show at once.
std::unique_ptr<Registry> make_emulated_registry(std::shared_ptr<RegistryStorage> storage);

// $VOXMERIN_REGISTRY_DIR when it is an absolute path, else
// <config home>/ru.voxmerin.desktop/registry.
std::filesystem::path registry_folder();

// The file storage in `folder` (created 0700 at the first write; files 0600).
std::shared_ptr<RegistryStorage> make_file_registry_storage(std::filesystem::path folder);

// The file storage of registry_folder().
std::unique_ptr<Registry> make_linux_registry();

// Hive states in memory (tests, and the fake registry).
class MemoryRegistryStorage : public RegistryStorage {
 public:
  std::uint32_t load(RegistryHive hive, RegistryHiveState& out) override;
  std::uint32_t update(RegistryHive hive, const std::function<std::uint32_t(RegistryHiveState&)>& change) override;
  RegistryHiveState& hive(RegistryHive hive) { return hives_[static_cast<int>(hive)]; }

 private:
  RegistryHiveState hives_[3];
};

// Compares registry names as Windows does: without regard to letter case.
bool registry_names_equal(std::u16string_view a, std::u16string_view b);

}  // namespace voxmerin::platform
