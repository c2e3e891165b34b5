#pragma once

// One running model runner child on the desktop side: the child with its
// three pipes, the stdout reader (response frames into a channel), the
// stderr reader (the last 8 KiB kept), the stdin hand-off to one writer
// thread per request under a deadline, the graceful and the forced stop.
// Owned and driven by the worker thread alone.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "voxmerin/core/core_services.hpp"
#include "voxmerin/common/channel.hpp"
#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/io_error.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/model_runner/model_runner_worker.hpp"
#include "voxmerin/model_runner_protocol/protocol.hpp"

namespace voxmerin::model_runner {

inline constexpr std::string_view kRunnerExecutableName = "voxmerin-model-runner";
inline constexpr std::size_t kStderrTailLimit = 8192;
inline constexpr std::size_t kStderrReadSize = 1024;

// A response frame, or the error that ended the stdout reader.
using RunnerResponseMessage = Result<RunnerResponse, IoError>;

// The shutdown vocabulary of the application core, as this module's own code
// uses it.
using core::ChildStopFlags;
using core::join_thread_with_deadline;
using core::ShutdownBudget;
using core::ShutdownComponentIssue;
using core::ShutdownComponentOutcome;
using core::ShutdownIssueLog;
using core::wait_or_kill_child_process;
using core::whole_millis;

// The worker's recorded shutdown deadlines, shared with each child record.
struct SharedShutdownPlan {
  mutable std::mutex mutex;
  std::optional<ShutdownBudget> budget;

  std::optional<ShutdownBudget> get() const {
    std::lock_guard lock(mutex);
    return budget;
  }
};

struct StderrTail {
  std::mutex mutex;
  std::string bytes;
};

// A request frame as it goes to the child's stdin: `head`, then the bytes of
// `samples` (a Transcribe payload) straight from the samples, without a copy
// of the frame. The writer thread shares the samples, so a writer abandoned
// at a deadline never reads freed memory.
struct RequestFrame {
  std::vector<std::uint8_t> head;
  std::shared_ptr<const std::vector<float>> samples;
};

// What a stdin writer thread gives back: the pipe, and how its write went.
struct WriterReply {
  UniqueFd stdin_pipe;
  Result<void, IoError> written;
};

// "component=…; outcome=…; elapsed_ms=…; detail=…", one per issue.
std::vector<std::string> format_shutdown_issue_lines(const std::vector<ShutdownComponentIssue>& issues);

class ModelRunnerProcess {
 public:
  // Starts `desktop_dir`/voxmerin-model-runner serve --model-dir `model_dir`.
  // Every error ends with "; startup_ms=" and the milliseconds since `started_at`.
  static Result<std::unique_ptr<ModelRunnerProcess>, std::string> spawn(
      const std::filesystem::path& desktop_dir, const std::filesystem::path& model_dir, MonotonicTime started_at,
      std::shared_ptr<SharedShutdownPlan> shutdown_plan, std::shared_ptr<core::CoreServices> core);

  ModelRunnerProcess(const ModelRunnerProcess&) = delete;
  ModelRunnerProcess& operator=(const ModelRunnerProcess&) = delete;
  // A child not yet stopped is stopped without a graceful phase and the
  // issues are logged.
  ~ModelRunnerProcess();

  Receiver<RunnerResponseMessage>& responses() { return responses_; }
  ChildProcess& child() { return child_; }

  // Hands one complete frame to a writer thread and waits for it until the
  // earlier of `deadline` and the recorded shutdown deadline. On a time-out,
  // a writer that stopped, or a shutdown, the child is killed and the error
  // carries the stop's issues.
  Result<void, std::string> write_request(RequestFrame frame, const std::atomic<bool>& shutting_down,
                                          MonotonicTime deadline);
  // The same for a frame of bytes alone.
  Result<void, std::string> write_request(std::vector<std::uint8_t> frame, const std::atomic<bool>& shutting_down,
                                          MonotonicTime deadline) {
    return write_request(RequestFrame{std::move(frame), nullptr}, shutting_down, deadline);
  }

  RunnerStopReport stop(bool graceful, const ShutdownBudget& budget);

 private:
  ModelRunnerProcess(ChildProcess child, Receiver<RunnerResponseMessage> responses,
                     std::shared_ptr<SharedShutdownPlan> plan, std::shared_ptr<core::CoreServices> core);
  // The recorded shutdown deadlines, or {now, now, now + `deadline_in`}.
  ShutdownBudget plan_or(std::chrono::milliseconds deadline_in) const;
  std::string abort_request(std::string_view message, NamedThread& writer, Receiver<WriterReply>& replies);

  ChildProcess child_;
  std::optional<UniqueFd> stdin_;
  Receiver<RunnerResponseMessage> responses_;
  NamedThread stdout_reader_;
  NamedThread stderr_reader_;
  std::shared_ptr<StderrTail> stderr_tail_ = std::make_shared<StderrTail>();
  std::shared_ptr<SharedShutdownPlan> shutdown_plan_;
  std::shared_ptr<core::CoreServices> core_;
  ChildStopFlags kill_flags_;
};

}  // namespace voxmerin::model_runner
