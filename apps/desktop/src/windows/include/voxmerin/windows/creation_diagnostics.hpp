#pragma once

// What the program records when a web-view window is created: the runtime
// capture (while a window is built on a thread, the web-view runtime's own
// error records made on that thread are collected, written to the
// application log and turned into causes), and the classification of a
// window-creation error text into causes.
//
//   RuntimeCapture capture(core, "widget_create_runtime_failed");
//   auto built = shell.build(...);            // records of the runtime land in `capture`
//   CapturedRuntime seen = capture.result();  // lines (at most 4 × 4096), truncated, causes
//
// The capture logger is a GLib log writer, installed once per process on the
// first capture; it passes every record on to GLib's default writer and
// takes only error records of the web-view runtime's log domains.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/core/core_services.hpp"
#include "voxmerin/diagnostic_model/cause.hpp"
#include "voxmerin/diagnostic_model/contexts.hpp"

namespace voxmerin::windows {

inline constexpr std::size_t kCapturedLineLimit = 4;
inline constexpr std::size_t kCapturedLineChars = 4096;

// The causes of one error or log text of a window creation.
CauseList classify_window_creation_text(std::string_view text);

struct CapturedRuntime {
  std::vector<std::string> lines;
  bool truncated = false;
  bool logger_unavailable = false;
  CauseList causes;
};

// What a capture yielded, as the attempt records name it.
CaptureState capture_state_of(const CapturedRuntime& captured);

// One capture on the calling thread, from construction to destruction.
// Captures nest: an inner one hides the outer one until it ends.
class RuntimeCapture {
 public:
  // `event` names the log lines of captured records
  // ("widget_create_runtime_failed" or "notification_create_runtime_failed").
  // When the logger is unavailable, `unavailable_event` gets one warning line.
  RuntimeCapture(std::shared_ptr<core::CoreServices> core, std::string event, std::string_view unavailable_event);
  ~RuntimeCapture();
  RuntimeCapture(const RuntimeCapture&) = delete;
  RuntimeCapture& operator=(const RuntimeCapture&) = delete;

  CapturedRuntime result() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<State> saved_;
};

// Whether the web-view runtime's log domain `domain` is one the capture takes
// (the shell's web-view layer, or a name below it joined by "::").
bool is_webview_runtime_domain(std::string_view domain);

// What the logger does with one error record of the web-view runtime on the
// calling thread (exposed so that tests can feed records).
void capture_runtime_record(std::string_view message);

// Installs the capture logger once; false when it could not be installed.
bool install_runtime_capture_logger();
// Test seam: pretend the logger could not be installed (true) or undo it.
void set_runtime_capture_logger_unavailable_for_testing(bool unavailable);

}  // namespace voxmerin::windows
