#pragma once

// Reading a JSON-lines file (the application log `voxmerin.jsonl`) in tests:
// one parsed value per line; lines that do not parse are left out.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/json/json.hpp"

namespace voxmerin::testing {

// From byte `from` on, or from the start when the file is shorter (it was
// rotated since).
inline std::vector<json::Value> read_json_lines(const std::filesystem::path& path, std::uintmax_t from = 0) {
  std::vector<json::Value> out;
  std::ifstream in(path);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && from <= size) in.seekg(static_cast<std::streamoff>(from));
  std::string line;
  while (std::getline(in, line)) {
    if (auto v = json::parse(line)) out.push_back(std::move(*v));
  }
  return out;
}

// The records whose "event" is `event`, in file order (from byte `from` on,
// as read_json_lines).
inline std::vector<json::Value> records_with_event(const std::filesystem::path& path, std::string_view event,
                                                   std::uintmax_t from = 0) {
  std::vector<json::Value> out;
  for (auto& r : read_json_lines(path, from)) {
    const json::Value* e = r.find("event");
    if (e && e->is_string() && e->as_string() == event) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace voxmerin::testing
