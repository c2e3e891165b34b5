#pragma once

// The clipboard work of the key output, run on the clipboard worker's thread
// with its ClipboardSystem as the owner:
//  - paste preparation: save every format (a snapshot), write the text,
//    prove it by reading it back, undo on failure, restore later but only
//    while the clipboard still holds that text;
//  - selection copy: save, write a unique marker, and after Ctrl+C look
//    whether something else replaced it, then put the saved content back.
// Every routine that opens the clipboard closes it before it returns.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/key_output/key_output.hpp"
#include "voxmerin/platform/clipboard_system.hpp"

namespace voxmerin {

namespace clipboard_limits {
inline constexpr std::uint64_t kSnapshotBudget = 67'108'864;  // 64 MiB, all formats together
inline constexpr int kPrepareOpenTries = 10;
inline constexpr int kSelectionOpenTries = 50;
inline constexpr std::chrono::milliseconds kOpenRetryWait{20};
inline constexpr std::size_t kSnapshotAttempts = 4;
inline constexpr std::chrono::milliseconds kAttemptWaits[] = {
    std::chrono::milliseconds(20), std::chrono::milliseconds(60), std::chrono::milliseconds(120)};
inline constexpr std::chrono::milliseconds kSnapshotWindow{300};
// How much longer than its restore delay a paste waits for the application
// asked to paste to take the text (a busy or stalled one) before the
// clipboard is put back all the same.
inline constexpr std::chrono::milliseconds kPasteTargetWait{5000};
inline constexpr std::chrono::milliseconds kSelectionReadWait{90};
}  // namespace clipboard_limits

struct CapturedClipboardFormat {
  std::uint32_t format = 0;
  platform::ClipboardData data;
  bool operator==(const CapturedClipboardFormat&) const = default;
};

// The saved clipboard. A snapshot with a failure is incomplete and never restored.
struct ClipboardSnapshot {
  std::vector<CapturedClipboardFormat> formats;
  std::optional<KeyOutputError> failure;
  bool operator==(const ClipboardSnapshot&) const = default;
};

// What a paste preparation hands back when there is something to restore.
struct PreparedClipboardRestore {
  ClipboardSnapshot snapshot;  // always complete
  std::string text;            // exactly as written
  std::chrono::nanoseconds restore_delay{0};
};

struct ClipboardPreparationContext {
  OutcomeReporter reporter;
  platform::ClipboardSystem* owner = nullptr;
};

// The marker on the clipboard during a selection copy, and the saved content.
struct SelectionCopyState {
  std::string marker;
  std::optional<ClipboardSnapshot> snapshot;
};

// Closes the clipboard when the scope ends (a failing close is not reported).
class ClipboardOpenGuard {
 public:
  explicit ClipboardOpenGuard(platform::ClipboardSystem& system) : system_(&system) {}
  ~ClipboardOpenGuard() { close(); }
  ClipboardOpenGuard(const ClipboardOpenGuard&) = delete;
  ClipboardOpenGuard& operator=(const ClipboardOpenGuard&) = delete;
  void close() {
    if (system_) system_->close();
    system_ = nullptr;
  }

 private:
  platform::ClipboardSystem* system_;
};

// Paste side.
Result<std::optional<PreparedClipboardRestore>, KeyOutputError> prepare_paste_text(
    const ClipboardPreparationContext& context, std::string_view text,
    std::optional<std::chrono::nanoseconds> restore_delay, MonotonicTime deadline);
KeyOutputResult restore_prepared_clipboard(PreparedClipboardRestore prepared, platform::ClipboardSystem& owner);

// Building blocks (also used by the selection copy).
Result<std::optional<ClipboardSnapshot>, KeyOutputError> prepare_clipboard(
    const ClipboardPreparationContext& context, std::string_view text,
    std::optional<std::chrono::nanoseconds> restore_delay, MonotonicTime deadline, ClipboardOperation operation);
ClipboardSnapshot capture_clipboard_snapshot(platform::ClipboardSystem& system);
KeyOutputResult restore_clipboard_snapshot(platform::ClipboardSystem& system, const ClipboardSnapshot& snapshot);
KeyOutputResult write_temporary_clipboard_text(platform::ClipboardSystem& system, std::string_view text);
KeyOutputResult recover_after_temporary_write_failure(platform::ClipboardSystem& system,
                                                      const std::optional<ClipboardSnapshot>& snapshot,
                                                      std::string_view text);
KeyOutputResult remove_clipboard_marker(platform::ClipboardSystem& system, std::string_view marker);
Result<std::optional<std::string>, KeyOutputError> read_clipboard_unicode_text(platform::ClipboardSystem& system);
Result<std::pair<platform::ClipboardData, std::uint64_t>, KeyOutputError> read_clipboard_format(
    platform::ClipboardSystem& system, std::uint32_t format, std::uint64_t budget);
KeyOutputResult set_clipboard_format(platform::ClipboardSystem& system, std::uint32_t format,
                                     const platform::ClipboardData& data, KeyOutputErrorKind kind);
KeyOutputResult empty_clipboard(platform::ClipboardSystem& system);
KeyOutputResult open_clipboard_with_retries(platform::ClipboardSystem& system, int tries);
void wait_dispatching_sent_messages(platform::ClipboardSystem& system, std::chrono::nanoseconds duration);
// CR LF to LF: the line breaks X11 clients expect in clipboard text.
std::string normalize_line_breaks_to_lf(std::string_view text);
void report_clipboard_snapshot_issue(const ClipboardPreparationContext& context, KeyOutputError failure);

// Selection side.
// "__VOXMERIN_AI_SELECTION_COPY_<pid>_<n>__", n = 1, 2, ... for the process.
std::string next_selection_marker();
Result<SelectionCopyState, KeyOutputError> prepare_selection_copy(const ClipboardPreparationContext& context,
                                                                  MonotonicTime deadline);
Result<std::optional<std::string>, KeyOutputError> read_copied_selection(SelectionCopyState state,
                                                                         platform::ClipboardSystem& owner);
KeyOutputResult restore_after_copy_failure(SelectionCopyState state, platform::ClipboardSystem& owner);
KeyOutputResult restore_selection_state(SelectionCopyState state, platform::ClipboardSystem& owner);
KeyOutputResult restore_selection_clipboard(const SelectionCopyState& state, platform::ClipboardSystem& owner,
                                            std::string_view label);

}  // namespace voxmerin
