#pragma once

// The system clipboard as the key output's clipboard worker sees it: a
// shared store of formats that one owner at a time fills, opened around each
// piece of work, plus the worker's event loop (woken from other threads,
// serving other applications' requests while it waits).
//
// One ClipboardSystem belongs to one thread, the one that created it through
// a ClipboardSystemFactory; only its waker may be used from other threads.
//
//   auto system = x11_clipboard_factory()();        // on the worker thread
//   (*system)->open(); ...; (*system)->close();
//
// On X11 the store is the CLIPBOARD selection: a format is a target atom,
// "empty" means taking ownership with no targets, and written formats are
// served from memory by this connection while it owns the selection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/result.hpp"

namespace voxmerin::platform {

// A failed system call: its text and, when the system gives one, its code.
struct ClipboardSystemError {
  std::string text;
  std::optional<std::int32_t> code;
  bool operator==(const ClipboardSystemError&) const = default;
};

// The content of one format: the bytes, and (on X11) the type atom and the
// item size of the reply they came in, so they can be served back as they were.
struct ClipboardData {
  std::uint32_t type = 0;
  int item_bits = 8;  // 8, 16 or 32
  std::vector<std::uint8_t> bytes;
  bool operator==(const ClipboardData&) const = default;
};

enum class ClipboardReadStatus {
  unavailable,          // the owner gave no data for the format
  empty,                // the data has no bytes the system can hand out (on X11 an
                        // empty conversion is data, with no bytes, not this)
  too_large,            // more bytes than the budget allows
  allocation,           // no memory for a copy
  lock,                 // the data could not be accessed
  unsupported_storage,  // the data is a server-side handle, not bytes
};

struct ClipboardReadError {
  ClipboardReadStatus status = ClipboardReadStatus::unavailable;
  ClipboardSystemError error;
};

// How a format is kept: as bytes, not at all (derived or meta formats the
// owner regenerates), or as a handle that cannot be copied.
enum class ClipboardFormatStorage { memory, skip, handle };

// paste_target: what paste_target_settled() says has changed.
enum class ClipboardWait { woken, timed_out, closed, paste_target };

class ClipboardWaker {
 public:
  virtual ~ClipboardWaker() = default;
  // Ends the owner thread's current or next wait(). Callable from any thread.
  virtual Result<void, ClipboardSystemError> wake() = 0;
};

class ClipboardSystem {
 public:
  virtual ~ClipboardSystem() = default;

  virtual const Clock& clock() const = 0;
  virtual std::shared_ptr<ClipboardWaker> waker() = 0;
  // Sleeps until woken, until `until` (when given) or until the connection
  // ends, serving other applications' requests meanwhile.
  virtual ClipboardWait wait(std::optional<MonotonicTime> until) = 0;
  // Waits `duration`, serving other applications' requests; wake-ups stay
  // pending for the next wait().
  virtual void serve_for(std::chrono::nanoseconds duration) = 0;

  // Right after the paste keys went out: follows the application asked to
  // paste (the one with the keyboard focus) until the clipboard is emptied
  // again. On X11: its requests for our content, transfers to it, and a
  // round trip to its window after the keys and after each of our answers.
  virtual void follow_paste_target() = 0;
  // Since when the application asked to paste has taken all it asked for;
  // none while a request of it, a transfer to it or a round trip to it is
  // still under way (a busy or stalled application). Without a paste
  // target: when the following ended.
  virtual std::optional<MonotonicTime> paste_target_settled() = 0;
  // Whether, since the last follow_paste_target(), the application asked to
  // paste has taken our text: it fetched one of our formats (not only their
  // list) and has handled our answers. A target that ignores the paste, or
  // takes what another owner put on the clipboard, never has.
  virtual bool paste_target_took_text() = 0;

  virtual Result<void, ClipboardSystemError> open() = 0;
  virtual void close() = 0;
  // The calling owner takes the clipboard, with no formats. (Clipboard open.)
  virtual Result<void, ClipboardSystemError> empty() = 0;
  // The formats on the clipboard, in the owner's order. (Clipboard open.)
  virtual Result<std::vector<std::uint32_t>, ClipboardSystemError> formats() = 0;
  virtual ClipboardFormatStorage storage(std::uint32_t format, const std::vector<std::uint32_t>& all) = 0;
  // One format's data, at most `budget` bytes. (Clipboard open.)
  virtual Result<ClipboardData, ClipboardReadError> read(std::uint32_t format, std::uint64_t budget) = 0;
  // Adds one format to what the clipboard holds. (Clipboard open and emptied by us.)
  virtual Result<void, ClipboardSystemError> write(std::uint32_t format, const ClipboardData& data) = 0;

  // The format under which text is kept, and its encoding (UTF-8 bytes).
  virtual std::uint32_t text_format() const = 0;
  // The clipboard's text as bytes, none when it holds no text. (Clipboard open.)
  virtual Result<std::optional<ClipboardData>, ClipboardReadError> read_text(std::uint64_t budget) = 0;
  // Puts the text on the clipboard under every text format. (Clipboard open and emptied by us.)
  virtual Result<void, ClipboardSystemError> write_text(std::string_view utf8) = 0;
  // The registered name of a format, when it has one.
  virtual std::optional<std::string> format_name(std::uint32_t format) = 0;
};

// Creates a ClipboardSystem on the calling thread; fails with the system's text.
using ClipboardSystemFactory = std::function<Result<std::unique_ptr<ClipboardSystem>, ClipboardSystemError>()>;

// The X11 backend on $DISPLAY: its own connection and an unmapped window.
// When it is destroyed while it owns the clipboard, the process-wide keeper
// takes over what it serves, so the content outlives the worker.
ClipboardSystemFactory x11_clipboard_factory();

// What came of handing the clipboard to the clipboard manager.
enum class ClipboardHandOver {
  not_owned,   // this process serves no clipboard content: nothing to hand over
  no_manager,  // no clipboard manager runs: the content goes with the process
  saved,       // the manager has taken a copy and serves it from now on
  refused,     // the manager answered that it saved nothing
  timed_out,   // no answer before the deadline
};
// "not_owned", "no_manager", "saved", "refused", "timed_out".
std::string_view clipboard_hand_over_name(ClipboardHandOver outcome);

// At exit, once no clipboard worker runs any more: X11 clipboard content
// lives in its owner, so what the process's keeper still serves (the text a
// dictation left or the user's restored clipboard) would be gone with the
// process. It is offered to the clipboard manager, the owner of the
// CLIPBOARD_MANAGER selection, by a SAVE_TARGETS conversion, and served to
// it until it answers or `deadline` passes. Without a manager nothing
// changes.
ClipboardHandOver hand_clipboard_to_manager(MonotonicTime deadline);

}  // namespace voxmerin::platform
