#pragma once

// The accessibility tree of the desktop as the caret-context reader sees it:
// the object that holds the keyboard focus and, when it is a text, its
// caret, selection and characters.
//
//   auto desktop = connect_atspi_desktop();   // fails without an accessibility bus
//   auto focused = (*desktop)->focused();      // none when nothing has the focus
//   if (focused && *focused && (*focused)->has_text()) {
//     auto caret = (*focused)->caret_offset();
//     auto before = (*focused)->text(*caret - 3, *caret);  ...
//   }
//
// Offsets count characters (Unicode scalar values), as AT-SPI does. Every
// call asks the application that owns the object; a hung application blocks
// the caller, so reads run in a helper process that is stopped from outside
// (see apps/desktop/src/text_context). A desktop may be kept for many reads:
// between them wait_readable() keeps its connection served.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "voxmerin/common/result.hpp"

namespace voxmerin::platform {

// A run of characters from offset `start` up to `end`. A toolkit may report
// a selection made backwards with `start` after `end`.
struct AccessibleTextRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const AccessibleTextRange&) const = default;
};

// The focused object. Failures are the library's texts.
class FocusedAccessible {
 public:
  virtual ~FocusedAccessible() = default;

  // True for a password field, whose text must never be read.
  virtual Result<bool, std::string> is_password() = 0;
  // Whether the object is a text; the calls below need one.
  virtual bool has_text() = 0;
  virtual Result<std::int64_t, std::string> character_count() = 0;
  // The selected ranges in the object's order; empty when nothing is selected.
  virtual Result<std::vector<AccessibleTextRange>, std::string> selections() = 0;
  // The caret's offset; negative when the object shows no caret.
  virtual Result<std::int64_t, std::string> caret_offset() = 0;
  // The characters from `start` up to `end` (0 <= start <= end <= count) as
  // the application sent them: UTF-8 that may be ill-formed.
  virtual Result<std::string, std::string> text(std::int64_t start, std::int64_t end) = 0;
};

class AccessibleDesktop {
 public:
  virtual ~AccessibleDesktop() = default;
  // The object with the keyboard focus in the active window; a null pointer
  // when no accessible object has it. Asked anew on every call.
  virtual Result<std::unique_ptr<FocusedAccessible>, std::string> focused() = 0;
  // Waits until `fd` can be read (or has reached its end) while the
  // messages the bus sends meanwhile are handled, so that none pile up.
  // False, at once or while waiting, when the connection to the bus is lost:
  // nothing can be read through this desktop any more.
  virtual bool wait_readable(int fd) = 0;
};

struct AtspiOptions {
  // Find the focus with one collection query per window. Off, or for an
  // application without that interface, the window's shown objects are
  // walked instead (at most 500).
  bool use_collection = true;
};

// How the session's accessibility switch was found.
enum class SessionAccessibility {
  was_enabled,  // on already
  enabled_now,  // it was off and has been switched on
};

// Makes sure assistive technologies count as present on the session
// (org.a11y.Status.IsEnabled of the accessibility bus launcher, org.a11y.Bus
// on the session bus): switches it on when it is off. Toolkits that expose
// their tree only on request (Chromium) look at it when they start, so an
// application already running is not affected. The launcher keeps the
// switch in the user's desktop settings (toolkit-accessibility of
// org.gnome.desktop.interface), past the session. Each call waits at most
// `timeout` for the launcher; fails without a session bus or a launcher.
Result<SessionAccessibility, std::string> enable_session_accessibility(std::chrono::milliseconds timeout);

// Connects to the AT-SPI 2 accessibility bus (AT_SPI_BUS_ADDRESS, the X root
// window's AT_SPI_BUS, or the session bus's org.a11y.Bus). Fails when there
// is none; nothing else of AT-SPI is touched then. One per process, used on
// the thread that made it; objects it gave out must go before it does.
Result<std::unique_ptr<AccessibleDesktop>, std::string> connect_atspi_desktop(AtspiOptions options = {});

}  // namespace voxmerin::platform
