#include "voxmerin/text_context/helper_text_context_provider.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "voxmerin/common/child_process.hpp"

namespace voxmerin::text_context {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollInterval{5};

TextContextRead issue_only(TextContextIssueKind kind, std::string_view event) {
  return {std::nullopt, TextContextIssue{kind, event}};
}

TextContextRead crashed() { return issue_only(TextContextIssueKind::Crash, "text_context_helper_crashed"); }

// Kills a helper that is still running and gives it kStopAllowance to go:
// Timeout when it went, Crash when it could not be stopped.
TextContextRead stop_helper(ChildProcess& helper) {
  auto stopped = helper.kill_until(Clock::now() + HelperTextContextProvider::kStopAllowance);
  if (stopped && *stopped) return issue_only(TextContextIssueKind::Timeout, "text_context_timeout");
  // Not reaped after SIGKILL (stuck in the kernel): waiting for it would
  // block the dictation, so it is let go instead of waited for.
  helper.release();
  return crashed();
}

// The helper's whole standard output, read after it exited. The pipe is
// normally at its end at once; a process the helper left holding it may not
// keep the reader longer than the stop allowance. Reading stops a little
// past the answer limit: the parser refuses such an answer anyway.
std::optional<std::string> read_output(int fd) {
  const auto deadline = Clock::now() + HelperTextContextProvider::kStopAllowance;
  std::string output;
  char chunk[512];
  while (output.size() <= kTextContextAnswerLimit) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
  }
  return output;
}

}  // namespace

HelperTextContextProvider::HelperTextContextProvider(TextContextHelperCommand command,
                                                     std::chrono::milliseconds timeout)
    : command_(std::move(command)), timeout_(timeout) {}

TextContextRead HelperTextContextProvider::read_text_context() {
  SpawnOptions options;
  options.program = command_.program;
  options.args = command_.args;
  options.stdin_mode = StdioMode::null;
  options.stdout_mode = StdioMode::pipe;
  options.stderr_mode = StdioMode::null;
  auto spawned = ChildProcess::spawn(options);
  if (!spawned) return issue_only(TextContextIssueKind::Launch, "text_context_helper_launch_failed");
  ChildProcess& helper = *spawned;

  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    auto looked = helper.try_wait();
    if (!looked) {
      (void)stop_helper(helper);
      return crashed();
    }
    if (const auto& status = *looked) {
      if (!status->success()) return crashed();
      const auto output = read_output(helper.stdout_pipe().get());
      if (!output) return issue_only(TextContextIssueKind::InvalidProtocol, "text_context_helper_invalid_protocol");
      return parse_text_context_answer(*output);
    }
    const auto now = Clock::now();
    if (now >= deadline) return stop_helper(helper);
    std::this_thread::sleep_for(std::min<Clock::duration>(kPollInterval, deadline - now));
  }
}

std::shared_ptr<SharedTextContextProvider> new_helper_text_context_provider(TextContextHelperCommand command) {
  auto shared = std::make_shared<SharedTextContextProvider>();
  shared->provider = std::make_unique<HelperTextContextProvider>(std::move(command));
  return shared;
}

}  // namespace voxmerin::text_context
