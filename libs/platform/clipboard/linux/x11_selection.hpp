#pragma once

// One X connection with an unmapped window that can own the CLIPBOARD
// selection and serve what it holds from memory (TARGETS, TIMESTAMP,
// MULTIPLE, and INCR transfers for large data), and that can ask the current
// owner for a target. Every wait of this class serves other applications'
// requests meanwhile. Used from one thread only.
//
// After a paste it follows the application asked to paste (the client with
// the keyboard focus): its requests for what we hold, transfers to it, and a
// round trip to its window (_NET_WM_PING) after the paste keys and after each
// of its requests, so that it is known when it has taken the text.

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
#include "voxmerin/platform/x11_ping.hpp"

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

// Why pump_until() returned.
enum class PumpEnd { deadline, woken, paste_target };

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

  // --- the clipboard manager ---
  // Asks the owner of CLIPBOARD_MANAGER to save what we serve (SAVE_TARGETS
  // with the list of our targets), answering its requests until it replies
  // or `deadline` passes.
  ClipboardHandOver save_to_clipboard_manager(MonotonicTime deadline);

  // --- requester side ---
  // Converts CLIPBOARD to `target`, with at most `budget` bytes.
  Result<ConversionReply, ConversionFailure> convert(Atom target, std::uint64_t budget,
                                                     std::chrono::milliseconds timeout);

  // --- the application asked to paste ---
  // Follows the client with the keyboard focus from now until ownership is
  // taken again or lost.
  void follow_paste_target();
  // Since when that client has had all it asked for: a round trip to it
  // answered after its last request (without pings: the answer to its last
  // request sent, a transfer to it finished). None while that is under way.
  std::optional<MonotonicTime> paste_target_settled() const;
  // Whether that client has fetched one of our formats and a round trip to
  // it after the answer came back, since follow_paste_target().
  bool paste_target_took_text() const { return paste_target_took_text_; }

  // Handles what arrives until `deadline`: requests are served. With
  // `wake_fd`, returns `woken` as soon as it is readable (it is not read),
  // after handling the events received by then; with `until_target_change`,
  // returns `paste_target` once what paste_target_settled() says changed.
  PumpEnd pump_until(MonotonicTime deadline, int wake_fd = -1, bool until_target_change = false);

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
  bool from_paste_target(Window requestor);
  // After the paste keys, and after an answer to the target (a request
  // answered, a transfer ended): pings it, or without pings counts it as
  // settled now.
  void round_trip_to_paste_target();
  // The target has handled all we sent it.
  void paste_target_caught_up();
  // An outstanding ping the server refused (the window is gone) counts as
  // answered, and the target gets no more pings.
  void ping_refused();
  void stop_following_paste_target();
  void listen_for_ping_answers(bool listen);

  struct PasteTarget {
    bool following = false;
    std::optional<XID> client;  // none: no focus; every requester counts
    Window ping_window = 0;     // 0: its window takes no pings
    long token = 0;
    unsigned long ping_first = 0, ping_end = 0;  // the requests of the ping, for its error
    bool ping_outstanding = false;
    bool took_data = false;  // one of our formats went to it (not just TARGETS)
    MonotonicTime settled;
  };

  X11Display display_;
  std::optional<X11ErrorTrap> errors_;  // this connection's errors from the start on
  Window window_ = 0;
  Atom clipboard_ = 0, targets_ = 0, multiple_ = 0, timestamp_ = 0, incr_ = 0, utf8_ = 0, atom_pair_ = 0, integer_ = 0,
       property_ = 0, stamp_ = 0;
  bool owned_ = false;
  Time own_time_ = 0;
  std::vector<ServedTarget> served_;
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::size_t chunk_bytes_ = 0;
  X11PingAtoms ping_atoms_;
  PasteTarget target_;
  Window pinged_focus_ = None, pinged_receiver_ = None;  // the last focus looked up, and its ping receiver
  bool paste_target_took_text_ = false;
  bool target_changed_ = false;
  bool root_listened_ = false;
};

// Hands what `selection` serves to the process-wide keeper, provided its
// window still owns CLIPBOARD, so that the content outlives the connection.
void keep_clipboard_content(X11Selection& selection);

}  // namespace voxmerin::platform
