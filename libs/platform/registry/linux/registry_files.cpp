// The registry emulation's files: one JSON document a hive,
//
//   {"keys":[{"path":"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
//             "values":[{"name":"Voxmerin","type":1,"data":"22002f00..."}],
//             "errors":{"open":5}}]}
//
// "data" is the value's bytes in hexadecimal (strings as UTF-16LE with their
// NUL); a name that is not well-formed UTF-16 is written as "name_utf16",
// its units in hexadecimal. Reads take a shared lock on the folder's lock
// file, updates an exclusive one and replace the file atomically.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "voxmerin/common/atomic_file.hpp"
#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/platform/autostart.hpp"
#include "voxmerin/platform/registry.hpp"

namespace voxmerin::platform {

namespace {

// A hive file with more bytes than this is answered with kErrorBadDb by read(), so a runaway file
// is never taken into memory whole.
constexpr std::size_t kHiveFileLimit = 16 * 1024 * 1024;

std::string_view hive_file_name(RegistryHive hive) {
  switch (hive) {
    case RegistryHive::current_user: return "HKCU.json";
    case RegistryHive::local_machine_64: return "HKLM-64.json";
    case RegistryHive::local_machine_32: return "HKLM-32.json";
  }
  // Reached only for a value outside the three enumerators; it keeps every path returning a name.
  return "HKCU.json";
}

constexpr char kHex[] = "0123456789abcdef";

// Both letter cases are read although hex_of writes lower case only, so a hand-edited file still
// loads. The result -1 marks a character that is no digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends to `out` and does not clear it. On false it may already hold the bytes before the bad
// digit, so callers must drop it. "22002f00" gives the bytes 22 00 2f 00; an empty text succeeds
// with no bytes.
bool read_hex(std::string_view text, std::vector<std::uint8_t>& out) {
  if (text.size() % 2) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

// The high half of each byte comes first, as read_hex expects: 0x2f becomes "2f". With n = 0 the
// pointer is not touched, so the data() of an empty vector may be null.
std::string hex_of(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// A high surrogate must be followed at once by a low one, and the pair is stepped over together; a
// low surrogate met on its own fails. So {u'a', 0xD800} is refused, because nothing follows the
// second unit.
bool well_formed_utf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// A name from its "name" text or its "name_utf16" units (4 hex digits each,
// little-endian bytes).
bool read_name(const json::Value& entry, std::u16string& out) {
  // "name" wins when both members are there; one that is not a string falls through to
  // "name_utf16".
  if (const json::Value* text = entry.find("name"); text && text->is_string()) {
    out = utf8_to_utf16(text->as_string());
    return true;
  }
  const json::Value* units = entry.find("name_utf16");
  std::vector<std::uint8_t> bytes;
  // The byte count must be even, since two bytes make one unit: "6100" gives 0x61 | 0x00 << 8,
  // which is u'a', while "61" is valid hexadecimal but only half a unit.
  if (!units || !units->is_string() || !read_hex(units->as_string(), bytes) || bytes.size() % 2) return false;
  for (std::size_t i = 0; i < bytes.size(); i += 2) out += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
  return true;
}

bool read_path(const json::Value& entry, std::u16string& out) {
  const json::Value* path = entry.find("path");
  if (!path || !path->is_string() || path->as_string().empty()) return false;
  out = utf8_to_utf16(path->as_string());
  return true;
}

// Takes the result of find() directly, so a missing member (null) reads as false. A number above
// 32 bits is refused, because the cast would turn 4294967296 into 0.
bool read_u32(const json::Value* v, std::uint32_t& out) {
  if (!v || !v->is_u64() || v->as_u64() > 0xFFFFFFFFu) return false;
  out = static_cast<std::uint32_t>(v->as_u64());
  return true;
}

// kErrorSuccess, or kErrorBadDb for a document that is not a hive.
std::uint32_t parse_hive(std::string_view text, RegistryHiveState& out) {
  // Keys are added to `out` as they are parsed, so after kErrorBadDb it may hold the ones before
  // the damage. Use it only on kErrorSuccess.
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return kErrorBadDb;
  const json::Value* keys = parsed->find("keys");
  // An object without "keys" is an empty hive, not a damaged one.
  if (!keys) return kErrorSuccess;
  if (!keys->is_array()) return kErrorBadDb;
  for (const json::Value& entry : keys->as_array()) {
    RegistryKeyState key;
    if (!entry.is_object() || !read_path(entry, key.path)) return kErrorBadDb;
    if (const json::Value* values = entry.find("values")) {
      if (!values->is_array()) return kErrorBadDb;
      for (const json::Value& v : values->as_array()) {
        RegistryKeyState::Value value;
        const json::Value* data = v.find("data");
        // One unreadable value rejects the whole hive. Skipping it would let the next update write
        // the file back without it.
        if (!v.is_object() || !read_name(v, value.name) || !read_u32(v.find("type"), value.type) || !data ||
            !data->is_string() || !read_hex(data->as_string(), value.data)) {
          return kErrorBadDb;
        }
        key.values.push_back(std::move(value));
      }
    }
    if (const json::Value* errors = entry.find("errors")) {
      if (!errors->is_object()) return kErrorBadDb;
      // Operation names are not checked here. The registry asks for "open", "query", "enumerate",
      // "set" and "delete"; another name has no effect but is still written back.
      for (const auto& [operation, code] : errors->as_object()) {
        std::uint32_t n = 0;
        if (!read_u32(&code, n)) return kErrorBadDb;
        key.errors.emplace_back(operation, n);
      }
    }
    out.keys.push_back(std::move(key));
  }
  return kErrorSuccess;
}

// Must write everything parse_hive reads, the injected errors included, because each update
// replaces the whole file with this text. Members that parse_hive does not read are gone after the
// first update.
std::string hive_text(const RegistryHiveState& hive) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("keys");
  w.begin_array();
  for (const RegistryKeyState& key : hive.keys) {
    w.element();
    w.begin_object();
    w.key("path");
    w.string_value(utf16_to_utf8(key.path));
    w.key("values");
    w.begin_array();
    for (const RegistryKeyState::Value& value : key.values) {
      w.element();
      w.begin_object();
      // UTF-8 has no form for an unpaired surrogate, so such a name could not be read back
      // unchanged from "name".
      if (well_formed_utf16(value.name)) {
        w.key("name");
        w.string_value(utf16_to_utf8(value.name));
      } else {
        std::string units;
        for (char16_t u : value.name) {
          // Low byte first, the order read_name puts together again: 0xD800 is written as "00d8".
          const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(u & 0xFF), static_cast<std::uint8_t>(u >> 8)};
          units += hex_of(bytes, 2);
        }
        w.key("name_utf16");
        w.string_value(units);
      }
      w.key("type");
      w.u64_value(value.type);
      w.key("data");
      w.string_value(hex_of(value.data.data(), value.data.size()));
      w.end_object();
    }
    w.end_array();
    if (!key.errors.empty()) {
      w.key("errors");
      w.begin_object();
      for (const auto& [operation, code] : key.errors) {
        w.key(operation);
        w.u64_value(code);
      }
      w.end_object();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  auto text = std::move(w).finish();
  return text ? *text + "\n" : std::string();
}

// Keeps no hive in memory: each call reads the file again under the lock, so changes by another
// process are seen at the next call.
class FileRegistryStorage : public RegistryStorage {
 public:
  explicit FileRegistryStorage(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::uint32_t load(RegistryHive hive, RegistryHiveState& out) override {
    UniqueFd lock;
    if (const auto code = take_lock(LOCK_SH, false, lock); code != kErrorSuccess) return code;
    return read(hive, out);
  }

  // The exclusive lock is held from the read to the replacement, so two updaters cannot overwrite
  // each other's change. `change` runs under it and must not call this storage again: flock treats
  // a second open of the lock file as another holder, and the call would wait for itself.
  std::uint32_t update(RegistryHive hive, const std::function<std::uint32_t(RegistryHiveState&)>& change) override {
    UniqueFd lock;
    if (const auto code = take_lock(LOCK_EX, true, lock); code != kErrorSuccess) return code;
    RegistryHiveState state;
    if (const auto code = read(hive, state); code != kErrorSuccess) return code;
    // An error from `change` leaves before the write, so the file stays as it was.
    if (const auto code = change(state); code != kErrorSuccess) return code;
    AtomicWriteOptions options;
    options.mode = 0600;
    if (!write_file_atomically(folder_ / hive_file_name(hive), hive_text(state), options)) {
      return kErrorRegistryIoFailed;
    }
    return kErrorSuccess;
  }

 private:
  // The lock on the folder's ".lock"; none needed to read a folder that does
  // not exist yet (it holds empty hives).
  std::uint32_t take_lock(int operation, bool create, UniqueFd& lock) {
    if (create) {
      std::error_code ec;
      // create_directories is true only when it made the folder, so a folder that already existed
      // keeps its permissions. On failure it is false with `ec` set.
      if (std::filesystem::create_directories(folder_, ec)) {
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ec);
      } else if (ec) {
        return kErrorRegistryIoFailed;
      }
    }
    // The lock needs a file of its own: the hive files are replaced, and a lock on a replaced file
    // would stay with the old one. All hives of the folder share it.
    const std::filesystem::path lock_path = folder_ / ".lock";
    lock.reset(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
    if (!lock) return !create && errno == ENOENT ? kErrorSuccess : kErrorRegistryIoFailed;
    // flock waits for the other holder; a signal may interrupt the wait, which is then started
    // again.
    while (::flock(lock.get(), operation) != 0) {
      if (errno != EINTR) return kErrorRegistryIoFailed;
    }
    return kErrorSuccess;
  }

  // The caller has already taken the lock. `out` is emptied first, so a hive file that does not
  // exist reads as an empty hive.
  std::uint32_t read(RegistryHive hive, RegistryHiveState& out) {
    out = {};
    const std::filesystem::path path = folder_ / hive_file_name(hive);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? kErrorSuccess : kErrorRegistryIoFailed;
    std::string text;
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return kErrorRegistryIoFailed;
      if (n == 0) break;
      // Tested before the append, so `text` never grows past the limit.
      if (text.size() + static_cast<std::size_t>(n) > kHiveFileLimit) return kErrorBadDb;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return parse_hive(text, out);
  }

  std::filesystem::path folder_;
};

}  // namespace

std::filesystem::path registry_folder() {
  // Only an absolute path is taken from the environment; an unset, empty or relative one falls
  // back to the user's configuration folder.
  if (const char* dir = std::getenv("VOXMERIN_REGISTRY_DIR"); dir && *dir == '/') return dir;
  return user_config_home() / "ru.voxmerin.desktop" / "registry";
}

std::shared_ptr<RegistryStorage> make_file_registry_storage(std::filesystem::path folder) {
  return std::make_shared<FileRegistryStorage>(std::move(folder));
}

std::unique_ptr<Registry> make_linux_registry() {
  return make_emulated_registry(make_file_registry_storage(registry_folder()));
}

}  // namespace voxmerin::platform
