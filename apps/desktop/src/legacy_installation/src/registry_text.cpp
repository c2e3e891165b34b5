// Registry values as text, Windows command lines and canonical paths.

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "voxmerin/common/shared_helpers.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/legacy_installation/legacy_installation.hpp"

namespace voxmerin::legacy_installation {

namespace {

IoError invalid_data(std::string message) { return IoError::custom(IoErrorKind::InvalidData, std::move(message)); }

// Folds just A to Z. Other bytes, including those of multi-byte UTF-8 characters, must match
// exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Both views point into the command passed to split_command, so its text must outlive them.
struct SplitCommand {
  std::string_view executable;
  std::string_view rest;
};

// A quoted executable is the text between the first two quotes and may be empty: `""` succeeds
// with an empty name. An unquoted one ends after the first ".exe" in any letter case, so `/my
// apps/a.EXE /S` gives `/my apps/a.EXE` and ` /S`, with the inner space kept.
Result<SplitCommand, IoError> split_command(std::string_view command) {
  command = trim_unicode_white_space(command);
  if (command.empty()) return Err(invalid_data("empty Windows command"));
  if (command.front() == '"') {
    const std::size_t close = command.find('"', 1);
    if (close == std::string_view::npos) return Err(invalid_data("unterminated executable quote"));
    return SplitCommand{command.substr(1, close - 1), command.substr(close + 1)};
  }
  // Written as i + 4 <= size because size - 4 would wrap around for commands shorter than four
  // characters.
  for (std::size_t i = 0; i + 4 <= command.size(); ++i) {
    if (ascii_equal_ignoring_case(command.substr(i, 4), ".exe")) {
      return SplitCommand{trim_unicode_white_space(command.substr(0, i + 4)), command.substr(i + 4)};
    }
  }
  return Err(invalid_data("Windows command has no executable"));
}

// The root ("/" or nothing) and the names between the slashes, without
// empty and "." names: "/a//b/./c/" has the components "/", "a", "b", "c".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t pos = 0;
  // The last name ends at size, which sets pos to size + 1 and stops the loop. A pos equal to
  // size, after a trailing slash, yields an empty name that is dropped.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view name = path.substr(pos, slash - pos);
    if (!name.empty() && name != ".") out.push_back(name);
    pos = slash + 1;
  }
  return out;
}

}  // namespace

OpenRegistryKey::~OpenRegistryKey() {
  if (key_) registry_->close_key(key_);
}

Result<std::optional<OpenRegistryKey>, IoError> open_registry_key(platform::Registry& registry,
                                                                  platform::RegistryRoot root, std::string_view path,
                                                                  std::uint32_t access) {
  platform::RegistryKey key = 0;
  const std::uint32_t code = registry.open_key(root, encode_wide_registry_text(path), access, key);
  // An absent key is an empty optional and not an error, so callers can tell it from a refused
  // access.
  if (code == platform::kErrorFileNotFound) return std::optional<OpenRegistryKey>();
  if (code != platform::kErrorSuccess) return Err(platform::registry_io_error(code));
  return std::optional<OpenRegistryKey>(OpenRegistryKey(registry, key));
}

Result<std::optional<RegistryValue>, IoError> read_registry_value(OpenRegistryKey& key, std::string_view name) {
  const std::u16string wide = encode_wide_registry_text(name);
  std::uint32_t type = 0, size = 0;
  // Without a buffer this call yields just the type and size. The more-data code is accepted here
  // because the size is what is wanted.
  std::uint32_t code = key.registry().query_value(key.get(), wide, &type, nullptr, &size);
  if (code == platform::kErrorFileNotFound) return std::optional<RegistryValue>();
  if (code != platform::kErrorSuccess && code != platform::kErrorMoreData)
    return Err(platform::registry_io_error(code));
  RegistryValue value{std::vector<std::uint8_t>(size, 0), type};
  // There are no bytes to fetch, so the type from the first query stands.
  if (size == 0) return std::optional<RegistryValue>(std::move(value));
  std::uint32_t second = size;
  code = key.registry().query_value(key.get(), wide, &type, value.bytes.data(), &second);
  if (code != platform::kErrorSuccess) return Err(platform::registry_io_error(code));
  // The value can change between the two queries. If it shrank from 10 to 6 bytes, the four unused
  // ones are cut off; the type is likewise taken from the second query.
  value.bytes.resize(std::min(size, second));
  value.value_type = type;
  return std::optional<RegistryValue>(std::move(value));
}

// Accepts plain and expandable strings of even length; references like %NAME% are returned as
// written. Trailing NULs are dropped, so the bytes 41 00 00 00 become "A", while an inner NUL or
// an empty result is an error.
Result<std::string, IoError> registry_value_text(const RegistryValue& value) {
  if ((value.value_type != platform::kRegSz && value.value_type != platform::kRegExpandSz) ||
      value.bytes.size() % 2 != 0) {
    return Err(invalid_data("registry value is not a Windows string"));
  }
  std::u16string units;
  for (std::size_t i = 0; i < value.bytes.size(); i += 2) {
    // Units are little-endian: the bytes 41 04 form 0x0441. The even length checked above keeps i
    // + 1 in range.
    units += static_cast<char16_t>(value.bytes[i] | (value.bytes[i + 1] << 8));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  if (units.empty() || units.find(u'\0') != std::u16string::npos) {
    return Err(invalid_data("registry string is empty or contains NUL"));
  }
  std::string text = utf16_to_wtf8(units);
  // An unpaired surrogate survives the conversion to WTF-8 but is not valid UTF-8, so it is caught
  // here.
  if (!is_valid_utf8(text)) return Err(invalid_data("registry string is not UTF-16"));
  return text;
}

Result<std::string, IoError> parse_windows_command_executable(std::string_view command) {
  auto split = split_command(command);
  VOXMERIN_TRY(split);
  return std::string(split->executable);
}

// Arguments are split at white space alone, and quotes are stripped only from the ends of a piece.
// `"/a.exe" "-x" /S` gives the arguments `-x` and `/S`; a piece of nothing but quotes is kept as
// an empty argument.
Result<WindowsCommand, IoError> parse_windows_command(std::string_view command) {
  auto split = split_command(command);
  VOXMERIN_TRY(split);
  WindowsCommand out{std::string(split->executable), {}};
  std::string_view rest = split->rest;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    // Steps by whole code points, so a multi-byte white space character is skipped as one unit.
    while (pos < rest.size() && is_unicode_white_space(decode_utf8_at(rest, pos).cp))
      pos += decode_utf8_at(rest, pos).len;
    if (pos >= rest.size()) break;
    std::size_t end = pos;
    while (end < rest.size() && !is_unicode_white_space(decode_utf8_at(rest, end).cp))
      end += decode_utf8_at(rest, end).len;
    std::string_view piece = rest.substr(pos, end - pos);
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    out.arguments.emplace_back(piece);
    pos = end;
  }
  return out;
}

Result<std::filesystem::path, IoError> canonicalize_path(const std::filesystem::path& path) {
  if (path.empty()) return Err(IoError::from_errno(ENOENT));
  // With a null buffer realpath allocates the result, which must be freed here. It resolves links
  // and fails if a part of the path does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Err(IoError::from_errno(errno));
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

// Compares text without touching the disk: "/a//b/" equals "/a/./b", but "a/b" differs from "/a/b"
// by its root. Links and ".." are not resolved, so callers wanting that must canonicalize first.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native()) return true;
  return path_components(a.native()) == path_components(b.native());
}

}  // namespace voxmerin::legacy_installation
