/*
 * Opens a real application log under a temporary folder and rereads its file on every query, so a
 * result holds what the log had written by then.
 */
#pragma once

// An application log in a temporary folder of the test's own, read back as
// parsed records.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "voxmerin/diagnostics/app_log.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::app_core::testing {

class TestLog {
 public:
  TestLog() : log(open_app_log(folder_.path() / "logs", std::nullopt, {"session", "0.1.0"})) {}

  std::vector<json::Value> records() const {
    std::vector<json::Value> out;
    std::ifstream in(folder_.path() / "logs" / "voxmerin.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      // A line that does not parse is skipped, so a damaged record shows up as a missing one.
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    }
    return out;
  }

  std::vector<json::Value> records_of(std::string_view event) const {
    std::vector<json::Value> out;
    for (auto& r : records()) {
      if (r.find("event") && r.find("event")->as_string() == event) out.push_back(r);
    }
    return out;
  }

  std::vector<std::string> messages_of(std::string_view event) const {
    std::vector<std::string> out;
    for (auto& r : records_of(event)) out.push_back(r.find("message")->as_string());
    return out;
  }

 private:
  // Declared before log because members are built in declaration order and log opens its file
  // under this folder.
  voxmerin::testing::TempFolder folder_;

 public:
  AppLogHandle log;
};

}  // namespace voxmerin::app_core::testing
