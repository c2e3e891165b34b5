/*
 * Takes insertions, shortcuts and selection copies from a shared handle to the backend it holds,
 * and builds the X11 backend that carries them out. Backend calls run under the handle's mutex, so
 * two operations on one handle cannot mix their clipboard changes and keys. An insertion checks
 * held modifiers first, then fills the clipboard where its strategy asks for it, then sends keys.
 * Whether the text was taken travels back through a notice and a watch joined by a channel.
 * Closing swaps the backend for one that fails, so callers may keep their handle.
 */
#include "voxmerin/key_output/key_output.hpp"
#include "voxmerin/common/result.hpp"

#include <algorithm>
#include <array>

#include "voxmerin/key_output/clipboard_worker.hpp"
#include "voxmerin/key_output/keyboard_output.hpp"

namespace voxmerin {

std::string_view insertion_strategy_name(InsertionStrategy strategy) {
  switch (strategy) {
    case InsertionStrategy::ClipboardOnly: return "ClipboardOnly";
    case InsertionStrategy::UnicodeOnly: return "UnicodeOnly";
    case InsertionStrategy::UnicodeAndClipboard: return "UnicodeAndClipboard";
  }
  return "ClipboardOnly";
}

// The sender is replaced after the first send, so the notice no longer holds the channel and the
// watch hears of one time at most.
void TextTakenNotice::tell(MonotonicTime taken_at) {
  (void)waiter_.send(taken_at);
  waiter_ = Sender<MonotonicTime>(nullptr);
}

std::string_view text_taken_wait_name(TextTakenWait outcome) {
  switch (outcome) {
    case TextTakenWait::taken: return "taken";
    case TextTakenWait::untold: return "untold";
    case TextTakenWait::timed_out: return "timed_out";
    case TextTakenWait::cancelled: return "cancelled";
  }
  return "untold";
}

// Cancellation is tested before the deadline, and both before the channel: a deadline already past
// gives timed_out without a look at what was sent. With 25 ms left the waits are about 10, 10 and
// 5 ms.
TextTakenWait TextTakenWatch::wait_until(MonotonicTime deadline, const CancelToken& cancel) {
  // The cancel token has nothing to wait on: it is looked at between short waits.
  constexpr std::chrono::milliseconds kCancelCheck{10};
  for (;;) {
    if (cancel.is_requested()) return TextTakenWait::cancelled;
    const MonotonicTime now = std::chrono::steady_clock::now();
    if (now >= deadline) return TextTakenWait::timed_out;
    auto told = told_.receive_until(std::min(deadline, now + kCancelCheck));
    // A failed receive ends the wait as untold. A receive that succeeds without a value means this
    // short wait ran out, and the loop goes on.
    if (!told) return TextTakenWait::untold;
    if (*told) return TextTakenWait::taken;
  }
}

TextTaken make_text_taken() {
  auto [sender, receiver] = make_channel<MonotonicTime>();
  return TextTaken{TextTakenNotice(std::move(sender)), TextTakenWatch(std::move(receiver))};
}

std::shared_ptr<KeyOutputHandle> new_key_output_handle(std::unique_ptr<KeyOutputBackend> backend) {
  return std::make_shared<KeyOutputHandle>(std::move(backend));
}

// Empty text succeeds at once, even on a closed handle, and tells the notice nothing. Otherwise
// the modifier check comes before any clipboard work, so a refusal there leaves the clipboard as
// it was.
KeyOutputResult key_output_insert_text(KeyOutputHandle& handle, std::string_view text, const InsertionOptions& options,
                                       const OutcomeReporter& outcomes, TextTakenNotice taken) {
  if (text.empty()) return Ok{};
  std::lock_guard lock(handle.mutex);
  KeyOutputBackend& backend = *handle.backend;
  if (auto held = backend.check_modifiers(options.strategy); !held) return held;
  // Typed text has been taken once its keys went out.
  auto typed = [&] {
    KeyOutputResult result = backend.type_text(text);
    // After failed typing the notice is dropped untold when the call returns.
    if (result) taken.tell(std::chrono::steady_clock::now());
    return result;
  };
  switch (options.strategy) {
    case InsertionStrategy::ClipboardOnly:
      return backend.paste_text(text, options.restore_delay, outcomes, std::move(taken));
    case InsertionStrategy::UnicodeOnly: return typed();
    case InsertionStrategy::UnicodeAndClipboard:
      // The clipboard is filled before typing. If that fails, no key goes out; if the typing fails
      // afterwards, the text has already been put there.
      if (auto prepared = backend.prepare_clipboard_text(text); !prepared) return prepared;
      return typed();
  }
  return Ok{};
}

// Validation needs no backend and runs before the lock, so a malformed shortcut is reported as
// such even while the handle is busy or closed.
KeyOutputResult key_output_send_shortcut(KeyOutputHandle& handle, KeyShortcut shortcut) {
  if (auto valid = validate_shortcut(shortcut); !valid) return valid;
  std::lock_guard lock(handle.mutex);
  return handle.backend->send_shortcut(shortcut);
}

Result<std::optional<std::string>, KeyOutputError> key_output_copy_selection(KeyOutputHandle& handle) {
  std::lock_guard lock(handle.mutex);
  return handle.backend->copy_selection();
}

// The answer can be out of date once the lock is released; key_output_insert_text therefore asks
// again under its own lock.
KeyOutputResult key_output_check_modifiers(KeyOutputHandle& handle, InsertionStrategy strategy) {
  std::lock_guard lock(handle.mutex);
  return handle.backend->check_modifiers(strategy);
}

namespace {

// What a closed handle holds: every operation fails.
class ClosedKeyOutput final : public KeyOutputBackend {
 public:
  KeyOutputResult check_modifiers(InsertionStrategy) override { return closed(); }
  KeyOutputResult send_shortcut(const KeyShortcut&) override { return closed(); }
  Result<std::optional<std::string>, KeyOutputError> copy_selection() override { return Err(closed_error()); }
  KeyOutputResult prepare_clipboard_text(std::string_view) override { return closed(); }
  KeyOutputResult paste_text(std::string_view, std::optional<std::chrono::nanoseconds>, const OutcomeReporter&,
                             TextTakenNotice) override {
    return closed();
  }
  KeyOutputResult type_text(std::string_view) override { return closed(); }

 private:
  // The kind is shared with other failures, so the message is what marks a closed handle.
  static KeyOutputError closed_error() {
    return KeyOutputError(KeyOutputErrorKind::unsupported_platform, "the key output was closed");
  }
  static KeyOutputResult closed() { return Err(closed_error()); }
};

}  // namespace

// Waits for a running operation, which holds the mutex. The hand-over comes after the mutex is
// released, so other callers get the closed error instead of waiting for it. A second close swaps
// in another closed backend and asks for the hand-over again.
platform::ClipboardHandOver key_output_close(KeyOutputHandle& handle, MonotonicTime deadline) {
  {
    std::lock_guard lock(handle.mutex);
    // Dropping the backend stops its clipboard worker, which carries out a
    // pending restore and leaves what it serves to the process's keeper.
    handle.backend = std::make_unique<ClosedKeyOutput>();
  }
  return platform::hand_clipboard_to_manager(deadline);
}

KeyOutputResult validate_shortcut(const KeyShortcut& shortcut) {
  if (!shortcut.key) return Err(KeyOutputError(KeyOutputErrorKind::empty_shortcut, "shortcut requires a target key"));
  // One flag per Modifier, whose values must lie in 0 to 3. For Ctrl, Shift, Ctrl the third entry
  // finds its flag set and the shortcut is refused.
  std::array<bool, 4> seen{};
  for (Modifier m : shortcut.modifiers) {
    auto index = static_cast<std::size_t>(m);
    if (seen[index]) {
      return Err(KeyOutputError(KeyOutputErrorKind::invalid_shortcut, "shortcut cannot contain duplicate modifiers"));
    }
    seen[index] = true;
  }
  return Ok{};
}

KeyShortcut ctrl_shortcut(ShortcutKey key) { return KeyShortcut{{Modifier::Ctrl}, key}; }

namespace {

// The key output on X11: keyboard operations through the injector, clipboard
// operations through the clipboard worker. Ready or failed from creation on.
class X11KeyOutput final : public KeyOutputBackend {
 public:
  // What clipboard operations need. If the worker did not start, state_ holds the error instead:
  // clipboard operations return a copy of it, while typing and shortcuts still work.
  struct Ready {
    std::unique_ptr<ClipboardWorker> worker;
    OutcomeReporter reporter;
  };

  X11KeyOutput(KeyboardOutput keyboard, std::variant<Ready, KeyOutputError> state)
      : keyboard_(std::move(keyboard)), state_(std::move(state)) {}

  KeyOutputResult check_modifiers(InsertionStrategy strategy) override { return keyboard_.check_modifiers(strategy); }
  KeyOutputResult send_shortcut(const KeyShortcut& shortcut) override { return keyboard_.send_shortcut(shortcut); }
  KeyOutputResult type_text(std::string_view text) override { return keyboard_.type_text(text); }

  KeyOutputResult paste_text(std::string_view text, std::optional<std::chrono::nanoseconds> restore_delay,
                             const OutcomeReporter& outcomes, TextTakenNotice taken) override {
    auto* ready = std::get_if<Ready>(&state_);
    if (!ready) return Err(std::get<KeyOutputError>(state_));
    // The call's own reporter wins; an empty one falls back to the reporter given at creation.
    const OutcomeReporter& reporter = outcomes ? outcomes : ready->reporter;
    auto prepared = ready->worker->request_prepare_text(text, restore_delay, reporter);
    VOXMERIN_TRY(prepared);
    // There is no early return from here on: after a failed key press the restore below must still
    // be scheduled, or the clipboard would keep the inserted text.
    KeyOutputResult pressed = keyboard_.send_ctrl_v();
    // Only keys that went out make an application take the text.
    if (!pressed) taken = TextTakenNotice();
    if (*prepared) {
      auto scheduled = ready->worker->request_schedule_restore(std::move(**prepared), reporter, std::move(taken));
      // The outcome of the keys is already settled, so a restore that cannot be scheduled goes to
      // the reporter and leaves the paste's result unchanged.
      if (!scheduled && reporter) reporter(std::move(scheduled).error());
    } else if (pressed && taken.awaited()) {
      (void)ready->worker->request_follow_paste_target(std::move(taken));
    }
    return pressed;
  }

  KeyOutputResult prepare_clipboard_text(std::string_view text) override {
    auto* ready = std::get_if<Ready>(&state_);
    if (!ready) return Err(std::get<KeyOutputError>(state_));
    // No restore delay is given and no restore is scheduled afterwards, unlike in paste_text.
    auto prepared = ready->worker->request_prepare_text(text, std::nullopt);
    VOXMERIN_TRY(prepared);
    return Ok{};
  }

  // Once the worker has prepared the clipboard, its state must be handed back on either path: to
  // the read after Ctrl+C went out, or to the restore after it failed.
  Result<std::optional<std::string>, KeyOutputError> copy_selection() override {
    auto* ready = std::get_if<Ready>(&state_);
    if (!ready) return Err(std::get<KeyOutputError>(state_));
    auto state = ready->worker->request_prepare_selection();
    VOXMERIN_TRY(state);
    auto pressed = keyboard_.send_shortcut(ctrl_shortcut(ShortcutKey::character(U'C')));
    if (pressed) return ready->worker->request_read_selection(std::move(state).value());
    KeyOutputError copy_error = std::move(pressed).error();
    auto restored = ready->worker->request_restore_after_copy_failure(std::move(state).value());
    if (restored) return Err(std::move(copy_error));
    KeyOutputError restore_error = std::move(restored).error();
    // Built while copy_error still has its message, since the next statement moves that error
    // away.
    KeyOutputError combined(
        KeyOutputErrorKind::clipboard_restore_failed,
        copy_error.message + "; clipboard restore after Ctrl+C failure also failed: " + restore_error.message);
    // The finished chain runs from the combined error to the copy error, then that error's own
    // causes, then the restore error.
    KeyOutputError chain = append_cause(std::move(copy_error), std::move(restore_error));
    return Err(append_cause(std::move(combined), std::move(chain)));
  }

 private:
  KeyboardOutput keyboard_;
  std::variant<Ready, KeyOutputError> state_;
};

}  // namespace

KeyOutputPlatform default_key_output_platform(std::shared_ptr<const platform::SessionLockState> session_lock) {
  KeyOutputPlatform platform;
  platform.injector = platform::make_x11_keyboard_injector();
  platform.clipboard = platform::x11_clipboard_factory();
  // A null lock state means a session that counts as unlocked throughout.
  platform.session_lock = session_lock ? std::move(session_lock) : platform::never_locked_session();
  return platform;
}

// A worker that fails to start does not fail the creation: the error is stored in the output and
// surfaces at the first clipboard operation.
std::unique_ptr<KeyOutputBackend> new_reporting_key_output(OutcomeReporter reporter, KeyOutputPlatform platform) {
  KeyboardOutput keyboard(platform.injector, platform.session_lock);
  auto worker = ClipboardWorker::start(reporter, platform.clipboard, platform.worker_reply_timeout);
  if (!worker) return std::make_unique<X11KeyOutput>(std::move(keyboard), std::move(worker).error());
  return std::make_unique<X11KeyOutput>(std::move(keyboard),
                                        X11KeyOutput::Ready{std::move(worker).value(), std::move(reporter)});
}

std::shared_ptr<KeyOutputHandle> new_x11_key_output(KeyOutputPlatform platform) {
  // Reports are discarded here, so a failed restore goes unnoticed unless the paste brings its own
  // reporter.
  return new_key_output_handle(new_reporting_key_output([](KeyOutputError) {}, std::move(platform)));
}

}  // namespace voxmerin
