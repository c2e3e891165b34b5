/*
 * Swaps a temporary text into the clipboard and later puts the saved content back, for pasting and
 * for reading the selection. A paste runs through prepare_paste_text and later
 * restore_prepared_clipboard; a selection copy plants a unique marker, and read_copied_selection
 * compares it with what the clipboard holds afterwards. Both share prepare_clipboard, which opens
 * the clipboard, snapshots it within a deadline and writes the text. The capture, read, empty and
 * write helpers are called here with the clipboard already open, while the restore entry points
 * open it themselves, so those must not be called with an open guard still held.
 */
#include "voxmerin/key_output/clipboard_routines.hpp"
#include "voxmerin/common/result.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "voxmerin/common/utf.hpp"

namespace voxmerin {
namespace {

using namespace clipboard_limits;
using platform::ClipboardReadStatus;
using platform::ClipboardSystem;
using platform::ClipboardSystemError;

// Every deadline check comes before the first change to the clipboard, so this error means that
// the user's content was not touched.
constexpr std::string_view kDeadlineMessage = "clipboard preparation deadline expired before mutation";

KeyOutputError error_of(KeyOutputErrorKind kind, std::string message) {
  return KeyOutputError(kind, std::move(message));
}

// "<text> (0xXXXXXXXX)" when the system gave a code, the text alone otherwise.
std::string system_error_text(const ClipboardSystemError& error) {
  // Trailing white space goes first, so that the code follows the text after exactly one space.
  // The code is printed as unsigned 32-bit hex: "denied\n" with code 5 gives "denied
  // (0x00000005)", and a code of -1 shows as 0xFFFFFFFF.
  std::string text = error.text;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
    text.pop_back();
  }
  if (!error.code) return text;
  std::string code = fmt::format("(0x{:08X})", static_cast<std::uint32_t>(*error.code));
  return text.empty() ? code : text + " " + code;
}

// A combined failure: `first`'s message, the infix, `second`'s message; both as causes.
KeyOutputError joined_restore_failure(KeyOutputError first, std::string_view infix, KeyOutputError second) {
  // The combined message must be built before either failure is moved into the chain. append_cause
  // adds at the end, so the chain runs: this error, first with its own causes, then second.
  KeyOutputError error(KeyOutputErrorKind::clipboard_restore_failed,
                       first.message + std::string(infix) + second.message);
  error = append_cause(std::move(error), std::move(first));
  return append_cause(std::move(error), std::move(second));
}

// Puts a restore failure under a message that says when it happened, and marks it with the restore
// stage. The original stays complete as the cause.
KeyOutputError wrapped_restore_failure(std::string prefix, KeyOutputError failure) {
  KeyOutputError error(KeyOutputErrorKind::clipboard_restore_failed, std::move(prefix) + failure.message);
  error.clipboard_stage = ClipboardStage::restore;
  return append_cause(std::move(error), std::move(failure));
}

// Sets the stage on the outermost error only, replacing one already there; success passes through
// unchanged.
KeyOutputResult with_stage(KeyOutputResult result, ClipboardStage stage) {
  if (result) return result;
  KeyOutputError error = std::move(result).error();
  error.clipboard_stage = stage;
  return Err(std::move(error));
}

// The kind is the general restore failure, so worker_failure is the field that tells an expired
// deadline from a restore that went wrong.
KeyOutputError deadline_error() {
  KeyOutputError error(KeyOutputErrorKind::clipboard_restore_failed, std::string(kDeadlineMessage));
  error.worker_failure = ClipboardWorkerFailure::deadline_expired;
  return error;
}

}  // namespace

// Takes the place of a plain sleep: the clipboard system goes on answering other applications'
// requests meanwhile, which a blocked thread would leave hanging.
void wait_dispatching_sent_messages(ClipboardSystem& system, std::chrono::nanoseconds duration) {
  system.serve_for(duration);
}

// On success the clipboard is left open, and the caller takes it over with a ClipboardOpenGuard at
// once. The wait comes only between tries, so 3 tries wait at most twice. With tries at 0 or below
// nothing is attempted and the result is a failure with HRESULT 0.
KeyOutputResult open_clipboard_with_retries(ClipboardSystem& system, int tries) {
  std::int32_t last = 0;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    auto opened = system.open();
    if (opened) return Ok{};
    // Only the last try's code is reported; a failure without a code counts as 0.
    last = opened.error().code.value_or(0);
    if (attempt < tries) wait_dispatching_sent_messages(system, kOpenRetryWait);
  }
  KeyOutputError error(KeyOutputErrorKind::clipboard_open_failed,
                       fmt::format("failed to open clipboard (HRESULT {})", last));
  error.hresult = last;
  return Err(std::move(error));
}

// Needs the clipboard open. Restores call this before they write the saved formats, as
// restore_clipboard_snapshot itself does not clear anything.
KeyOutputResult empty_clipboard(ClipboardSystem& system) {
  auto emptied = system.empty();
  if (emptied) return Ok{};
  KeyOutputError error(KeyOutputErrorKind::clipboard_empty_failed,
                       "failed to empty clipboard: " + system_error_text(emptied.error()));
  error.hresult = emptied.error().code;
  return Err(std::move(error));
}

// The caller picks the error kind, so that a failed write during a restore is reported as a
// restore failure.
KeyOutputResult set_clipboard_format(ClipboardSystem& system, std::uint32_t format, const platform::ClipboardData& data,
                                     KeyOutputErrorKind kind) {
  auto written = system.write(format, data);
  if (written) return Ok{};
  KeyOutputError error(
      kind, fmt::format("failed to set clipboard data for format {}: {}", format, system_error_text(written.error())));
  error.hresult = written.error().code;
  return Err(std::move(error));
}

namespace {

// Describes one unreadable format twice: as an error for people, and as a snapshot attempt for the
// diagnostics. The attempt's failure value also steers prepare_clipboard, which retries after
// read_unavailable and after no other value.
KeyOutputError read_failure_error(std::uint32_t format, const platform::ClipboardReadError& failure) {
  KeyOutputError error;
  error.kind = KeyOutputErrorKind::clipboard_snapshot_failed;
  ClipboardSnapshotAttempt attempt;
  attempt.format = format;
  const auto& code = failure.error.code;
  switch (failure.status) {
    case ClipboardReadStatus::unavailable:
      error.message = fmt::format("failed to read clipboard format {}: {}", format, system_error_text(failure.error));
      error.hresult = code;
      attempt.hresult = code;
      attempt.failure = ClipboardSnapshotFailure::read_unavailable;
      break;
    case ClipboardReadStatus::empty:
      error.message = fmt::format("clipboard format {} has no readable bytes", format);
      // A code of 0 says nothing about the cause, so it is left out instead of being shown as an
      // OS error.
      if (code && *code != 0) error.os_code = code;
      attempt.os_code = error.os_code;
      attempt.failure = ClipboardSnapshotFailure::empty_data;
      break;
    case ClipboardReadStatus::too_large:
      error.message = fmt::format("clipboard format {} exceeds the safe snapshot size", format);
      attempt.failure = ClipboardSnapshotFailure::size_limit;
      break;
    case ClipboardReadStatus::allocation:
      error.message = fmt::format("not enough memory to preserve clipboard format {}", format);
      attempt.failure = ClipboardSnapshotFailure::allocation;
      break;
    case ClipboardReadStatus::lock:
      error.message = fmt::format("failed to lock clipboard format {} ({})", format, code.value_or(0));
      error.os_code = code.value_or(0);
      attempt.os_code = error.os_code;
      attempt.failure = ClipboardSnapshotFailure::lock;
      break;
    case ClipboardReadStatus::unsupported_storage:
      error.message = fmt::format("clipboard format {} uses an unsupported handle-backed storage policy", format);
      attempt.failure = ClipboardSnapshotFailure::unsupported_storage;
      break;
  }
  error.snapshot_attempt = attempt;
  return error;
}

}  // namespace

// Returns the data together with the budget left for the formats after it: 1000 bytes of budget
// and a format of 300 bytes leave 700.
Result<std::pair<platform::ClipboardData, std::uint64_t>, KeyOutputError> read_clipboard_format(ClipboardSystem& system,
                                                                                                std::uint32_t format,
                                                                                                std::uint64_t budget) {
  auto data = system.read(format, budget);
  // Whether a format without bytes is unreadable is the system's to say (an
  // empty X11 conversion is a valid answer, kept as an empty format).
  if (!data) return Err(read_failure_error(format, data.error()));
  // The size is checked again here although the system was given the budget, because the unsigned
  // subtraction below would otherwise wrap to a huge remainder.
  if (data->bytes.size() > budget) {
    return Err(read_failure_error(format, {ClipboardReadStatus::too_large, {}}));
  }
  std::uint64_t left = budget - data->bytes.size();
  return std::make_pair(std::move(data).value(), left);
}

// Has three outcomes that callers must keep apart: an error when reading fails or the text is
// malformed, an empty optional when the clipboard offers no text, and otherwise the text, which
// may be an empty string.
Result<std::optional<std::string>, KeyOutputError> read_clipboard_unicode_text(ClipboardSystem& system) {
  auto data = system.read_text(kSnapshotBudget);
  if (!data) return Err(read_failure_error(system.text_format(), data.error()));
  if (!*data) return std::optional<std::string>();
  const auto& bytes = (*data)->bytes;
  // The text ends at the first NUL, so the bytes "ab", NUL, "cd" read as "ab".
  auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  std::string text(bytes.begin(), end);
  if (!is_valid_utf8(text)) {
    KeyOutputError error(KeyOutputErrorKind::clipboard_snapshot_failed,
                         "clipboard Unicode text is invalid UTF-16: invalid utf-16: lone surrogate found");
    error.read_failure = ClipboardReadFailure::invalid_unicode;
    return Err(std::move(error));
  }
  return std::optional<std::string>(std::move(text));
}

// Never fails by return value: trouble is stored in snapshot.failure, and callers must look there
// first. Formats read before the trouble stay in the list, but the snapshot then counts as
// incomplete and cannot be restored. A clipboard without formats gives a complete, empty snapshot.
ClipboardSnapshot capture_clipboard_snapshot(ClipboardSystem& system) {
  ClipboardSnapshot snapshot;
  auto formats = system.formats();
  if (!formats) {
    const auto& failure = formats.error();
    KeyOutputError error(KeyOutputErrorKind::clipboard_snapshot_failed,
                         failure.code ? fmt::format("clipboard format enumeration failed ({})", *failure.code)
                                      : fmt::format("clipboard format enumeration failed ({})", failure.text));
    error.os_code = failure.code;
    ClipboardSnapshotAttempt attempt;
    attempt.os_code = failure.code;
    attempt.failure = ClipboardSnapshotFailure::enumeration;
    error.snapshot_attempt = attempt;
    snapshot.failure = std::move(error);
    return snapshot;
  }
  // One budget covers all formats together, so a large early format leaves less room for the later
  // ones.
  std::uint64_t budget = kSnapshotBudget;
  for (std::uint32_t format : *formats) {
    auto storage = system.storage(format, *formats);
    // A skipped format is simply left out of the snapshot, whereas one of handle storage makes the
    // whole snapshot incomplete.
    if (storage == platform::ClipboardFormatStorage::skip) continue;
    if (storage == platform::ClipboardFormatStorage::handle) {
      snapshot.failure = read_failure_error(format, {ClipboardReadStatus::unsupported_storage, {}});
      return snapshot;
    }
    auto read = read_clipboard_format(system, format, budget);
    if (!read) {
      snapshot.failure = std::move(read).error();
      return snapshot;
    }
    budget = read->second;
    snapshot.formats.push_back({format, std::move(read->first)});
  }
  return snapshot;
}

// Writes the saved formats in the order they were captured. The caller has opened and emptied the
// clipboard; an empty snapshot therefore leaves it empty, as it was found.
KeyOutputResult restore_clipboard_snapshot(ClipboardSystem& system, const ClipboardSnapshot& snapshot) {
  if (snapshot.failure) {
    KeyOutputError error(KeyOutputErrorKind::clipboard_restore_failed,
                         "clipboard snapshot was incomplete: " + key_output_error_display(*snapshot.failure));
    return Err(append_cause(std::move(error), *snapshot.failure));
  }
  std::vector<KeyOutputError> failures;
  // A failed format does not stop the loop, so the user gets back as much as possible; the
  // failures are then reported as one error with each of them in its cause chain.
  for (const auto& captured : snapshot.formats) {
    auto written =
        set_clipboard_format(system, captured.format, captured.data, KeyOutputErrorKind::clipboard_restore_failed);
    if (!written) failures.push_back(std::move(written).error());
  }
  if (failures.empty()) return Ok{};
  std::string message;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) message += "; ";
    message += failures[i].message;
  }
  KeyOutputError error(KeyOutputErrorKind::clipboard_restore_failed, std::move(message));
  for (auto& failure : failures) error = append_cause(std::move(error), std::move(failure));
  return Err(std::move(error));
}

// X11 clients take text with LF line breaks (a CR LF pasted into a GTK or
// Qt field stays a visible CR there), so a CR LF becomes one LF; a lone CR
// is left as it is.
std::string normalize_line_breaks_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the CR is dropped here; the next round copies the LF, so "a\r\nb" becomes "a\nb".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Empties, writes and reads back, so that success means the text can really be fetched. After a
// failure the old content may already be gone, and the caller must run
// recover_after_temporary_write_failure.
KeyOutputResult write_temporary_clipboard_text(ClipboardSystem& system, std::string_view text) {
  if (auto emptied = empty_clipboard(system); !emptied) return emptied;
  std::string normalized = normalize_line_breaks_to_lf(text);
  if (auto written = system.write_text(normalized); !written) {
    KeyOutputError error(KeyOutputErrorKind::clipboard_set_failed,
                         fmt::format("failed to set clipboard data for format {}: {}", system.text_format(),
                                     system_error_text(written.error())));
    error.hresult = written.error().code;
    return Err(std::move(error));
  }
  auto read = read_clipboard_unicode_text(system);
  VOXMERIN_TRY(read);
  if (!*read) {
    return Err(
        error_of(KeyOutputErrorKind::clipboard_verify_failed, "temporary clipboard text is unavailable after write"));
  }
  // The read-back stops at the first NUL, so a text that contains one does not pass this check.
  // The message gives lengths in bytes and keeps the text itself out of the error.
  if (**read != text) {
    return Err(error_of(KeyOutputErrorKind::clipboard_verify_failed,
                        fmt::format("temporary clipboard verification failed: expectedLength={}, actualLength={}",
                                    text.size(), (*read)->size())));
  }
  return Ok{};
}

// Empties the clipboard only while it still holds exactly our text. Anything else was put there by
// someone after us and stays.
KeyOutputResult remove_clipboard_marker(ClipboardSystem& system, std::string_view marker) {
  auto read = read_clipboard_unicode_text(system);
  if (!read) return with_stage(Err(std::move(read).error()), ClipboardStage::cleanup_marker);
  if (!*read || **read != marker) return Ok{};
  return with_stage(empty_clipboard(system), ClipboardStage::cleanup_marker);
}

KeyOutputResult recover_after_temporary_write_failure(ClipboardSystem& system,
                                                      const std::optional<ClipboardSnapshot>& snapshot,
                                                      std::string_view text) {
  // Without a snapshot there is nothing to put back, so only our own text is removed, and only if
  // it did arrive.
  if (!snapshot) return remove_clipboard_marker(system, text);
  auto restored = empty_clipboard(system);
  if (restored) restored = restore_clipboard_snapshot(system, *snapshot);
  if (restored) return Ok{};
  KeyOutputError failure = std::move(restored).error();
  KeyOutputError error(KeyOutputErrorKind::clipboard_restore_failed,
                       "failed to restore clipboard after temporary write failure: " + failure.message);
  return Err(append_cause(std::move(error), std::move(failure)));
}

// The format name is looked up only when the snapshot was given up, where it shows which format
// prevented the restore. An empty reporter drops the report.
void report_clipboard_snapshot_issue(const ClipboardPreparationContext& context, KeyOutputError failure) {
  if (failure.clipboard && failure.clipboard->outcome == ClipboardOutcome::fallback_without_restore &&
      failure.snapshot_attempt && failure.snapshot_attempt->format) {
    if (auto name = context.owner->format_name(*failure.snapshot_attempt->format); name && !name->empty()) {
      failure.message += "; local format name: " + *name;
    }
  }
  if (context.reporter) context.reporter(std::move(failure));
}

// An empty optional on success means that the text is on the clipboard but no restore will follow,
// either because none was wanted or because the old content could not be saved. Of restore_delay
// only its presence matters here; the duration is not used.
Result<std::optional<ClipboardSnapshot>, KeyOutputError> prepare_clipboard(
    const ClipboardPreparationContext& context, std::string_view text,
    std::optional<std::chrono::nanoseconds> restore_delay, MonotonicTime deadline, ClipboardOperation operation) {
  ClipboardSystem& system = *context.owner;
  const Clock& clock = system.clock();
  const bool want_snapshot = restore_delay.has_value();
  const MonotonicTime start = clock.now_monotonic();
  std::vector<ClipboardSnapshotAttempt> attempts;
  std::optional<KeyOutputError> earlier;
  std::optional<ClipboardSnapshot> snapshot;

  // Every failure leaves through here, so it carries the stage of its operation and, once a
  // snapshot was tried, the list of attempts.
  auto failed = [&](KeyOutputError error) -> Result<std::optional<ClipboardSnapshot>, KeyOutputError> {
    error.clipboard_stage =
        operation == ClipboardOperation::text_paste ? ClipboardStage::prepare_text : ClipboardStage::prepare_selection;
    if (!attempts.empty()) set_clipboard_diagnostic(error, {operation, ClipboardOutcome::preparation_failed, attempts});
    return Err(std::move(error));
  };
  auto now = [&] { return clock.now_monotonic(); };

  std::optional<ClipboardOpenGuard> guard;
  for (;;) {
    // The deadline is checked again after each step that can take long: the waits, the opening and
    // the capture. After the last check before the write there is none, so a write that has begun
    // is always finished or undone.
    if (now() >= deadline) return failed(deadline_error());
    if (auto opened = open_clipboard_with_retries(system, kPrepareOpenTries); !opened) {
      return failed(std::move(opened).error());
    }
    guard.emplace(system);
    if (now() >= deadline) return failed(deadline_error());
    snapshot.reset();
    if (want_snapshot) {
      // A retry that gets the clipboard open only after the snapshot window has passed does not
      // read again: the earlier failure stands as the result, and no attempt is added to the list.
      if (!attempts.empty() && now() >= start + kSnapshotWindow) {
        snapshot = ClipboardSnapshot{{}, std::move(earlier)};
        earlier.reset();
      } else {
        MonotonicTime t0 = now();
        snapshot = capture_clipboard_snapshot(system);
        ClipboardSnapshotAttempt attempt;
        if (snapshot->failure && snapshot->failure->snapshot_attempt) {
          const auto& failure = *snapshot->failure->snapshot_attempt;
          attempt.failure = failure.failure;
          attempt.format = failure.format;
          attempt.os_code = failure.os_code;
          attempt.hresult = failure.hresult;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - t0).count();
        // Clamped before the cast, so that an out-of-range duration cannot wrap in the 32-bit
        // field.
        attempt.duration_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, 4'294'967'295));
        attempts.push_back(attempt);
      }
    }
    if (now() >= deadline) return failed(deadline_error());
    // Only read_unavailable is worth another try, since the clipboard's owner may answer later; a
    // size limit or unsupported storage would just repeat. The number of attempts picks the wait,
    // so the first failure uses kAttemptWaits[0] and the second kAttemptWaits[1]. A wait that
    // would reach the end of the window or the deadline is not begun.
    if (!attempts.empty() && attempts.size() < kSnapshotAttempts &&
        attempts.back().failure == ClipboardSnapshotFailure::read_unavailable) {
      auto wait = kAttemptWaits[attempts.size() - 1];
      if (now() + wait < start + kSnapshotWindow && now() + wait < deadline) {
        earlier = snapshot->failure;
        snapshot.reset();
        // The guard is given up before the wait, so that the clipboard is not held meanwhile and
        // the next round can open it afresh.
        guard.reset();
        wait_dispatching_sent_messages(system, wait);
        continue;
      }
    }
    break;
  }

  std::optional<KeyOutputError> report;
  // An unsaved clipboard does not stop the operation: the failure is reported and the snapshot
  // dropped, so nothing is restored later. If a retry succeeded instead, the snapshot is kept and
  // the earlier failure reported as recovered, for example with two attempts of which only the
  // first has a failure.
  if (snapshot && snapshot->failure) {
    KeyOutputError failure = std::move(*snapshot->failure);
    set_clipboard_diagnostic(failure, {operation, ClipboardOutcome::fallback_without_restore, attempts});
    report = std::move(failure);
    snapshot.reset();
  } else if (snapshot && earlier) {
    KeyOutputError failure = std::move(*earlier);
    set_clipboard_diagnostic(failure, {operation, ClipboardOutcome::snapshot_recovered, attempts});
    report = std::move(failure);
  }
  if (now() >= deadline) return failed(deadline_error());

  std::optional<KeyOutputError> write_failure;
  if (auto written = write_temporary_clipboard_text(system, text); !written) {
    KeyOutputError failure = std::move(written).error();
    // The undo runs under the same guard as the write. Its own failure is joined to the write's,
    // so neither is lost.
    auto undone = recover_after_temporary_write_failure(system, snapshot, text);
    if (undone) {
      write_failure = std::move(failure);
    } else {
      write_failure =
          joined_restore_failure(std::move(failure), "; clipboard restore also failed: ", std::move(undone).error());
    }
    snapshot.reset();
  }
  // The clipboard is released before the reporter runs, since that is a caller's function of
  // unknown duration. The snapshot report goes out even when the write failed.
  guard.reset();
  if (report) report_clipboard_snapshot_issue(context, std::move(*report));
  if (write_failure) return failed(std::move(*write_failure));
  return snapshot;
}

Result<std::optional<PreparedClipboardRestore>, KeyOutputError> prepare_paste_text(
    const ClipboardPreparationContext& context, std::string_view text,
    std::optional<std::chrono::nanoseconds> restore_delay, MonotonicTime deadline) {
  // Normalized before the write, because the text kept for the restore is later compared with the
  // clipboard byte for byte; with CR LF left in, it would not be recognised as ours.
  std::string normalized = normalize_line_breaks_to_lf(text);
  auto prepared = prepare_clipboard(context, normalized, restore_delay, deadline, ClipboardOperation::text_paste);
  VOXMERIN_TRY(prepared);
  if (!*prepared) return std::optional<PreparedClipboardRestore>();
  // The text is moved only now, after prepare_clipboard has finished with its view of it. A
  // snapshot exists only if a delay was given, so the 0 is never the delay of a real restore.
  return std::optional<PreparedClipboardRestore>(PreparedClipboardRestore{
      std::move(**prepared), std::move(normalized), restore_delay.value_or(std::chrono::nanoseconds(0))});
}

// Does not wait for the delay itself; the caller runs it when the restore is due.
KeyOutputResult restore_prepared_clipboard(PreparedClipboardRestore prepared, ClipboardSystem& owner) {
  if (auto opened = open_clipboard_with_retries(owner, kPrepareOpenTries); !opened) return opened;
  ClipboardOpenGuard guard(owner);
  auto current = read_clipboard_unicode_text(owner);
  if (!current) return with_stage(Err(std::move(current).error()), ClipboardStage::restore);
  // If the user or another application has copied something since the paste, that newer content
  // wins: the snapshot is dropped and this counts as success.
  if (!*current || **current != prepared.text) return Ok{};
  auto restored = empty_clipboard(owner);
  if (restored) restored = restore_clipboard_snapshot(owner, prepared.snapshot);
  return with_stage(std::move(restored), ClipboardStage::restore);
}

// ---- selection copy ----

std::string next_selection_marker() {
  // The process id separates running processes and the atomic counter separates calls, also from
  // several threads. Process 4242 ends its first marker with "_4242_1__", so a leftover of an
  // earlier copy is not taken for the current one.
  static std::atomic<std::uint64_t> counter{1};
  std::uint64_t n = counter.fetch_add(1);
  return fmt::format("__VOXMERIN_AI_SELECTION_COPY_{}_{}__", static_cast<long>(getpid()), n);
}

// Puts the marker on the clipboard before Ctrl+C goes out; if it is still there afterwards, the
// application copied nothing. The delay of 0 serves only to request a snapshot.
Result<SelectionCopyState, KeyOutputError> prepare_selection_copy(const ClipboardPreparationContext& context,
                                                                  MonotonicTime deadline) {
  std::string marker = next_selection_marker();
  auto prepared =
      prepare_clipboard(context, marker, std::chrono::nanoseconds(0), deadline, ClipboardOperation::selection_copy);
  VOXMERIN_TRY(prepared);
  return SelectionCopyState{std::move(marker), std::move(*prepared)};
}

namespace {

// Puts the saved content back (or takes the marker away) with the clipboard open.
KeyOutputResult put_selection_clipboard_back(const SelectionCopyState& state, ClipboardSystem& owner) {
  // With a snapshot the content is replaced whatever it is now, marker or copied text. Without one
  // only the marker is removed.
  if (!state.snapshot) return remove_clipboard_marker(owner, state.marker);
  auto restored = empty_clipboard(owner);
  if (restored) restored = restore_clipboard_snapshot(owner, *state.snapshot);
  return restored;
}

}  // namespace

// Opens the clipboard itself and does not check for the marker first, unlike
// restore_selection_state. The label becomes part of the message, as in "failed to restore
// clipboard after Ctrl+C failure: ...".
KeyOutputResult restore_selection_clipboard(const SelectionCopyState& state, ClipboardSystem& owner,
                                            std::string_view label) {
  if (auto opened = open_clipboard_with_retries(owner, kSelectionOpenTries); !opened) return opened;
  ClipboardOpenGuard guard(owner);
  auto restored = put_selection_clipboard_back(state, owner);
  if (restored) return Ok{};
  return Err(
      wrapped_restore_failure(fmt::format("failed to restore clipboard {}: ", label), std::move(restored).error()));
}

// Collects the text and puts the user's clipboard back in the same open session. The restore is
// tried on every path, also when reading failed, and its failure fails the call even if the text
// was read.
Result<std::optional<std::string>, KeyOutputError> read_copied_selection(SelectionCopyState state,
                                                                         ClipboardSystem& owner) {
  // Gives the application time to handle Ctrl+C and take over the clipboard; reading at once could
  // still find the marker.
  wait_dispatching_sent_messages(owner, kSelectionReadWait);
  if (auto opened = open_clipboard_with_retries(owner, kSelectionOpenTries); !opened) {
    KeyOutputError open_error = std::move(opened).error();
    open_error.clipboard_stage = ClipboardStage::read_selection;
    auto restored = restore_selection_clipboard(state, owner, "after selection read-open failure");
    if (restored) return Err(std::move(open_error));
    return Err(joined_restore_failure(
        std::move(open_error),
        "; clipboard restore after selection read-open failure also failed: ", std::move(restored).error()));
  }
  std::optional<ClipboardOpenGuard> guard(std::in_place, owner);
  auto read = read_clipboard_unicode_text(owner);
  std::optional<KeyOutputError> read_error;
  std::optional<std::string> text;
  if (!read) {
    read_error = std::move(read).error();
    read_error->clipboard_stage = ClipboardStage::read_selection;
  } else {
    text = std::move(*read);
  }

  KeyOutputResult put_back = Ok{};
  // Without a snapshot, a text that was really copied stays on the clipboard, because clearing it
  // would leave the user with nothing. Only a remaining marker is taken away.
  if (state.snapshot) {
    put_back = empty_clipboard(owner);
    if (put_back) put_back = restore_clipboard_snapshot(owner, *state.snapshot);
  } else if (!(text && *text != state.marker)) {
    put_back = remove_clipboard_marker(owner, state.marker);
  }
  // Must come before the retry below, which opens the clipboard anew.
  guard.reset();

  std::optional<KeyOutputError> restore_failure;
  if (!put_back) {
    KeyOutputError first = std::move(put_back).error();
    // If this second try succeeds, the first failure is forgotten and the copied text is returned
    // as usual.
    auto retried = restore_selection_clipboard(state, owner, "after selection copy retry");
    if (!retried) {
      restore_failure = joined_restore_failure(
          std::move(first), "; clipboard restore retry after selection copy also failed: ", std::move(retried).error());
    }
  }

  if (read_error && restore_failure) {
    return Err(joined_restore_failure(
        std::move(*read_error), "; clipboard restore after selection copy also failed: ", std::move(*restore_failure)));
  }
  if (read_error) return Err(std::move(*read_error));
  if (restore_failure) {
    return Err(
        wrapped_restore_failure("failed to restore clipboard after selection copy: ", std::move(*restore_failure)));
  }
  // The marker is gone but no text took its place, as when the application copied only an image.
  // This is an error, while an untouched marker below means that nothing was selected.
  if (!text) {
    KeyOutputError error(KeyOutputErrorKind::clipboard_snapshot_failed,
                         "clipboard marker was replaced without readable Unicode text");
    error.read_failure = ClipboardReadFailure::unavailable_unicode;
    error.clipboard_stage = ClipboardStage::read_selection;
    return Err(std::move(error));
  }
  if (*text == state.marker) return std::optional<std::string>();
  // White space at the ends is cut: "  word \n" gives "word". A selection of white space alone
  // gives an empty string, not an empty optional.
  return std::optional<std::string>(std::string(trim_unicode_white_space(*text)));
}

// For a Ctrl+C that could not be sent. Each of the two rounds has its own open retries, and
// success in either is enough; only two failures are reported, joined.
KeyOutputResult restore_after_copy_failure(SelectionCopyState state, ClipboardSystem& owner) {
  auto first = restore_selection_clipboard(state, owner, "after Ctrl+C failure");
  if (first) return Ok{};
  auto second = restore_selection_clipboard(state, owner, "after Ctrl+C failure");
  if (second) return Ok{};
  return Err(joined_restore_failure(
      std::move(first).error(),
      "; clipboard restore retry after selection copy also failed: ", std::move(second).error()));
}

// The cautious variant: it acts only while the marker is still on the clipboard, so newer content
// stays. A failed read also leaves everything as it is. Without a snapshot the clipboard ends up
// empty.
KeyOutputResult restore_selection_state(SelectionCopyState state, ClipboardSystem& owner) {
  if (auto opened = open_clipboard_with_retries(owner, kSelectionOpenTries); !opened) return opened;
  ClipboardOpenGuard guard(owner);
  auto read = read_clipboard_unicode_text(owner);
  VOXMERIN_TRY(read);
  if (!*read || **read != state.marker) return Ok{};
  if (auto emptied = empty_clipboard(owner); !emptied) return emptied;
  if (state.snapshot) return restore_clipboard_snapshot(owner, *state.snapshot);
  return Ok{};
}

}  // namespace voxmerin
