#pragma once

// Repair of a loaded data file: unusable settings back to their defaults,
// empty or repeated identifiers made unique, the history cut to 100 items.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/records/data_file.hpp"

namespace voxmerin {

inline constexpr std::size_t kMaxHistoryItems = 100;

struct NormalizedDesktopData {
  DesktopDataFile file;
  bool changed = false;
};

NormalizedDesktopData normalize_desktop_data(DesktopDataFile file);

// `candidate` when it is not in `reserved`, else the first of candidate~2,
// candidate~3, ... that is not; the answer joins `reserved`.
std::string make_unique_desktop_id(const std::string& candidate, std::set<std::string>& reserved);

// Gives every blank or repeated identifier of `rules` a unique one
// (`<prefix>-<position>` for a blank one); true when any changed.
bool ensure_unique_replacement_ids(std::vector<ReplacementRule>& rules, std::string_view prefix);

// True when `text` is empty after trimming Unicode white space.
bool is_blank(std::string_view text);

}  // namespace voxmerin
