#pragma once

// Reading a JSON-lines file (the application log `voxmerin.jsonl`) in tests:
// one parsed value per line; lines that do not parse are left out.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/json/json.hpp"

namespace voxmerin::testing {

inline std::vector<json::Value> read_json_lines(const std::filesystem::path& path) {
  std::vector<json::Value> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto v = json::parse(line)) out.push_back(std::move(*v));
  }
  return out;
}

// The records whose "event" is `event`, in file order.
inline std::vector<json::Value> records_with_event(const std::filesystem::path& path, std::string_view event) {
  std::vector<json::Value> out;
  for (auto& r : read_json_lines(path)) {
    const json::Value* e = r.find("event");
    if (e && e->is_string() && e->as_string() == event) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace voxmerin::testing
