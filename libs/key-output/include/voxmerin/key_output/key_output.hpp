#pragma once

// The key output: the only way the program acts on the application that has
// the keyboard focus. Six operations behind KeyOutputBackend; callers hold a
// KeyOutputHandle (the backend behind one mutex) and go through the locked
// wrappers, so a paste, a typed text, a shortcut and a selection copy never
// interleave.
//
//   auto handle = new_key_output_handle(new_reporting_key_output(reporter, platform));
//   auto done = key_output_insert_text(*handle, "Привет",
//                                      {std::chrono::milliseconds(700), InsertionStrategy::ClipboardOnly});
//   if (!done) log(key_output_error_display(done.error()));

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "voxmerin/common/cancel_token.hpp"
#include "voxmerin/common/channel.hpp"
#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/key_output/key_output_error.hpp"
#include "voxmerin/platform/clipboard_system.hpp"
#include "voxmerin/platform/keyboard_injector.hpp"
#include "voxmerin/platform/session_lock.hpp"

namespace voxmerin {

using KeyOutputResult = Result<void, KeyOutputError>;

enum class InsertionStrategy : std::uint8_t { ClipboardOnly = 0, UnicodeOnly = 1, UnicodeAndClipboard = 2 };
// "ClipboardOnly", ...; logs write "strategy=" and this name.
std::string_view insertion_strategy_name(InsertionStrategy strategy);

struct InsertionOptions {
  // Present: put the previous clipboard back this long after the paste.
  // Absent: the pasted text stays on the clipboard.
  std::optional<std::chrono::nanoseconds> restore_delay;
  InsertionStrategy strategy = InsertionStrategy::ClipboardOnly;
};

// The target key of a shortcut: a character or a named key.
struct ShortcutKey {
  enum class Named : std::uint8_t { Enter, Backspace, Tab, Escape, Space, Delete, Left, Right, Up, Down, Home, End };
  std::variant<char32_t, Named> value;

  static ShortcutKey character(char32_t c) { return ShortcutKey{c}; }
  static ShortcutKey named(Named n) { return ShortcutKey{n}; }
  bool operator==(const ShortcutKey&) const = default;
};

struct KeyShortcut {
  std::vector<Modifier> modifiers;  // pressed in order, released in reverse
  std::optional<ShortcutKey> key;
  bool operator==(const KeyShortcut&) const = default;
};

// Receives the failures that no caller is waiting for (refused restore
// hand-overs, snapshot trouble, failed delayed restores). Called on the
// clipboard worker's thread too.
using OutcomeReporter = std::function<void(KeyOutputError)>;

// When the application an insertion went to has taken the text: a paste
// once the application asked to paste has fetched it from the clipboard and
// handled our answers (the clipboard worker follows it), a typed text once
// its keys went out. The inserting side hands the notice to the insertion
// and waits on the watch, bounded, before its own work that follows the
// text, so that on a busy machine this work does not compete with the
// application while it takes the text. A notice that can no longer be told
// (the insertion failed, another paste or the restore took the clipboard
// first, the key output stopped) is dropped, which ends the wait as well.
//
//   auto [notice, watch] = make_text_taken();
//   if (key_output_insert_text(*handle, text, options, {}, std::move(notice))) {
//     (void)watch.wait_until(std::chrono::steady_clock::now() + limit, cancel);
//   }
class TextTakenNotice {
 public:
  TextTakenNotice() = default;  // nobody waits
  explicit TextTakenNotice(Sender<MonotonicTime> waiter) : waiter_(std::move(waiter)) {}
  // Tells the waiter once; later calls (and those of copies) change nothing.
  void tell(MonotonicTime taken_at);
  // Someone still waits to be told.
  bool awaited() const { return !waiter_.is_closed(); }

 private:
  Sender<MonotonicTime> waiter_{nullptr};
};

enum class TextTakenWait : std::uint8_t {
  taken,      // the application has taken the text
  untold,     // the notice was dropped: nothing will tell any more
  timed_out,  // the deadline passed first
  cancelled,  // the cancel token was requested first
};
// "taken", "untold", "timed_out", "cancelled".
std::string_view text_taken_wait_name(TextTakenWait outcome);

class TextTakenWatch {
 public:
  explicit TextTakenWatch(Receiver<MonotonicTime> told) : told_(std::move(told)) {}
  // Waits until the notice is told or dropped, `deadline` passes or
  // `cancel` is requested, whichever comes first.
  TextTakenWait wait_until(MonotonicTime deadline, const CancelToken& cancel = {});

 private:
  Receiver<MonotonicTime> told_;
};

struct TextTaken {
  TextTakenNotice notice;
  TextTakenWatch watch;
};
TextTaken make_text_taken();

class KeyOutputBackend {
 public:
  virtual ~KeyOutputBackend() = default;
  virtual KeyOutputResult check_modifiers(InsertionStrategy strategy) = 0;
  virtual KeyOutputResult send_shortcut(const KeyShortcut& shortcut) = 0;
  virtual Result<std::optional<std::string>, KeyOutputError> copy_selection() = 0;
  virtual KeyOutputResult prepare_clipboard_text(std::string_view text) = 0;
  // `outcomes` hears what comes of this paste (snapshot trouble, a refused
  // restore hand-over, the delayed restore); empty: the key output's reporter.
  // `taken` is told once the application has taken the pasted text.
  virtual KeyOutputResult paste_text(std::string_view text, std::optional<std::chrono::nanoseconds> restore_delay,
                                     const OutcomeReporter& outcomes, TextTakenNotice taken) = 0;
  virtual KeyOutputResult type_text(std::string_view text) = 0;
};

// The backend behind its mutex. A failure (exception) inside an operation
// unlocks it; later calls use the backend as the failure left it.
struct KeyOutputHandle {
  explicit KeyOutputHandle(std::unique_ptr<KeyOutputBackend> b) : backend(std::move(b)) {}
  std::mutex mutex;
  std::unique_ptr<KeyOutputBackend> backend;
};
std::shared_ptr<KeyOutputHandle> new_key_output_handle(std::unique_ptr<KeyOutputBackend> backend);

// Locked wrappers. `outcomes`: what comes of the insertion's paste goes
// there in place of the key output's reporter (one key output serving
// callers that report differently). `taken`: told once the application has
// taken the inserted text (see TextTakenNotice).
KeyOutputResult key_output_insert_text(KeyOutputHandle& handle, std::string_view text, const InsertionOptions& options,
                                       const OutcomeReporter& outcomes = {}, TextTakenNotice taken = {});
KeyOutputResult key_output_send_shortcut(KeyOutputHandle& handle, KeyShortcut shortcut);
Result<std::optional<std::string>, KeyOutputError> key_output_copy_selection(KeyOutputHandle& handle);
KeyOutputResult key_output_check_modifiers(KeyOutputHandle& handle, InsertionStrategy strategy);

// At exit, once nothing inserts text any more: closes the key output (every
// later operation fails) after its clipboard worker has put back a pending
// restore, and offers what the process still holds on the clipboard to the
// clipboard manager by `deadline` (see platform::hand_clipboard_to_manager).
platform::ClipboardHandOver key_output_close(KeyOutputHandle& handle, MonotonicTime deadline);

// True for an insertion refused before any key went out because a key it
// minds was down (at its check or as its first keys were about to go):
// nothing reached the focused window, so it can be tried again once the key
// is up.
bool key_output_refused_for_held_keys(const KeyOutputError& error);

// empty_shortcut when the key is missing (checked first), invalid_shortcut
// for a repeated modifier.
KeyOutputResult validate_shortcut(const KeyShortcut& shortcut);
KeyShortcut ctrl_shortcut(ShortcutKey key);

// What the key output runs on. Every part has a default: the XTest injector,
// the X11 clipboard, a session that is never locked.
struct KeyOutputPlatform {
  std::shared_ptr<platform::KeyboardInjector> injector;
  platform::ClipboardSystemFactory clipboard;
  std::shared_ptr<const platform::SessionLockState> session_lock;
  // How long a requester waits for the clipboard worker (start and replies).
  std::chrono::nanoseconds worker_reply_timeout = std::chrono::seconds(5);
};
KeyOutputPlatform default_key_output_platform(std::shared_ptr<const platform::SessionLockState> session_lock);

// Starts the clipboard worker and returns the X11 key output: ready when the
// worker started, otherwise holding the start error (typing, shortcuts and
// the modifier check still work then). Never fails.
std::unique_ptr<KeyOutputBackend> new_reporting_key_output(OutcomeReporter reporter, KeyOutputPlatform platform);
// The same with a reporter that drops everything, behind a fresh handle.
std::shared_ptr<KeyOutputHandle> new_x11_key_output(KeyOutputPlatform platform);

}  // namespace voxmerin
