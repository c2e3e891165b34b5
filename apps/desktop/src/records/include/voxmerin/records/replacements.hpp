#pragma once

// The JSON forms of the autoreplacement rules and of the rule block of the
// data file. The in-memory `ReplacementRule` is the text-insertion library's.

#include <string_view>
#include <tuple>
#include <vector>

#include "voxmerin/json/json.hpp"
#include "voxmerin/text_insertion/replacement_rule.hpp"

namespace voxmerin {

// The rule list with its on/off switch.
struct ReplacementsSnapshot {
  bool enabled = true;
  std::vector<ReplacementRule> items;
  bool operator==(const ReplacementsSnapshot&) const = default;
};

template <>
struct json::Record<ReplacementRule> {
  using R = ReplacementRule;
  static constexpr std::string_view name = "ReplacementRule";
  static constexpr auto fields = std::tuple{json::required("id", &R::id),
                                            json::required("enabled", &R::enabled),
                                            json::required("kind", &R::kind),
                                            json::required("trigger", &R::trigger),
                                            json::required("replacement", &R::replacement),
                                            json::defaulted("flags", &R::flags)};
};

// An absent `items` brings in the default rules; an empty list stays empty.
template <>
struct json::Record<ReplacementsSnapshot> {
  using R = ReplacementsSnapshot;
  static constexpr std::string_view name = "ReplacementsSnapshot";
  static R defaults() { return {true, default_replacement_rules()}; }
  static constexpr auto fields =
      std::tuple{json::defaulted("enabled", &R::enabled), json::defaulted("items", &R::items)};
};

// Named entry points: the compact form for the front end and the readers of
// parsed command arguments and profile members.
inline std::string serialize_replacements_snapshot(const ReplacementsSnapshot& r) { return *json::to_compact(r); }
inline Result<ReplacementsSnapshot, json::ReadError> read_replacements_snapshot_value(const json::Value& v) {
  return json::read_value<ReplacementsSnapshot>(v);
}
inline Result<ReplacementRule, json::ReadError> read_replacement_rule_value(const json::Value& v) {
  return json::read_value<ReplacementRule>(v);
}

}  // namespace voxmerin
