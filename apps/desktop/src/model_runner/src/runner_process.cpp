/*
 * Owns one runner child process with its pipes and threads. Spawning starts two readers: one
 * decodes stdout into the response channel, the other keeps the end of stderr for error reports.
 * Each write runs on a short-lived thread that borrows the stdin pipe and hands it back, so a
 * write stuck on a full pipe can be broken off by killing the child. Stopping works through a
 * budget of deadlines: ask or close stdin, wait or kill, then join the threads. An object whose
 * request was broken off has no stdin left and takes no more requests.
 */
#include "runner_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "voxmerin/common/utf.hpp"

namespace voxmerin::model_runner {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The longest a shutdown flag or a new deadline goes unnoticed while waiting for a writer.
constexpr auto kWaitSlice = 100ms;
constexpr std::string_view kStdinThreadName = "voxmerin-model-runner-stdin";
// 1,048,576 bytes hold 262,144 four-byte samples, about 16.4 s of audio at 16,000 samples a
// second.
constexpr int kStdinPipeSize = 1 << 20;

MonotonicTime now() { return std::chrono::steady_clock::now(); }

// Writes the whole frame: the head and the samples in one writev where the
// pipe takes them, retrying partial and interrupted writes.
Result<void, IoError> write_frame(int fd, const RequestFrame& frame) {
  // Without samples the second piece is empty, so a request held wholly in the head goes through
  // the same call.
  const std::span<const std::uint8_t> pieces[] = {
      frame.head, frame.samples ? transcribe_payload_bytes(*frame.samples) : std::span<const std::uint8_t>()};
  return write_all_fd(fd, pieces);
}

// Carries what the thread needs across the spawn. The sender is optional so that the thread can
// empty it after moving it out.
struct WriterJob {
  UniqueFd stdin_pipe;
  RequestFrame frame;
  std::optional<Sender<WriterReply>> reply;
};

// A running write as its starter sees it: the thread has to be joined, and the pipe comes back
// through the replies.
struct StdinWriter {
  NamedThread thread;
  Receiver<WriterReply> replies;
};

// A thread that writes `frame` to the pipe and gives the pipe back with the
// result over a one-slot channel. A thread that cannot give it back closes it.
Result<StdinWriter, std::string> start_stdin_writer(UniqueFd stdin_pipe, RequestFrame frame) {
  auto [sender, receiver] = make_channel<WriterReply>(1);
  auto job = std::make_shared<WriterJob>(WriterJob{std::move(stdin_pipe), std::move(frame), std::move(sender)});
  auto thread = NamedThread::spawn(std::string(kStdinThreadName), [job] {
    // Everything moves out of the shared job, so that a body that ends
    // without replying closes the channel at once.
    UniqueFd fd = std::move(job->stdin_pipe);
    Sender<WriterReply> reply = std::move(*job->reply);
    job->reply.reset();
    RequestFrame frame = std::move(job->frame);
    Result<void, IoError> written = write_frame(fd.get(), frame);
    // Lets go of the samples before replying, so this thread no longer shares them when the
    // waiting side goes on.
    frame = {};
    (void)reply.send(WriterReply{std::move(fd), std::move(written)});
  });
  // The pipe is already in the job and closes with it, so a failed thread start costs the caller
  // its stdin.
  if (!thread) return Err(std::move(thread).error());
  return StdinWriter{std::move(*thread), std::move(receiver)};
}

// closed means the writer ended without replying. The reply is filled in for the first outcome and
// left untouched for the other two.
enum class WaitOutcome { reply, closed, timed_out };

// Waits for the writer's reply until `deadline` in slices of at most 100 ms.
WaitOutcome wait_for_reply(Receiver<WriterReply>& replies, MonotonicTime deadline, std::optional<WriterReply>& out) {
  for (;;) {
    const auto t = now();
    // Comes before the receive: with a deadline already past, even a reply that is ready is left
    // in the channel.
    if (t >= deadline) return WaitOutcome::timed_out;
    auto got = replies.receive_until(std::min(deadline, t + kWaitSlice));
    if (!got) return WaitOutcome::closed;
    if (*got) {
      out = std::move(**got);
      return WaitOutcome::reply;
    }
  }
}

// Waits for the shutdown writer until `deadline`: true once it replied or
// ended (a failed write or a missing reply recorded, the thread joined; a
// returned pipe is closed), false while it is still writing.
bool settle_shutdown_writer(StdinWriter& writer, MonotonicTime deadline, const ShutdownBudget& budget,
                            ShutdownIssueLog& issues) {
  std::optional<WriterReply> reply;
  const WaitOutcome outcome = wait_for_reply(writer.replies, deadline, reply);
  // Leaves the writer as it is, so the caller can settle it a second time once the child is gone.
  if (outcome == WaitOutcome::timed_out) return false;
  if (outcome == WaitOutcome::closed) {
    issues.record("model_runner_writer", ShutdownComponentOutcome::error,
                  "shutdown writer stopped without returning stdin");
  } else if (!reply->written) {
    issues.record("model_runner_writer", ShutdownComponentOutcome::error,
                  "graceful shutdown write failed: " + reply->written.error().display());
  }
  join_thread_with_deadline(writer.thread, "model_runner_writer", budget, issues);
  return true;
}

std::string join_lines(std::string head, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    head += "; ";
    head += line;
  }
  return head;
}

// Serves both readers: the stdout one uses the sender, the stderr one the tail.
struct ReaderJob {
  UniqueFd fd;
  std::optional<Sender<RunnerResponseMessage>> sender;
  std::shared_ptr<StderrTail> tail;
};

// Sends each decoded frame on. A read error or the end of the stream goes out as the last message,
// and then the sender closes, so a waiting request learns the reason before it meets a closed
// channel.
void read_model_runner_stdout(const std::shared_ptr<ReaderJob>& job) {
  UniqueFd fd = std::move(job->fd);
  Sender<RunnerResponseMessage> sender = std::move(*job->sender);
  job->sender.reset();
  FdReader reader(fd.get());
  for (;;) {
    auto frame = read_runner_response(reader);
    if (!frame) {
      (void)sender.send(Err(std::move(frame).error()));
      return;
    }
    if (!*frame) {
      (void)sender.send(Err(IoError::custom(IoErrorKind::UnexpectedEof, "model runner stdout closed")));
      return;
    }
    if (!sender.send(std::move(**frame))) return;  // the worker dropped the record
  }
}

// Drains stderr for as long as the child writes, since a full pipe would block the child. Ends
// quietly at the end of the stream or on an error other than an interrupted read.
void read_model_runner_stderr(const std::shared_ptr<ReaderJob>& job) {
  UniqueFd fd = std::move(job->fd);
  std::shared_ptr<StderrTail> tail = std::move(job->tail);
  char buffer[kStderrReadSize];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(tail->mutex);
    tail->bytes.append(buffer, static_cast<std::size_t>(n));
    // Drops the oldest bytes: 12 held against a limit of 10 would lose the first 2. The cut can
    // fall inside a UTF-8 character.
    if (tail->bytes.size() > kStderrTailLimit) tail->bytes.erase(0, tail->bytes.size() - kStderrTailLimit);
  }
}

}  // namespace

std::vector<std::string> format_shutdown_issue_lines(const std::vector<ShutdownComponentIssue>& issues) {
  std::vector<std::string> lines;
  lines.reserve(issues.size());
  for (const ShutdownComponentIssue& issue : issues) lines.push_back(core::shutdown_component_issue_line(issue));
  return lines;
}

ModelRunnerProcess::ModelRunnerProcess(ChildProcess child, Receiver<RunnerResponseMessage> responses,
                                       std::shared_ptr<SharedShutdownPlan> plan,
                                       std::shared_ptr<core::CoreServices> core)
    : child_(std::move(child)),
      responses_(std::move(responses)),
      shutdown_plan_(std::move(plan)),
      core_(std::move(core)) {}

// Failures before the child exists just return text; later ones go through abort_start, which ends
// the child first. The object is handed out only when both readers run and stdin is in place.
Result<std::unique_ptr<ModelRunnerProcess>, std::string> ModelRunnerProcess::spawn(
    const fs::path& desktop_dir, const fs::path& model_dir, MonotonicTime started_at,
    std::shared_ptr<SharedShutdownPlan> shutdown_plan, std::shared_ptr<core::CoreServices> core) {
  // Counts from the caller's started_at, so the figure also covers work done before this call.
  auto fail = [&](std::string message) {
    return Err(message + "; startup_ms=" + std::to_string(whole_millis(now() - started_at)));
  };
  // A write to a child that died must fail with EPIPE, not end the program.
  ignore_sigpipe();
  const fs::path program = desktop_dir / kRunnerExecutableName;
  SpawnOptions options;
  options.program = program.string();
  options.args = {"serve", "--model-dir", model_dir.string()};
  options.stdin_mode = options.stdout_mode = options.stderr_mode = StdioMode::pipe;
  auto child = ChildProcess::spawn(options);
  if (!child) {
    // The spawn's text is "failed to start <program>: <reason>".
    std::string reason = child.error();
    const std::string prefix = "failed to start " + options.program + ": ";
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    return fail("failed to start model runner " + program.string() + ": " + reason);
  }

  // Taken out now because the child itself moves into the process object below.
  UniqueFd in = std::move(child->stdin_pipe());
  UniqueFd out = std::move(child->stdout_pipe());
  UniqueFd err = std::move(child->stderr_pipe());
  auto [sender, receiver] = make_channel<RunnerResponseMessage>();
  std::unique_ptr<ModelRunnerProcess> process(
      new ModelRunnerProcess(std::move(*child), std::move(receiver), std::move(shutdown_plan), core));

  // A half-started child is killed at once; what that met goes to the log.
  auto abort_start = [&](std::string message) {
    const auto t = now();
    const ShutdownBudget budget{t, t, t + 250ms};
    ShutdownIssueLog issues(t);
    wait_or_kill_child_process(process->child_, process->kill_flags_, "model_runner", budget, false, issues);
    join_thread_with_deadline(process->stdout_reader_, "model_runner_stdout", budget, issues);
    process->child_.close_pipes();
    core::log_shutdown_component_issues(issues.issues(), *core);
    if (!process->child_.reaped()) process->child_.release();
    return fail(std::move(message));
  };
  if (!in) return abort_start("model runner stdin was not piped");
  // Room for a whole request of about 16 s in the pipe: the frame then
  // passes in one write instead of a hand-over per 64 KiB (the system may
  // refuse; the default size works too).
  (void)::fcntl(in.get(), F_SETPIPE_SZ, kStdinPipeSize);
  if (!out) return abort_start("model runner stdout was not piped");
  if (!err) return abort_start("model runner stderr was not piped");

  auto out_job = std::make_shared<ReaderJob>(ReaderJob{std::move(out), std::move(sender), nullptr});
  auto stdout_reader =
      NamedThread::spawn("voxmerin-model-runner-stdout", [out_job] { read_model_runner_stdout(out_job); });
  if (!stdout_reader) {
    // Lets go of the pipe's read end and the sender before the child is waited for.
    out_job.reset();
    return abort_start("failed to start model runner stdout reader: " + stdout_reader.error());
  }
  process->stdout_reader_ = std::move(*stdout_reader);

  auto err_job = std::make_shared<ReaderJob>(ReaderJob{std::move(err), std::nullopt, process->stderr_tail_});
  auto stderr_reader =
      NamedThread::spawn("voxmerin-model-runner-stderr", [err_job] { read_model_runner_stderr(err_job); });
  if (!stderr_reader) return abort_start("failed to start model runner stderr reader: " + stderr_reader.error());
  process->stderr_reader_ = std::move(*stderr_reader);
  // Stored last: until here the pipe is a local that closes on an early return.
  process->stdin_.emplace(std::move(in));
  return process;
}

// A recorded shutdown plan wins whether it ends sooner or later than deadline_in. Without one the
// budget runs from now, so 2 s means a final deadline of now plus 2 s.
ShutdownBudget ModelRunnerProcess::plan_or(std::chrono::milliseconds deadline_in) const {
  if (auto plan = shutdown_plan_->get()) return *plan;
  const auto t = now();
  return ShutdownBudget{t, t, t + deadline_in};
}

// Lends stdin to a writer thread and waits for it. When the writer replies, the pipe is back in
// place, even if the write failed, and ending the child is left to the caller. On a timeout, a
// shutdown or a lost writer the child is ended here and stdin stays empty.
Result<void, std::string> ModelRunnerProcess::write_request(RequestFrame frame, const std::atomic<bool>& shutting_down,
                                                            MonotonicTime deadline) {
  if (!stdin_) return Err(std::string("model runner stdin is closed"));
  UniqueFd pipe = std::move(*stdin_);
  stdin_.reset();
  auto writer = start_stdin_writer(std::move(pipe), std::move(frame));
  if (!writer) return Err("failed to start model runner request writer: " + writer.error());

  // Tested once before the loop, so a shutdown already under way does not cost a wait slice.
  if (shutting_down.load()) {
    return Err(abort_request("model runner request interrupted by shutdown", writer->thread, writer->replies));
  }
  for (;;) {
    MonotonicTime effective = deadline;
    if (auto plan = shutdown_plan_->get()) effective = std::min(effective, plan->hard_deadline);
    const auto t = now();
    if (t >= effective) {
      return Err(abort_request("model runner request write timed out", writer->thread, writer->replies));
    }
    // Wakes at least every 100 ms to look at the flag and the shutdown plan again; with 30 ms left
    // it waits 30 ms.
    auto got = writer->replies.receive_until(std::min(effective, t + kWaitSlice));
    if (!got) return Err(abort_request("model runner request writer stopped", writer->thread, writer->replies));
    if (*got) {
      // Replying is the last step of the writer's body, so the join that follows is short.
      WriterReply reply = std::move(**got);
      (void)writer->thread.join();
      stdin_.emplace(std::move(reply.stdin_pipe));
      if (!reply.written) return Err("failed to write model runner request: " + reply.written.error().display());
      return Ok{};
    }
    if (shutting_down.load()) {
      return Err(abort_request("model runner request interrupted by shutdown", writer->thread, writer->replies));
    }
  }
}

// Breaks off a write and returns the message with the issues met on the way. The order matters:
// ending the child closes its end of the pipe, which makes a blocked write fail, and only then can
// the writer reply and be joined.
std::string ModelRunnerProcess::abort_request(std::string_view message, NamedThread& writer,
                                              Receiver<WriterReply>& replies) {
  const ShutdownBudget budget = plan_or(2s);
  ShutdownIssueLog issues(now());
  wait_or_kill_child_process(child_, kill_flags_, "model_runner", budget, false, issues);
  std::optional<WriterReply> reply;
  (void)wait_for_reply(replies, budget.hard_deadline, reply);
  join_thread_with_deadline(writer, "model_runner_writer", budget, issues);
  reply.reset();  // a returned pipe is closed, not put back
  return join_lines(std::string(message), format_shutdown_issue_lines(issues.issues()));
}

// Ends the child and gathers what went wrong. A graceful stop writes the shutdown frame and waits
// for the write until the cooperative deadline, the other kind closes stdin at once. If stdin is
// already gone, a graceful stop goes straight to waiting for the child. The report also says when
// the stop began and whether the child was reaped.
RunnerStopReport ModelRunnerProcess::stop(bool graceful, const ShutdownBudget& budget) {
  const MonotonicTime started = now();
  ShutdownIssueLog issues(started);
  std::optional<StdinWriter> pending;
  if (graceful && stdin_) {
    UniqueFd pipe = std::move(*stdin_);
    stdin_.reset();
    // Goes through a writer thread as well, because a child that no longer reads could block even
    // this short frame.
    auto writer = start_stdin_writer(std::move(pipe), RequestFrame{{kRunnerShutdownFrame}, nullptr});
    if (!writer) {
      issues.record("model_runner_writer", ShutdownComponentOutcome::error,
                    "failed to start shutdown writer: " + writer.error());
    } else if (!settle_shutdown_writer(*writer, budget.cooperative_deadline, budget, issues)) {
      // The write is still stuck; it is settled below, once the child has been waited for or
      // killed.
      pending = std::move(*writer);
    }
  } else if (!graceful) {
    stdin_.reset();
  }

  // A child the exit poll already found gone is not waited for again, but its
  // end still counts as observed here.
  std::optional<ExitStatus> exit = child_.reaped() ? child_.exit_status() : std::nullopt;
  if (!exit) exit = wait_or_kill_child_process(child_, kill_flags_, "model_runner", budget, graceful, issues).status;

  // With the child gone the blocked write fails and the writer replies, so this second try has a
  // result to collect.
  if (pending && !settle_shutdown_writer(*pending, budget.hard_deadline, budget, issues)) {
    issues.record("model_runner_writer", ShutdownComponentOutcome::timeout,
                  "shutdown writer did not release stdin before the deadline");
    join_thread_with_deadline(pending->thread, "model_runner_writer", budget, issues);
  }

  // The readers come after the child, whose exit closes its pipe ends and gives them the end of
  // the stream. They also come before the tail is read, so that it is complete.
  join_thread_with_deadline(stdout_reader_, "model_runner_stdout", budget, issues);
  join_thread_with_deadline(stderr_reader_, "model_runner_stderr", budget, issues);

  std::string tail;
  {
    // Still needed after the join, which may have given up on a reader that is running.
    std::lock_guard lock(stderr_tail_->mutex);
    tail = repair_utf8(stderr_tail_->bytes);
  }
  const std::string_view trimmed = trim_unicode_white_space(tail);
  // Stderr is reported when the exit status is known and shows failure; ordinary log output of a
  // successful run is left out.
  if (exit && !exit->success() && !trimmed.empty()) {
    issues.record("model_runner", ShutdownComponentOutcome::error, "model runner stderr: " + std::string(trimmed));
  }
  return RunnerStopReport{issues.issues(), started, child_.reaped()};
}

// Stops the child by force if a child, a reader or stdin is left over, within the shutdown plan or
// else 250 ms. After a complete stop none of these remain and just the pipes are closed.
ModelRunnerProcess::~ModelRunnerProcess() {
  if (!child_.reaped() || stdout_reader_.joinable() || stderr_reader_.joinable() || stdin_) {
    const RunnerStopReport report = stop(false, plan_or(250ms));
    core::log_shutdown_component_issues(report.issues, *core_);
  }
  // A child that did not end by the deadline is abandoned rather than
  // waited for without a limit.
  if (!child_.reaped()) child_.release();
  child_.close_pipes();
}

}  // namespace voxmerin::model_runner
