/*
 * Reads and writes file paths as JSON strings and picks out which of a list of names an object
 * contains. Reading goes through the string codec; writing a path insists on valid UTF-8, since a
 * replaced byte would name a different file.
 */
#include "voxmerin/json/helpers.hpp"

#include "voxmerin/common/utf.hpp"

namespace voxmerin::json {

bool Codec<std::filesystem::path>::read(TextReader& r, std::filesystem::path& out) {
  std::string s;
  if (!Codec<std::string>::read(r, s)) return false;
  out = std::move(s);
  return true;
}

bool Codec<std::filesystem::path>::read(const Value& v, std::filesystem::path& out, ReadError& e) {
  std::string s;
  if (!Codec<std::string>::read(v, s, e)) return false;
  out = std::move(s);
  return true;
}

void Codec<std::filesystem::path>::write(Writer& w, const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!voxmerin::is_valid_utf8(native)) {
    // Nothing is appended here; finish() then returns the recorded error instead of the text.
    w.fail(std::string(kInvalidPathText));
    return;
  }
  w.string_value(native);
}

Result<void, WriteError> write_path_or_text_json(Writer& w, const PathOrText& value) {
  // Plain text needs no check: string_value replaces invalid bytes with U+FFFD.
  if (const auto* text = std::get_if<std::string>(&value)) {
    w.string_value(*text);
    return Ok{};
  }
  const auto& path = std::get<std::filesystem::path>(value);
  if (!voxmerin::is_valid_utf8(path.native())) {
    w.fail(std::string(kInvalidPathText));
    return make_err(WriteError{std::string(kInvalidPathText)});
  }
  w.string_value(path.native());
  return Ok{};
}

std::vector<std::string> collect_profile_import_strings(std::span<const std::string_view> names, const Object& object) {
  std::vector<std::string> out;
  for (const std::string_view name : names) {
    // Only presence counts, so a null member is listed too; the result follows the order of
    // `names`.
    if (object.find(name) != object.end()) out.emplace_back(name);
  }
  return out;
}

}  // namespace voxmerin::json
