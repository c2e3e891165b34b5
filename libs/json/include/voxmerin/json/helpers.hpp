#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "voxmerin/common/result.hpp"
#include "voxmerin/json/codec.hpp"

namespace voxmerin::json {

inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// File-system paths are written as JSON strings of their bytes; a path that
// is not valid UTF-8 fails the document with kInvalidPathText.
template <>
struct Codec<std::filesystem::path> {
  static bool read(TextReader& r, std::filesystem::path& out);
  static bool read(const Value& v, std::filesystem::path& out, ReadError& e);
  static void write(Writer& w, const std::filesystem::path& path);
};

using PathOrText = std::variant<std::string, std::filesystem::path>;

// Writes a text, or a path converted to text, as one JSON string. A path that
// is not valid UTF-8 writes nothing and fails with kInvalidPathText (the
// writer's document fails too).
Result<void, WriteError> write_path_or_text_json(Writer& w, const PathOrText& value);

// The names of `names` that are keys of `object`, in the order of `names`.
std::vector<std::string> collect_profile_import_strings(std::span<const std::string_view> names, const Object& object);

}  // namespace voxmerin::json
