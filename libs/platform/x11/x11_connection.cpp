/*
 * Keeps one process-wide table, guarded by a mutex, of the displays opened here, the lost ones and
 * the protocol errors of each. Opening a display installs the Xlib handlers that fill this table,
 * and traps then search it by request serial. Closing a display drops its entries.
 */
#include "voxmerin/platform/x11_connection.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace voxmerin::platform {
namespace {

struct ErrorRecord {
  unsigned long serial = 0;
  int code = 0;
};

struct State {
  std::mutex mutex;
  std::set<Display*> ours;
  std::set<Display*> broken;
  // Errors of our connections, oldest first, per connection.
  std::map<Display*, std::vector<ErrorRecord>> errors;
  XErrorHandler previous = nullptr;
};

State& state() {
  static State instance;
  return instance;
}

int on_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(state().mutex);
    if (state().ours.count(display)) {
      // The latest errors are kept: a trap asks about its own requests,
      // which are newer than those a long-lived trap let pass unread.
      auto& list = state().errors[display];
      // Bounds the list: after 300 unread errors the first 44 are gone and the newest 256 remain.
      if (list.size() == 256) list.erase(list.begin());
      list.push_back({event->serial, event->error_code});
      return 0;
    }
    previous = state().previous;
  }
  // Called with the mutex released, since a handler that came back into this code would otherwise
  // deadlock.
  return previous ? previous(display, event) : 0;
}

void on_io_error_exit(Display* display, void*) {
  std::lock_guard lock(state().mutex);
  state().broken.insert(display);
}

// XSetErrorHandler is process-wide, so it runs once: a second call would return on_error itself as
// the previous handler, and foreign errors would recurse without end.
void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler previous = XSetErrorHandler(on_error);
    std::lock_guard lock(state().mutex);
    state().previous = previous;
  });
}

}  // namespace

void X11DisplayCloser::operator()(Display* display) const {
  if (!display) return;
  // Closing must come before the lock: it can flush out pending errors, and on_error takes the
  // same mutex.
  XCloseDisplay(display);
  std::lock_guard lock(state().mutex);
  state().ours.erase(display);
  state().broken.erase(display);
  state().errors.erase(display);
}

X11Display open_x11_display(std::string& error, const char* name) {
  install_handler();
  Display* display = XOpenDisplay(name);
  if (!display) {
    const char* shown = name ? name : XDisplayName(nullptr);
    error = std::string("cannot open display \"") + (shown ? shown : "") + "\"";
    return nullptr;
  }
  XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
  std::lock_guard lock(state().mutex);
  state().ours.insert(display);
  return X11Display(display);
}

bool x11_connection_broken(Display* display) {
  std::lock_guard lock(state().mutex);
  return state().broken.count(display) > 0;
}

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display), first_serial_(NextRequest(display)) {}

// Drops the errors from this trap's start on, so an enclosing trap keeps only those from before
// it.
X11ErrorTrap::~X11ErrorTrap() {
  std::lock_guard lock(state().mutex);
  auto it = state().errors.find(display_);
  if (it == state().errors.end()) return;
  std::erase_if(it->second, [&](const ErrorRecord& r) { return r.serial >= first_serial_; });
}

int X11ErrorTrap::error_code() const { return error_code_between(first_serial_, ~0ul); }

int X11ErrorTrap::error_code_between(unsigned long first, unsigned long end) const {
  std::lock_guard lock(state().mutex);
  // A lost connection counts as failed for every range, even with no error recorded.
  if (state().broken.count(display_)) return BadImplementation;
  auto it = state().errors.find(display_);
  if (it == state().errors.end()) return 0;
  for (const auto& record : it->second) {
    // The range never reaches back before the trap: started at 100 and asked for 90 to 105, it
    // checks 100 to 104.
    if (record.serial >= std::max(first, first_serial_) && record.serial < end) return record.code;
  }
  return 0;
}

std::string x11_error_text(Display* display, int code) {
  char buffer[256] = {};
  XGetErrorText(display, code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace voxmerin::platform
