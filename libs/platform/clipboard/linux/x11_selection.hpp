#pragma once

// One X connection with an unmapped window that can own the CLIPBOARD
// selection and serve what it holds from memory (TARGETS, TIMESTAMP,
// MULTIPLE, and INCR transfers for large data), and that can ask the current
// owner for a target. Every wait of this class serves other applications'
// requests meanwhile. Used from one thread only.

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "voxmerin/platform/clipboard_system.hpp"
#include "voxmerin/platform/x11_connection.hpp"

namespace voxmerin::platform {

struct ServedTarget {
  Atom target = 0;
  std::shared_ptr<const ClipboardData> data;
};

// The reply to one conversion.
struct ConversionReply {
  Atom type = 0;
  int item_bits = 8;
  std::vector<std::uint8_t> bytes;
};

enum class ConversionFailure { refused, timed_out, too_large, allocation, broken };

class X11Selection {
 public:
  // Opens its own connection; fails with the system's text.
  static std::unique_ptr<X11Selection> open(std::string& error);
  ~X11Selection();

  Display* display() const { return display_.get(); }
  int connection_fd() const { return ConnectionNumber(display_.get()); }
  bool broken() const { return x11_connection_broken(display_.get()); }
  Window window() const { return window_; }
  Atom atom(const char* name);

  Atom clipboard_atom() const { return clipboard_; }
  Atom utf8_atom() const { return utf8_; }
  Atom targets_atom() const { return targets_; }

  // --- owner side ---
  // Whether we owned CLIPBOARD when the last event was handled. Another
  // client may have taken it since: see still_owned().
  bool owned() const { return owned_; }
  // Whether we own CLIPBOARD now: the events already received are handled
  // first, then the server is asked; a lost ownership drops what we serve.
  bool still_owned();
  // Takes CLIPBOARD with nothing on it.
  Result<void, std::string> take_ownership();
  const std::vector<ServedTarget>& served() const { return served_; }
  void serve(Atom target, std::shared_ptr<const ClipboardData> data);
  // The owner of CLIPBOARD as the server sees it.
  Window current_owner();

  // --- requester side ---
  // Converts CLIPBOARD to `target`, with at most `budget` bytes.
  Result<ConversionReply, ConversionFailure> convert(Atom target, std::uint64_t budget,
                                                     std::chrono::milliseconds timeout);

  // Handles what arrives until `deadline`: requests are served. With
  // `wake_fd`, returns true as soon as it is readable (it is not read),
  // after handling the events received by then.
  bool pump_until(MonotonicTime deadline, int wake_fd = -1);

 private:
  struct Transfer;
  X11Selection() = default;
  // Waits for an event matching `wanted` (which consumes it) until the deadline.
  bool wait_for_event(MonotonicTime deadline, const std::function<bool(const XEvent&)>& wanted);
  void handle(XEvent& event);
  // Handles every event already received or waiting on the connection.
  void drain_events();
  void answer_request(const XSelectionRequestEvent& request);
  bool write_target(Window requestor, Atom property, Atom target);
  void continue_transfer(Window requestor, Atom property);
  Time server_time();

  X11Display display_;
  Window window_ = 0;
  Atom clipboard_ = 0, targets_ = 0, multiple_ = 0, timestamp_ = 0, incr_ = 0, utf8_ = 0, atom_pair_ = 0,
       integer_ = 0, property_ = 0, stamp_ = 0;
  bool owned_ = false;
  Time own_time_ = 0;
  std::vector<ServedTarget> served_;
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::size_t chunk_bytes_ = 0;
};

// Hands what `selection` serves to the process-wide keeper, provided its
// window still owns CLIPBOARD, so that the content outlives the connection.
void keep_clipboard_content(X11Selection& selection);

}  // namespace voxmerin::platform
