#pragma once

// Small helpers shared by the diagnostics sources.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxmerin::diagnostics_detail {

// The process environment's value of `name`, or none when unset.
inline std::optional<std::string> process_getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// `s` without ASCII white space at either end.
inline std::string trim_ascii(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// The components of a path without empty ones (repeated or trailing
// separators) and without "." past the first: two paths that differ only
// there name the same folder.
inline std::vector<std::filesystem::path> path_components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& c : p) {
    if (c.empty() || (c == "." && !out.empty())) continue;
    out.push_back(c);
  }
  return out;
}

inline bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

// The lines joined by single line feeds, none after the last.
inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace voxmerin::diagnostics_detail
