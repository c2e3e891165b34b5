#include "voxmerin/text_context/helper_text_context_provider.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace voxmerin::text_context {
namespace {

TextContextRead issue_only(TextContextIssueKind kind, std::string_view event) {
  return {std::nullopt, TextContextIssue{kind, event}};
}

TextContextRead crashed() { return issue_only(TextContextIssueKind::Crash, "text_context_helper_crashed"); }
TextContextRead launch_failed() {
  return issue_only(TextContextIssueKind::Launch, "text_context_helper_launch_failed");
}
TextContextRead invalid_protocol() {
  return issue_only(TextContextIssueKind::InvalidProtocol, "text_context_helper_invalid_protocol");
}

// The helper program: the one given, or the one beside the running program
// (none when the running program's path cannot be told).
std::optional<std::string> helper_program(const TextContextHelperCommand& command) {
  if (!command.program.empty()) return command.program;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return (self.parent_path() / kTextContextHelperProgram).string();
}

}  // namespace

HelperTextContextProvider::HelperTextContextProvider(TextContextHelperCommand command,
                                                     std::chrono::milliseconds timeout)
    : command_(std::move(command)), timeout_(timeout) {}

HelperTextContextProvider::~HelperTextContextProvider() {
  if (helper_) (void)end_helper(/*kill_at_once=*/false);
}

bool HelperTextContextProvider::running() {
  if (!helper_) return false;
  auto looked = helper_->process.try_wait();
  if (looked && !*looked) return true;
  (void)end_helper(/*kill_at_once=*/true);  // it has ended (or cannot be asked)
  return false;
}

bool HelperTextContextProvider::start() {
  if (running()) return true;
  const auto program = helper_program(command_);
  if (!program) return false;
  SpawnOptions options;
  options.program = *program;
  options.args = command_.args;
  options.stdin_mode = StdioMode::pipe;
  options.stdout_mode = StdioMode::pipe;
  options.stderr_mode = StdioMode::null;
  auto spawned = ChildProcess::spawn(options);
  if (!spawned) return false;
  // A request never waits for room in the pipe: a helper that stopped
  // reading its input is as good as hung.
  const int input = spawned->stdin_pipe().get();
  (void)::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);
  helper_.emplace(Helper{std::move(*spawned), {}, 0, false});
  return true;
}

std::optional<ExitStatus> HelperTextContextProvider::end_helper(bool kill_at_once) {
  ChildProcess& process = helper_->process;
  std::optional<ExitStatus> status = process.exit_status();
  if (!status) {
    process.stdin_pipe().reset();  // a serving helper ends at the end of its input
    if (!kill_at_once) {
      auto went = process.wait_until(Clock::now() + kStopAllowance);
      if (went && *went) status = *went;
    }
    if (!status) {
      auto killed = process.kill_until(Clock::now() + kStopAllowance);
      if (killed && *killed) status = *killed;
    }
    // Not reaped even after SIGKILL (stuck in the kernel): waiting for it
    // would block the dictation, so it is let go instead.
    if (!status) process.release();
  }
  helper_.reset();
  return status;
}

bool HelperTextContextProvider::restart() {
  const bool stopped = end_helper(/*kill_at_once=*/true).has_value();
  (void)start();  // ready for the next read
  return stopped;
}

HelperTextContextProvider::Request HelperTextContextProvider::request() {
  // A helper found gone is started anew, and so is one that goes just as
  // it is asked (its input is closed): once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!start()) return {Clock::now(), launch_failed()};
    if (write_all(helper_->process.stdin_pipe().get(), kTextContextReadRequest)) return {Clock::now() + timeout_, {}};
    (void)end_helper(/*kill_at_once=*/true);
  }
  return {Clock::now(), crashed()};
}

HelperTextContextProvider::Awaited HelperTextContextProvider::await_line(Clock::time_point deadline,
                                                                         std::string& line) {
  Helper& helper = *helper_;
  for (;;) {
    for (auto end = helper.output.find('\n'); end != std::string::npos; end = helper.output.find('\n')) {
      line = helper.output.substr(0, end + 1);
      helper.output.erase(0, end + 1);
      if (helper.owed == 0) return Awaited::line;
      --helper.owed;  // the answer to a request nobody waits for
    }
    if (helper.output.size() > kTextContextAnswerLimit) return Awaited::overlong;
    // Past the deadline what has come is still taken (a read asked ahead is
    // often taken long after its answer came); only nothing more is waited for.
    const auto left =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), std::chrono::milliseconds(0));
    pollfd ready{helper.process.stdout_pipe().get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return Awaited::ended;
    if (polled == 0) {
      if (left.count() == 0) return Awaited::timed_out;
      continue;
    }
    char chunk[512];
    const ssize_t n = ::read(ready.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Awaited::ended;
    helper.output.append(chunk, static_cast<std::size_t>(n));
  }
}

TextContextRead HelperTextContextProvider::take_answer(Request request) {
  bool asked_again = false;
  for (;;) {
    if (request.failed) return *request.failed;
    std::string line;
    switch (await_line(request.deadline, line)) {
      case Awaited::line: {
        helper_->served = true;
        TextContextRead read = parse_text_context_answer(line);
        // What follows a malformed answer cannot be trusted either.
        if (read.issue && read.issue->kind == TextContextIssueKind::InvalidProtocol) restart();
        return read;
      }
      case Awaited::overlong: restart(); return invalid_protocol();
      case Awaited::timed_out:
        return restart() ? issue_only(TextContextIssueKind::Timeout, "text_context_timeout") : crashed();
      case Awaited::ended: {
        const bool served = helper_->served;
        const std::optional<ExitStatus> status = end_helper(/*kill_at_once=*/false);
        // A helper that served before and went now (it lost its bus, or it
        // answers one read only) is asked again in a new one, once.
        if (served && !asked_again) {
          asked_again = true;
          const auto deadline = request.deadline;
          request = this->request();
          if (!request.failed) request.deadline = deadline;
          continue;
        }
        (void)start();  // ready for the next read
        return status && status->success() ? invalid_protocol() : crashed();
      }
    }
  }
}

TextContextRead HelperTextContextProvider::read_text_context() {
  if (ahead_) {
    Request ahead = std::move(*ahead_);
    ahead_.reset();
    return take_answer(std::move(ahead));
  }
  return take_answer(request());
}

void HelperTextContextProvider::read_ahead() {
  drop_read_ahead();
  ahead_ = request();
}

void HelperTextContextProvider::drop_read_ahead() {
  if (!ahead_) return;
  if (!ahead_->failed && helper_) ++helper_->owed;
  ahead_.reset();
}

std::shared_ptr<SharedTextContextProvider> new_helper_text_context_provider(TextContextHelperCommand command) {
  auto provider = std::make_unique<HelperTextContextProvider>(std::move(command));
  (void)provider->start();
  auto shared = std::make_shared<SharedTextContextProvider>();
  shared->provider = std::move(provider);
  return shared;
}

}  // namespace voxmerin::text_context
