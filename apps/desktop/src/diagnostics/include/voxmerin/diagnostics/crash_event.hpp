#pragma once

// An error report as the reporting client builds, shapes and sends it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/uuid.hpp"
#include "voxmerin/json/value.hpp"

namespace voxmerin {

enum class ReportLevel { debug, info, warning, error, fatal };
std::string_view report_level_name(ReportLevel level);

struct StackFrame {
  std::optional<std::string> function;
  std::optional<std::string> package;  // the module that holds the frame
  std::optional<std::string> filename;
  std::optional<std::string> abs_path;
  std::optional<std::uint32_t> lineno;
  std::optional<std::uint32_t> colno;
  std::optional<std::uint64_t> instruction_addr;
  std::vector<std::string> pre_context;
  std::optional<std::string> context_line;
  std::vector<std::string> post_context;
  std::optional<json::Object> vars;
  bool operator==(const StackFrame&) const = default;
};

struct StackTrace {
  std::vector<StackFrame> frames;  // oldest call first
  bool operator==(const StackTrace&) const = default;
};

struct ExceptionRecord {
  std::string type;
  std::string value;
  std::optional<std::string> module;
  std::optional<json::Value> mechanism;
  std::optional<StackTrace> stacktrace;
  std::optional<StackTrace> raw_stacktrace;
  bool operator==(const ExceptionRecord&) const = default;
};

struct ThreadRecord {
  std::optional<std::uint64_t> id;
  std::optional<std::string> name;
  bool current = false;
  bool crashed = false;
  std::optional<StackTrace> stacktrace;
  std::optional<StackTrace> raw_stacktrace;
  bool operator==(const ThreadRecord&) const = default;
};

// One loaded module.
struct DebugImage {
  std::optional<std::string> name;
  std::optional<std::string> code_file;
  std::optional<std::string> debug_file;
  std::uint64_t image_addr = 0;
  std::uint64_t image_size = 0;
  bool operator==(const DebugImage&) const = default;
};

struct CrashEvent {
  Uuid event_id;
  ReportLevel level = ReportLevel::error;
  std::optional<std::string> message;
  std::optional<std::string> logger;
  std::map<std::string, std::string> tags;
  std::optional<std::string> user_id;  // no user when none
  std::optional<json::Value> request;
  std::optional<std::string> server_name;
  std::optional<std::string> culprit;
  std::optional<std::string> transaction;
  json::Object contexts;
  json::Object extra;
  std::vector<json::Value> breadcrumbs;
  std::optional<std::vector<std::string>> fingerprint;
  json::Object modules;
  std::vector<ExceptionRecord> exceptions;
  std::optional<StackTrace> stacktrace;
  std::vector<ThreadRecord> threads;
  std::vector<DebugImage> debug_images;
  std::string release;
  std::string environment;
  double timestamp = 0;  // seconds since 1970
  bool operator==(const CrashEvent&) const = default;
};

// The report as sent: a JSON object in the error-reporting service's event form.
json::Value crash_event_to_json(const CrashEvent& event);

// The stack of the calling thread, oldest call first, leaving out `skip`
// innermost frames (this function's own frame is always left out).
StackTrace capture_current_stack(std::size_t skip = 0);
// Fills in function and module names where the loaded modules tell them.
void symbolize_stack(StackTrace& trace);
// One line per frame, innermost first: "#N 0x... function (module)".
std::string format_stack_text(const StackTrace& trace);
// The modules loaded into the process.
std::vector<DebugImage> loaded_modules();

}  // namespace voxmerin
