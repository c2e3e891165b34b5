#include "voxmerin/key_output/clipboard_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace voxmerin {
namespace {

constexpr std::string_view kTimedOut = "timed out waiting on channel";
constexpr std::string_view kDisconnected = "channel is empty and sending half is closed";
constexpr std::uint64_t kMaxRestoreDelayMs = 4'294'967'295ULL;
constexpr std::chrono::milliseconds kNoWait{0};
using clipboard_limits::kPasteTargetWait;

KeyOutputError worker_failure_error(std::string message, ClipboardWorkerFailure failure) {
  KeyOutputError error(KeyOutputErrorKind::clipboard_restore_failed, std::move(message));
  error.worker_failure = failure;
  return error;
}

KeyOutputError no_response(ClipboardWorkerFailure failure) {
  return worker_failure_error(
      fmt::format("clipboard worker did not respond: {}",
                  failure == ClipboardWorkerFailure::response_timeout ? kTimedOut : kDisconnected),
      failure);
}

std::string with_code(const platform::ClipboardSystemError& error) {
  return error.code ? fmt::format("{} (0x{:08X})", error.text, static_cast<std::uint32_t>(*error.code)) : error.text;
}

// A restore armed after a paste: due the restore delay after the
// application asked to paste has taken the text (see restore_due()).
struct PendingClipboardRestore {
  PreparedClipboardRestore prepared;
  OutcomeReporter reporter;  // hears how the restore went
  MonotonicTime armed;
  std::chrono::milliseconds delay{1};
};

// A paste whose notice waits for its target to take the text; given up at
// `until` at the latest.
struct FollowedPaste {
  TextTakenNotice taken;
  MonotonicTime until;
};

// The worker thread's state; confined to that thread.
class WorkerLoop {
 public:
  WorkerLoop(std::unique_ptr<platform::ClipboardSystem> system, Receiver<ClipboardWorkerRequest> requests,
             OutcomeReporter reporter)
      : system_(std::move(system)), requests_(std::move(requests)), reporter_(std::move(reporter)) {}

  void run() {
    for (;;) {
      if (stop_requested_ && !pending_) break;
      std::optional<MonotonicTime> until;
      if (pending_) until = restore_due(*pending_);
      if (followed_) until = until ? std::min(*until, followed_->until) : followed_->until;
      auto woke = system_->wait(until);
      if (woke == platform::ClipboardWait::closed) {
        // The connection is gone: a pending restore is dropped unrestored.
        pending_.reset();
        break;
      }
      tell_text_taken();
      fire_due_restore();
      if (woke == platform::ClipboardWait::woken) drain();
    }
  }

 private:
  // The requester's reporter, or the worker's.
  const OutcomeReporter& reporter_for(const OutcomeReporter& requester) const {
    return requester ? requester : reporter_;
  }
  ClipboardPreparationContext context(const OutcomeReporter& requester = {}) {
    return {reporter_for(requester), system_.get()};
  }

  // The restore delay counts from the moment the application asked to paste
  // has taken the text (it asked for it, and a round trip to it came back
  // after our answer; again after each further request that came before
  // that, such as the text after TARGETS). A target that takes its time is waited for, at most
  // kPasteTargetWait beyond the delay; one that never asks (a window that
  // ignores Ctrl+V) has its clipboard back the delay after the paste. A stop
  // waits for no target.
  MonotonicTime restore_due(const PendingClipboardRestore& p) {
    const MonotonicTime latest = p.armed + p.delay + (stop_requested_ ? kNoWait : kPasteTargetWait);
    const std::optional<MonotonicTime> taken = system_->paste_target_settled();
    return taken ? std::min(std::max(*taken, p.armed) + p.delay, latest) : latest;
  }

  // Tells the followed paste's notice once its target has taken the text;
  // gives it up at its limit.
  void tell_text_taken() {
    if (!followed_) return;
    const MonotonicTime now = system_->clock().now_monotonic();
    if (system_->paste_target_took_text()) {
      followed_->taken.tell(now);
    } else if (now < followed_->until) {
      return;
    }
    followed_.reset();
  }

  // From now on the followed paste's target can take our text no more.
  void give_up_followed_paste() { followed_.reset(); }

  void follow(TextTakenNotice taken) {
    system_->follow_paste_target();
    followed_ = FollowedPaste{std::move(taken), system_->clock().now_monotonic() + kPasteTargetWait};
    tell_text_taken();  // a target may have taken it already
  }

  void fire_due_restore() {
    if (!pending_ || system_->clock().now_monotonic() < restore_due(*pending_)) return;
    PendingClipboardRestore taken = std::move(*pending_);
    pending_.reset();
    give_up_followed_paste();
    report_delayed_restore_result(taken.reporter, restore_prepared_clipboard(std::move(taken.prepared), *system_));
  }

  void drain() {
    for (;;) {
      auto next = requests_.try_receive();
      if (!next) {
        stop_requested_ = true;
        return;
      }
      if (!*next) return;
      handle(std::move(**next));
    }
  }

  // Carries out a pending restore at once, before the clipboard is prepared again.
  KeyOutputResult flush_pending_restore() {
    give_up_followed_paste();
    if (!pending_) return Ok{};
    PendingClipboardRestore taken = std::move(*pending_);
    pending_.reset();
    return restore_prepared_clipboard(std::move(taken.prepared), *system_);
  }

  template <class Reply>
  std::optional<Reply> preparation_gate(MonotonicTime deadline) {
    if (system_->clock().now_monotonic() >= deadline) {
      return Reply(Err(worker_failure_error("clipboard preparation deadline expired before mutation",
                                            ClipboardWorkerFailure::deadline_expired)));
    }
    if (auto flushed = flush_pending_restore(); !flushed) return Reply(Err(std::move(flushed).error()));
    return std::nullopt;
  }

  void undelivered_preparation_error(const KeyOutputError& error, const OutcomeReporter& reporter) {
    if (error.worker_failure == ClipboardWorkerFailure::deadline_expired && error.clipboard) {
      report_delayed_restore_result(reporter, Err(error));
    }
  }

  void handle(ClipboardWorkerRequest request) {
    std::visit([&](auto& r) { handle_one(r); }, request.value);
  }

  void handle_one(ClipboardWorkerRequest::PrepareText& r) {
    PrepareTextReply reply = std::optional<PreparedClipboardRestore>();
    if (auto refused = preparation_gate<PrepareTextReply>(r.deadline)) {
      reply = std::move(*refused);
    } else {
      reply = prepare_paste_text(context(r.reporter), r.text, r.restore_delay, r.deadline);
    }
    auto sent = r.reply.send(std::move(reply));
    if (sent) return;
    PrepareTextReply lost = std::move(sent.error().value);
    if (lost && *lost) {
      // Nobody will paste or schedule: do not leave our text on the clipboard.
      report_delayed_restore_result(reporter_for(r.reporter), restore_prepared_clipboard(std::move(**lost), *system_));
    } else if (!lost) {
      undelivered_preparation_error(lost.error(), reporter_for(r.reporter));
    }
  }

  void handle_one(ClipboardWorkerRequest::PrepareSelection& r) {
    PrepareSelectionReply reply = Err(KeyOutputError());
    if (auto refused = preparation_gate<PrepareSelectionReply>(r.deadline)) {
      reply = std::move(*refused);
    } else {
      reply = prepare_selection_copy(context(), r.deadline);
    }
    auto sent = r.reply.send(std::move(reply));
    if (sent) return;
    PrepareSelectionReply lost = std::move(sent.error().value);
    if (lost) {
      report_delayed_restore_result(reporter_, restore_selection_state(std::move(*lost), *system_));
    } else {
      undelivered_preparation_error(lost.error(), reporter_);
    }
  }

  void handle_one(ClipboardWorkerRequest::ReadSelection& r) {
    (void)r.reply.send(read_copied_selection(std::move(r.state), *system_));
  }

  void handle_one(ClipboardWorkerRequest::RestoreAfterCopyFailure& r) {
    (void)r.reply.send(restore_after_copy_failure(std::move(r.state), *system_));
  }

  void handle_one(ClipboardWorkerRequest::ScheduleRestore& r) {
    (void)r.reply.send(arm(std::move(r.prepared), reporter_for(r.reporter), std::move(r.taken)));
  }

  void handle_one(ClipboardWorkerRequest::FollowPasteTarget& r) {
    // The paste keys went out just before this request.
    follow(std::move(r.taken));
  }

  void handle_one(ClipboardWorkerRequest::Shutdown&) { stop_requested_ = true; }

  KeyOutputResult arm(PreparedClipboardRestore prepared, const OutcomeReporter& reporter, TextTakenNotice taken) {
    if (pending_) {
      return Err(KeyOutputError(KeyOutputErrorKind::clipboard_restore_failed, "clipboard restore is already pending"));
    }
    auto ns = std::max<std::int64_t>(prepared.restore_delay.count(), 0);
    std::uint64_t ms = static_cast<std::uint64_t>(ns) / 1'000'000ULL;
    if (ms > kMaxRestoreDelayMs) {
      return Err(KeyOutputError(KeyOutputErrorKind::clipboard_restore_failed, "clipboard restore delay is too large"));
    }
    // The paste keys went out just before this request.
    follow(std::move(taken));
    auto delay = std::chrono::milliseconds(std::max<std::uint64_t>(ms, 1));
    pending_ = PendingClipboardRestore{std::move(prepared), reporter, system_->clock().now_monotonic(), delay};
    return Ok{};
  }

  std::unique_ptr<platform::ClipboardSystem> system_;
  Receiver<ClipboardWorkerRequest> requests_;
  OutcomeReporter reporter_;
  std::optional<PendingClipboardRestore> pending_;
  std::optional<FollowedPaste> followed_;
  bool stop_requested_ = false;
};

}  // namespace

struct ClipboardWorker::StartInfo {
  std::shared_ptr<platform::ClipboardWaker> waker;
  const Clock* clock = nullptr;
};

void report_delayed_restore_result(const OutcomeReporter& reporter, KeyOutputResult result) {
  if (result || !reporter) return;
  KeyOutputError error = std::move(result).error();
  if (error.kind == KeyOutputErrorKind::clipboard_restore_failed) {
    reporter(std::move(error));
    return;
  }
  KeyOutputError wrapped(KeyOutputErrorKind::clipboard_restore_failed,
                         "delayed clipboard restore failed: " + error.message);
  reporter(append_cause(std::move(wrapped), std::move(error)));
}

Result<std::unique_ptr<ClipboardWorker>, KeyOutputError> ClipboardWorker::start(
    OutcomeReporter reporter, platform::ClipboardSystemFactory factory, std::chrono::nanoseconds reply_timeout) {
  auto [request_tx, request_rx] = make_channel<ClipboardWorkerRequest>();
  using StartReply = Result<StartInfo, KeyOutputError>;
  auto [start_tx, start_rx] = make_channel<StartReply>();

  auto body = [factory = std::move(factory),
               requests = std::make_shared<Receiver<ClipboardWorkerRequest>>(std::move(request_rx)),
               start = std::make_shared<Sender<StartReply>>(std::move(start_tx)), reporter]() mutable {
    auto created = factory();
    if (!created) {
      KeyOutputError error(KeyOutputErrorKind::clipboard_window_create_failed,
                           "failed to create clipboard owner window: " + with_code(created.error()));
      error.hresult = created.error().code;
      (void)start->send(Err(std::move(error)));
      return;
    }
    std::unique_ptr<platform::ClipboardSystem> system = std::move(created).value();
    StartInfo info{system->waker(), &system->clock()};
    if (!start->send(std::move(info))) return;  // nobody waits any more: end quietly
    start.reset();
    WorkerLoop loop(std::move(system), std::move(*requests), std::move(reporter));
    loop.run();
  };

  auto spawned = NamedThread::spawn(std::string(kClipboardWorkerThreadName), std::move(body));
  if (!spawned) {
    return Err(KeyOutputError(KeyOutputErrorKind::clipboard_window_create_failed,
                              "failed to start clipboard worker: " + spawned.error()));
  }
  auto started = start_rx.receive_for(reply_timeout);
  start_rx.close();
  if (started && !*started) {
    // A reply that slipped in before the close still counts.
    if (auto late = start_rx.try_receive(); late && *late) started = std::move(late);
  }
  if (!started || !*started || !**started) {
    if (started && *started && !**started) return Err(std::move(**started).error());
    // The late or failed thread finds nobody to answer and ends by itself;
    // one still starting after a short wait is let go (logged).
    (void)spawned->join_or_detach(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    return Err(KeyOutputError(KeyOutputErrorKind::clipboard_restore_failed,
                              fmt::format("clipboard worker did not start: {}", started ? kTimedOut : kDisconnected)));
  }
  std::unique_ptr<ClipboardWorker> worker(new ClipboardWorker());
  StartInfo info = std::move(**started).value();
  worker->requests_ = std::move(request_tx);
  worker->reporter_ = std::move(reporter);
  worker->thread_ = std::move(spawned).value();
  worker->waker_ = std::move(info.waker);
  worker->clock_ = info.clock;
  worker->reply_timeout_ = reply_timeout;
  return worker;
}

ClipboardWorker::~ClipboardWorker() { stop(); }

void ClipboardWorker::stop() {
  if (!thread_.joinable()) return;
  if (requests_.send(ClipboardWorkerRequest{ClipboardWorkerRequest::Shutdown{}})) (void)waker_->wake();
  (void)thread_.join();
  requests_ = Sender<ClipboardWorkerRequest>(nullptr);
}

KeyOutputResult ClipboardWorker::submit_clipboard_request(ClipboardWorkerRequest request) {
  if (!requests_.send(std::move(request))) return Err(no_response(ClipboardWorkerFailure::channel_disconnected));
  if (auto woken = waker_->wake(); !woken) {
    KeyOutputError error(KeyOutputErrorKind::clipboard_restore_failed,
                         "failed to wake clipboard worker: " + with_code(woken.error()));
    error.hresult = woken.error().code;
    return Err(std::move(error));
  }
  return Ok{};
}

template <class Reply, class Build>
Reply ClipboardWorker::exchange(Build build) {
  auto [reply_tx, reply_rx] = make_channel<Reply>();
  const MonotonicTime deadline = clock_->now_monotonic() + reply_timeout_;
  if (auto submitted = submit_clipboard_request(build(std::move(reply_tx), deadline)); !submitted) {
    return Reply(Err(std::move(submitted).error()));
  }
  auto left = std::max(deadline - clock_->now_monotonic(), MonotonicTime::duration::zero());
  auto answer = reply_rx.receive_for(left);
  if (!answer) return Reply(Err(no_response(ClipboardWorkerFailure::channel_disconnected)));
  if (*answer) return std::move(**answer);
  // Give up: from now on the worker sees the reply as undeliverable. A reply
  // that slipped in just before is still taken.
  reply_rx.close();
  if (auto late = reply_rx.try_receive(); late && *late) return std::move(**late);
  return Reply(Err(no_response(ClipboardWorkerFailure::response_timeout)));
}

PrepareTextReply ClipboardWorker::request_prepare_text(std::string_view text,
                                                       std::optional<std::chrono::nanoseconds> restore_delay,
                                                       OutcomeReporter reporter) {
  return exchange<PrepareTextReply>([&](Sender<PrepareTextReply> reply, MonotonicTime deadline) {
    return ClipboardWorkerRequest{ClipboardWorkerRequest::PrepareText{std::string(text), restore_delay, deadline,
                                                                      std::move(reply), std::move(reporter)}};
  });
}

KeyOutputResult ClipboardWorker::request_schedule_restore(PreparedClipboardRestore prepared, OutcomeReporter reporter,
                                                          TextTakenNotice taken) {
  return exchange<KeyOutputResult>([&](Sender<KeyOutputResult> reply, MonotonicTime) {
    return ClipboardWorkerRequest{ClipboardWorkerRequest::ScheduleRestore{std::move(prepared), std::move(reply),
                                                                          std::move(reporter), std::move(taken)}};
  });
}

KeyOutputResult ClipboardWorker::request_follow_paste_target(TextTakenNotice taken) {
  return submit_clipboard_request(ClipboardWorkerRequest{ClipboardWorkerRequest::FollowPasteTarget{std::move(taken)}});
}

PrepareSelectionReply ClipboardWorker::request_prepare_selection() {
  return exchange<PrepareSelectionReply>([&](Sender<PrepareSelectionReply> reply, MonotonicTime deadline) {
    return ClipboardWorkerRequest{ClipboardWorkerRequest::PrepareSelection{deadline, std::move(reply)}};
  });
}

ReadSelectionReply ClipboardWorker::request_read_selection(SelectionCopyState state) {
  return exchange<ReadSelectionReply>([&](Sender<ReadSelectionReply> reply, MonotonicTime) {
    return ClipboardWorkerRequest{ClipboardWorkerRequest::ReadSelection{std::move(state), std::move(reply)}};
  });
}

KeyOutputResult ClipboardWorker::request_restore_after_copy_failure(SelectionCopyState state) {
  return exchange<KeyOutputResult>([&](Sender<KeyOutputResult> reply, MonotonicTime) {
    return ClipboardWorkerRequest{ClipboardWorkerRequest::RestoreAfterCopyFailure{std::move(state), std::move(reply)}};
  });
}

}  // namespace voxmerin
