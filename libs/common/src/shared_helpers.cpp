/*
 * Collects small independent helpers for wide text, log ordering, file checks, modifier names,
 * line splitting and environment lookups. They share no state, and the list helpers keep their
 * input order.
 */
#include "voxmerin/common/shared_helpers.hpp"

#include <cstdlib>
#include <system_error>

namespace voxmerin {
namespace {

std::u16string encode_wide(std::string_view text) {
  std::u16string out = utf8_to_utf16(text);
  // Adds a terminator unless the text already ends in one, so "ab" gives three units and empty
  // text gives a single zero.
  if (out.empty() || out.back() != u'\0') out.push_back(u'\0');
  return out;
}

}  // namespace

std::u16string encode_wide_path_text(std::string_view path) { return encode_wide(path); }
std::u16string encode_wide_registry_text(std::string_view text) { return encode_wide(text); }
std::u16string encode_wide_shell_text(std::string_view text) { return encode_wide(text); }

void sort_log_archive_entries(std::vector<LogArchiveEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const LogArchiveEntry& a, const LogArchiveEntry& b) {
    // Oldest entries come first; the path settles equal times so that the order does not depend on
    // the input.
    if (a.last_write_ms != b.last_write_ms) return a.last_write_ms < b.last_write_ms;
    return a.path.compare(b.path) < 0;
  });
}

std::vector<std::string> collect_runtime_layout_entries(const std::filesystem::path& root,
                                                        std::span<const std::string> relative_paths) {
  std::vector<std::string> missing;
  for (const std::string& relative : relative_paths) {
    const std::filesystem::path joined = root / relative;
    std::error_code ec;
    const bool regular = std::filesystem::is_regular_file(joined, ec);
    // A folder, or a path that cannot be checked, counts as missing too.
    if (ec || !regular) missing.push_back(joined.string());
  }
  return missing;
}

std::vector<std::string> modifier_names_from_codes(std::span<const std::uint8_t> codes) {
  static constexpr const char* kNames[] = {"Ctrl", "Alt", "Shift", "Win"};
  std::vector<std::string> names;
  names.reserve(codes.size());
  for (std::uint8_t code : codes) {
    // Codes of 4 and above are dropped, so 2, 0, 9 gives Shift, Ctrl.
    if (code < std::size(kNames)) names.emplace_back(kNames[code]);
  }
  return names;
}

std::vector<std::string> collect_file_export_parts(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Trimming also removes the carriage return of a CRLF ending, and blank lines vanish.
    const std::string_view piece = trim_unicode_white_space(text.substr(start, end - start));
    if (!piece.empty()) parts.emplace_back(piece);
    start = end + 1;
  }
  return parts;
}

std::vector<std::string> collect_present_env_vars(std::span<const std::string> names) {
  std::vector<std::string> values;
  for (const std::string& name : names) {
    // A variable set to an empty string still adds an entry; an unset one adds none.
    if (const char* value = std::getenv(name.c_str())) values.emplace_back(value);
  }
  return values;
}

}  // namespace voxmerin
