#pragma once

// Small stateless helpers that several subsystems share: wide-text buffers,
// two list orderings and a few list builders whose rules matter to callers.
// None of them logs.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/utf.hpp"

namespace voxmerin {

// Wide-text buffers: the input (UTF-8 text, or an operating-system string in
// which an unpaired surrogate is kept as its own three-byte sequence) as
// UTF-16, ending in exactly one 0 unit. The returned string's size() counts
// that 0. An input that already ends with its own 0 byte (a literal such as
// "runas\0") gets no second 0. Ill-formed bytes become U+FFFD.
// The three names are one rule; each names what its caller passes.
std::u16string encode_wide_path_text(std::string_view path);
std::u16string encode_wide_registry_text(std::string_view text);
std::u16string encode_wide_shell_text(std::string_view text);

// Reorders `entries` longest text first, measured in UTF-16 code units;
// entries of equal length keep their relative order. `text_of(entry)` gives
// the entry's text as something convertible to std::string_view.
template <class T, class TextOf>
void order_by_utf16_length(std::vector<T>& entries, TextOf text_of) {
  std::stable_sort(entries.begin(), entries.end(), [&](const T& a, const T& b) {
    return utf16_length(std::string_view(text_of(a))) > utf16_length(std::string_view(text_of(b)));
  });
}
inline void order_by_utf16_length(std::vector<std::string>& texts) {
  order_by_utf16_length(texts, [](const std::string& s) -> const std::string& { return s; });
}

// One archive of the application log.
struct LogArchiveEntry {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t last_write_ms = 0;  // milliseconds since 1970

  bool operator==(const LogArchiveEntry&) const = default;
};

// Stable sort: ascending last-write time; equal times by ascending path,
// compared component by component.
void sort_log_archive_entries(std::vector<LogArchiveEntry>& entries);

// The display texts of root/relative for each relative path that is not an
// existing regular file (missing, a folder, or unreadable status), in list
// order. Symbolic links are followed.
std::vector<std::string> collect_runtime_layout_entries(const std::filesystem::path& root,
                                                        std::span<const std::string> relative_paths);

// Modifier names by code: 0 "Ctrl", 1 "Alt", 2 "Shift", 3 "Win", in input
// order. A code outside 0..3 is left out.
std::vector<std::string> modifier_names_from_codes(std::span<const std::uint8_t> codes);

// The lines of `text` (line ends already "\n"), each trimmed of Unicode white
// space at both ends; lines empty after trimming are dropped; order kept.
std::vector<std::string> collect_file_export_parts(std::string_view text);

// The values of the environment variables among `names` that are set (an
// empty value counts as set), in list order.
std::vector<std::string> collect_present_env_vars(std::span<const std::string> names);

}  // namespace voxmerin
