// The registry calls over a storage of hive states.

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "voxmerin/platform/registry.hpp"

namespace voxmerin::platform {

namespace {

// A name ends at its first NUL unit.
std::u16string_view c_string(std::u16string_view text) {
  // The result is a view into the caller's text, so it must not outlive it. A text without a NUL
  // is kept whole.
  const std::size_t nul = text.find(u'\0');
  return nul == std::u16string_view::npos ? text : text.substr(0, nul);
}

// Maps one unit at a time. Half of a surrogate pair has no upper case of its own, so characters
// outside the basic plane compare exactly; a result that does not fit one unit is dropped in
// favour of the original.
char16_t upper_unit(char16_t unit) {
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  const UChar32 upper = u_toupper(unit);
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

// The pointer goes into `hive.keys`, so adding or removing keys makes it invalid. If two entries
// differ only in letter case, the first is used.
RegistryKeyState* find_key(RegistryHiveState& hive, std::u16string_view path) {
  for (RegistryKeyState& key : hive.keys) {
    if (registry_names_equal(key.path, path)) return &key;
  }
  return nullptr;
}

std::vector<RegistryKeyState::Value>::iterator find_value(RegistryKeyState& key, std::u16string_view name) {
  return std::find_if(key.values.begin(), key.values.end(),
                      [&](const RegistryKeyState::Value& v) { return registry_names_equal(v.name, name); });
}

// The first entry for the operation counts, and a stored code of 0 acts as no error.
std::uint32_t injected(const RegistryKeyState& key, std::string_view operation) {
  for (const auto& [op, code] : key.errors) {
    if (op == operation) return code;
  }
  return kErrorSuccess;
}

// What a handle stands for. It holds the path and not a pointer to the key, because the hive is
// loaded again for each call and the key may have gone by then.
struct OpenKey {
  RegistryHive hive;
  std::u16string path;
  std::uint32_t access;
};

// Only the table of open handles lives here; keys and values stay in the storage. Each call turns
// its handle into an OpenKey, then loads or updates the hive and looks the path up again.
class EmulatedRegistry : public Registry {
 public:
  explicit EmulatedRegistry(std::shared_ptr<RegistryStorage> storage) : storage_(std::move(storage)) {}

  std::uint32_t open_key(RegistryRoot root, std::u16string_view path, std::uint32_t access, RegistryKey& key) override {
    // Cleared first, so a failed open leaves 0, which is not a handle: the first one given out is
    // 1.
    key = 0;
    const RegistryHive hive = registry_hive(root, access);
    RegistryHiveState state;
    if (const auto code = storage_->load(hive, state); code != kErrorSuccess) return code;
    const RegistryKeyState* found = find_key(state, c_string(path));
    if (!found) return kErrorFileNotFound;
    if (const auto code = injected(*found, "open"); code != kErrorSuccess) return code;
    // The access is stored as asked for and tested at each later call on the handle.
    key = remember(OpenKey{hive, found->path, access});
    return kErrorSuccess;
  }

  std::uint32_t create_key(RegistryRoot root, std::u16string_view path, std::uint32_t access,
                           RegistryKey& key) override {
    key = 0;
    path = c_string(path);
    // Tested after the cut at the NUL, so a path that starts with one is refused too.
    if (path.empty()) return kErrorInvalidParameter;
    const RegistryHive hive = registry_hive(root, access);
    std::u16string stored;
    const auto code = storage_->update(hive, [&](RegistryHiveState& state) {
      RegistryKeyState* found = find_key(state, path);
      if (!found) {
        // A key is one entry under its full path; its parents get no entries of their own. The new
        // entry has no injected errors, so only a key that was there before can fail the "open"
        // test below.
        state.keys.push_back(RegistryKeyState{std::u16string(path), {}, {}});
        found = &state.keys.back();
      }
      // Copied out because `state` ends with the update. It is the spelling in the file, which may
      // differ in case from the one asked for.
      stored = found->path;
      return injected(*found, "open");
    });
    // The handle is made only once the file is written, so a failed update leaves none behind.
    if (code != kErrorSuccess) return code;
    key = remember(OpenKey{hive, std::move(stored), access});
    return kErrorSuccess;
  }

  std::uint32_t close_key(RegistryKey key) override {
    std::lock_guard lock(mutex_);
    // erase gives the number of entries removed, so closing a handle twice answers
    // kErrorInvalidHandle the second time.
    return open_.erase(key) ? kErrorSuccess : kErrorInvalidHandle;
  }

  std::uint32_t query_value(RegistryKey key, std::u16string_view name, std::uint32_t* type, std::uint8_t* data,
                            std::uint32_t* size) override {
    RegistryKeyState state;
    if (const auto code = read_key(key, kKeyQueryValue, "query", state); code != kErrorSuccess) return code;
    const auto value = find_value(state, c_string(name));
    if (value == state.values.end()) return kErrorFileNotFound;
    // Comes after the lookup, so a missing value is reported as such even with bad pointers. The
    // type is set before the copy and is therefore known on kErrorMoreData too.
    if (data && !size) return kErrorInvalidParameter;
    if (type) *type = value->type;
    return copy_data(*value, data, size);
  }

  // `index` is the position in stored order. New values go to the end, and deleting one moves
  // those after it down by one.
  std::uint32_t enum_value(RegistryKey key, std::uint32_t index, char16_t* name, std::uint32_t* name_size,
                           std::uint32_t* type, std::uint8_t* data, std::uint32_t* data_size) override {
    if (!name || !name_size) return kErrorInvalidParameter;
    RegistryKeyState state;
    if (const auto code = read_key(key, kKeyQueryValue, "enumerate", state); code != kErrorSuccess) return code;
    if (index >= state.values.size()) return kErrorNoMoreItems;
    const RegistryKeyState::Value& value = state.values[index];
    // On entry the size counts units with room for the NUL, on return it leaves the NUL out:
    // "Other" needs 6 and gives back 5. When the room is too small, the size is left unchanged.
    if (value.name.size() + 1 > *name_size) return kErrorMoreData;
    std::copy(value.name.begin(), value.name.end(), name);
    name[value.name.size()] = u'\0';
    *name_size = static_cast<std::uint32_t>(value.name.size());
    if (type) *type = value.type;
    return data_size || data ? copy_data(value, data, data_size) : kErrorSuccess;
  }

  std::uint32_t set_value(RegistryKey key, std::u16string_view name, std::uint32_t type, const std::uint8_t* data,
                          std::uint32_t size) override {
    name = c_string(name);
    return change_key(key, "set", [&](RegistryKeyState& state) {
      // Null data with size 0 gives an empty value.
      std::vector<std::uint8_t> bytes(data, data + size);
      const auto value = find_value(state, name);
      if (value == state.values.end()) {
        state.values.push_back({std::u16string(name), type, std::move(bytes)});
      } else {
        // The stored name is kept, so writing "VOXMERIN" over "Voxmerin" changes the type and data
        // but not the spelling.
        value->type = type;
        value->data = std::move(bytes);
      }
      return kErrorSuccess;
    });
  }

  std::uint32_t delete_value(RegistryKey key, std::u16string_view name) override {
    name = c_string(name);
    return change_key(key, "delete", [&](RegistryKeyState& state) {
      const auto value = find_value(state, name);
      // The error makes the storage skip its write.
      if (value == state.values.end()) return kErrorFileNotFound;
      state.values.erase(value);
      return kErrorSuccess;
    });
  }

 private:
  // Null `data` asks for the length alone. A short buffer gets no bytes, only the length it needs:
  // 34 bytes of data with *size 4 set *size to 34 and answer kErrorMoreData.
  static std::uint32_t copy_data(const RegistryKeyState::Value& value, std::uint8_t* data, std::uint32_t* size) {
    const auto length = static_cast<std::uint32_t>(value.data.size());
    if (data) {
      if (*size < length) {
        *size = length;
        return kErrorMoreData;
      }
      // An empty vector may have a null data(), which memcpy must not be given even for zero
      // bytes.
      if (length) std::memcpy(data, value.data.data(), length);
    }
    if (size) *size = length;
    return kErrorSuccess;
  }

  // Numbers only go up and are not used again after a close, so an old handle does not come to
  // mean another key.
  RegistryKey remember(OpenKey key) {
    std::lock_guard lock(mutex_);
    const RegistryKey id = ++next_;
    open_.emplace(id, std::move(key));
    return id;
  }

  std::uint32_t lookup(RegistryKey key, std::uint32_t needed, OpenKey& out) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(key);
    if (it == open_.end()) return kErrorInvalidHandle;
    // Every needed bit must have been asked for at open; having some of them is not enough.
    if ((it->second.access & needed) != needed) return kErrorAccessDenied;
    // A copy, so the mutex is free again before the storage waits for its file lock.
    out = it->second;
    return kErrorSuccess;
  }

  // Handle and access are tested before the storage is touched. A key that has gone since it was
  // opened is kErrorKeyDeleted, which callers can tell from kErrorFileNotFound for a missing
  // value.
  std::uint32_t read_key(RegistryKey key, std::uint32_t needed, std::string_view operation, RegistryKeyState& out) {
    OpenKey open;
    if (const auto code = lookup(key, needed, open); code != kErrorSuccess) return code;
    RegistryHiveState state;
    if (const auto code = storage_->load(open.hive, state); code != kErrorSuccess) return code;
    RegistryKeyState* found = find_key(state, open.path);
    if (!found) return kErrorKeyDeleted;
    if (const auto code = injected(*found, operation); code != kErrorSuccess) return code;
    out = std::move(*found);
    return kErrorSuccess;
  }

  // Lookup, injected error and change all run inside one update, so no other updater of the
  // storage comes between them. Deleting a value needs kKeySetValue as well.
  template <class Change>
  std::uint32_t change_key(RegistryKey key, std::string_view operation, Change change) {
    OpenKey open;
    if (const auto code = lookup(key, kKeySetValue, open); code != kErrorSuccess) return code;
    return storage_->update(open.hive, [&](RegistryHiveState& state) {
      RegistryKeyState* found = find_key(state, open.path);
      if (!found) return kErrorKeyDeleted;
      if (const auto code = injected(*found, operation); code != kErrorSuccess) return code;
      return change(*found);
    });
  }

  std::shared_ptr<RegistryStorage> storage_;
  // Guards open_ and next_.
  std::mutex mutex_;
  std::map<RegistryKey, OpenKey> open_;
  RegistryKey next_ = 0;
};

std::string_view win32_message(std::uint32_t code) {
  switch (code) {
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorMoreData: return "More data is available.";
    case kErrorNoMoreItems: return "No more data is available.";
    case kErrorBadDb: return "The configuration registry database is corrupt.";
    case kErrorRegistryIoFailed:
      return "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or "
             "write out, or flush, one of the files that contain the system's image of the registry.";
    case kErrorKeyDeleted: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    default: return "";
  }
}

}  // namespace

std::int32_t hresult_from_win32(std::uint32_t code) {
  // Zero and codes with the top bit set pass unchanged, so converting twice does no harm. Code 5
  // becomes 0x80070005: the code in the low 16 bits, facility 7 above it, and the failure bit.
  if (static_cast<std::int32_t>(code) <= 0) return static_cast<std::int32_t>(code);
  return static_cast<std::int32_t>((code & 0xFFFFu) | (7u << 16) | 0x80000000u);
}

IoError registry_io_error(std::uint32_t code) {
  std::string message(win32_message(code));
  if (message.empty()) message = "Unknown registry error " + std::to_string(code) + ".";
  return IoError{IoErrorKind::Other, std::move(message), hresult_from_win32(code)};
}

RegistryHive registry_hive(RegistryRoot root, std::uint32_t access) {
  if (root == RegistryRoot::current_user) return RegistryHive::current_user;
  // Only the 32-bit flag on its own picks the 32-bit hive; neither flag, or both, means the 64-bit
  // one.
  return (access & kKeyWow6432Key) && !(access & kKeyWow6464Key) ? RegistryHive::local_machine_32
                                                                 : RegistryHive::local_machine_64;
}

bool registry_names_equal(std::u16string_view a, std::u16string_view b) {
  // The lengths are compared first, which also keeps std::equal from reading past the end of `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char16_t x, char16_t y) { return upper_unit(x) == upper_unit(y); });
}

std::unique_ptr<Registry> make_emulated_registry(std::shared_ptr<RegistryStorage> storage) {
  return std::make_unique<EmulatedRegistry>(std::move(storage));
}

}  // namespace voxmerin::platform
