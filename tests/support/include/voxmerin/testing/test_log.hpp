/*
 * Opens an application log in a temporary folder and hands the log file's path to the JSON readers
 * on each query, keeping no records of its own.
 */
#pragma once

// An application log in a temporary folder of the test's own, read back as
// parsed records.

#include <string>
#include <vector>

#include "voxmerin/diagnostics/app_log.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/testing/json_lines.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::testing {

class TestLog {
 public:
  TestLog() : log(open_app_log(folder_.path() / "logs", std::nullopt, {"session", "0.1.0"})) {}

  std::vector<json::Value> records() const { return read_json_lines(file()); }
  std::vector<json::Value> records_of(std::string_view event) const { return records_with_event(file(), event); }
  std::vector<std::string> messages_of(std::string_view event) const {
    std::vector<std::string> out;
    for (auto& r : records_of(event)) out.push_back(r.find("message")->as_string());
    return out;
  }

 private:
  std::filesystem::path file() const { return folder_.path() / "logs" / "voxmerin.jsonl"; }
  // Must stay declared before log: the folder then exists when the log opens in it, and the log is
  // destroyed before the folder is removed.
  TempFolder folder_;

 public:
  AppLogHandle log;
};

}  // namespace voxmerin::testing
