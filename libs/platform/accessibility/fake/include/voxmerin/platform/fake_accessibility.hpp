#pragma once

// An accessibility desktop for tests: one scripted focused object (or none),
// calls that fail on request, and a record of what was asked.
//
//   FakeAccessibleDesktop desktop;
//   desktop.focused_object = FakeFocusedText{.text = "Привет мир", .caret = 6};
//   auto focused = desktop.focused();

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "voxmerin/platform/accessibility.hpp"

namespace voxmerin::platform {

struct FakeFocusedText {
  bool password = false;
  bool has_text = true;
  std::string text;  // UTF-8; offsets count its characters
  std::int64_t caret = 0;
  std::vector<AccessibleTextRange> selections;
  // Calls that fail: "is_password", "character_count", "selections",
  // "caret_offset", "text".
  std::set<std::string> failing;
  // When set, text() answers these bytes whatever range is asked.
  std::optional<std::string> text_reply;
};

class FakeAccessibleDesktop final : public AccessibleDesktop {
 public:
  std::optional<FakeFocusedText> focused_object;  // none: nothing has the focus
  bool fail_focus = false;
  // The connection to the bus is gone: wait_readable() answers false.
  bool connection_lost = false;

  // Every call made, in order ("focused", "is_password", "text 3 6", ...),
  // also through the objects it gave out.
  std::vector<std::string> calls;

  Result<std::unique_ptr<FocusedAccessible>, std::string> focused() override;
  // poll() on `fd`, unless the connection is lost.
  bool wait_readable(int fd) override;
};

}  // namespace voxmerin::platform
