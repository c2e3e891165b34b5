#pragma once

// The clipboard worker: the one thread ("voxmerin-clipboard") of a key
// output that touches the clipboard. It owns the ClipboardSystem (on X11 its
// own connection and window, which serves other applications' requests while
// the thread waits), answers requests over one-shot reply channels, and puts
// the user's clipboard back after a paste: the restore delay after the
// application asked to paste has taken the text. It tells a paste's
// TextTakenNotice when that application has taken the text.
//
// A requester never waits longer than the reply time-out (5 s) for an answer.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "voxmerin/common/channel.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/key_output/clipboard_routines.hpp"

namespace voxmerin {

using PrepareTextReply = Result<std::optional<PreparedClipboardRestore>, KeyOutputError>;
using PrepareSelectionReply = Result<SelectionCopyState, KeyOutputError>;
using ReadSelectionReply = Result<std::optional<std::string>, KeyOutputError>;

struct ClipboardWorkerRequest {
  // `reporter` of a paste's two requests: hears what comes of that paste
  // (snapshot trouble, its restore) in place of the worker's; empty: the
  // worker's.
  struct PrepareText {
    std::string text;
    std::optional<std::chrono::nanoseconds> restore_delay;
    MonotonicTime deadline;
    Sender<PrepareTextReply> reply;
    OutcomeReporter reporter;
  };
  // Right after the paste keys went out: the restore armed, the paste's
  // target followed.
  struct ScheduleRestore {
    PreparedClipboardRestore prepared;
    Sender<KeyOutputResult> reply;
    OutcomeReporter reporter;
    TextTakenNotice taken;
  };
  // The same for a paste whose text stays on the clipboard: the target
  // followed only to tell `taken`. Not answered.
  struct FollowPasteTarget {
    TextTakenNotice taken;
  };
  struct PrepareSelection {
    MonotonicTime deadline;
    Sender<PrepareSelectionReply> reply;
  };
  struct ReadSelection {
    SelectionCopyState state;
    Sender<ReadSelectionReply> reply;
  };
  struct RestoreAfterCopyFailure {
    SelectionCopyState state;
    Sender<KeyOutputResult> reply;
  };
  struct Shutdown {};

  std::variant<PrepareText, ScheduleRestore, FollowPasteTarget, PrepareSelection, ReadSelection,
               RestoreAfterCopyFailure, Shutdown>
      value;
};

inline constexpr std::string_view kClipboardWorkerThreadName = "voxmerin-clipboard";

class ClipboardWorker {
 public:
  // Starts the thread, which creates its ClipboardSystem through `factory`;
  // waits at most `reply_timeout` for it to report ready.
  static Result<std::unique_ptr<ClipboardWorker>, KeyOutputError> start(
      OutcomeReporter reporter, platform::ClipboardSystemFactory factory,
      std::chrono::nanoseconds reply_timeout = std::chrono::seconds(5));

  // Stops the worker (see stop()).
  ~ClipboardWorker();
  ClipboardWorker(const ClipboardWorker&) = delete;
  ClipboardWorker& operator=(const ClipboardWorker&) = delete;

  // `reporter`: see ClipboardWorkerRequest.
  PrepareTextReply request_prepare_text(std::string_view text, std::optional<std::chrono::nanoseconds> restore_delay,
                                        OutcomeReporter reporter = {});
  KeyOutputResult request_schedule_restore(PreparedClipboardRestore prepared, OutcomeReporter reporter = {},
                                           TextTakenNotice taken = {});
  // Sent, not answered: a failure is that of the send.
  KeyOutputResult request_follow_paste_target(TextTakenNotice taken);
  PrepareSelectionReply request_prepare_selection();
  ReadSelectionReply request_read_selection(SelectionCopyState state);
  KeyOutputResult request_restore_after_copy_failure(SelectionCopyState state);

  // Asks the thread to end and waits for it. A pending restore runs first.
  void stop();

  // The send-and-wake step of the requests.
  KeyOutputResult submit_clipboard_request(ClipboardWorkerRequest request);

 private:
  struct StartInfo;
  ClipboardWorker() = default;
  template <class Reply, class Build>
  Reply exchange(Build build);

  Sender<ClipboardWorkerRequest> requests_{nullptr};
  OutcomeReporter reporter_;
  NamedThread thread_;
  std::shared_ptr<platform::ClipboardWaker> waker_;
  const Clock* clock_ = nullptr;
  std::chrono::nanoseconds reply_timeout_{std::chrono::seconds(5)};
};

// What a restore that the worker started by itself gives the reporter.
void report_delayed_restore_result(const OutcomeReporter& reporter, KeyOutputResult result);

}  // namespace voxmerin
