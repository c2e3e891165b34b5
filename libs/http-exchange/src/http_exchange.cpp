/*
 * Runs one HTTP request in a child process and turns the frames on its output into a response
 * head, body reads or a failure. start() spawns the helper, writes the request, closes the
 * helper's input and waits for the first frame; read() then pulls further frames as the caller
 * asks for bytes. Both wait in next_frame(), which polls in short steps so that the cancel token
 * and the time limit are looked at in between. A cancel, a time-out or a faulty helper sets ended_
 * and stores end_failure_, so a later read() reports the same failure again.
 */
#include "voxmerin/http_exchange/http_exchange.hpp"

// The codes only: the program itself links no HTTP client.
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace voxmerin::http_exchange {
namespace {

using namespace std::chrono_literals;

// How long past the request's own limits a silent helper is given, and how
// often a wait looks at the cancel token.
constexpr auto kHelperGrace = 2s;
constexpr auto kCancelLook = 50ms;
constexpr int kAnswerPipeSize = 1 << 20;

// CURLE_FAILED_INIT marks a fault of the helper itself rather than of the request; os_error stays
// 0 even where the message holds an errno text.
HttpExchangeFailure helper_fault(std::string message) {
  HttpExchangeFailure f;
  f.curl_code = CURLE_FAILED_INIT;
  f.message = std::move(message);
  return f;
}

HttpExchangeFailure cancelled_failure() {
  HttpExchangeFailure f;
  f.curl_code = CURLE_ABORTED_BY_CALLBACK;
  f.cancelled = true;
  f.message = "the HTTP exchange was cancelled";
  return f;
}

// Adds O_NONBLOCK to the flags already set. Without it a read or write on a quiet pipe would block
// past the cancel token and the limit.
bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Time to sleep in poll, from 1 to 50 ms. The cap lets a waiting loop see the cancel token soon;
// the floor keeps a remainder under a millisecond, cut to 0 by the cast, from turning the loop
// into a spin. With 3 s left it gives 50, with 20 ms left 20.
int poll_timeout_ms(std::chrono::steady_clock::time_point limit) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds>(left, 1ms, kCancelLook).count());
}

}  // namespace

// An empty variable counts as unset. If the link to the running program cannot be read, the bare
// program name is returned without a folder.
std::string http_helper_program() {
  if (const char* set = std::getenv("VOXMERIN_HTTP_HELPER"); set != nullptr && set[0] != '\0') return set;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string(kHttpHelperProgram);
  return (self.parent_path() / kHttpHelperProgram).string();
}

// The clock starts here, after the helper was spawned. started_ is declared before deadline_ in
// the class, so it is already set when deadline_ is worked out from it.
HttpExchange::HttpExchange(ChildProcess helper, CancelToken cancelled, const HttpExchangeRequest& request)
    : helper_(std::move(helper)),
      cancelled_(std::move(cancelled)),
      started_(Clock::now()),
      deadline_(started_ + request.deadline),
      body_timeout_(request.body_timeout) {}

HttpExchange::~HttpExchange() = default;  // the child process ends a helper still running

Result<std::unique_ptr<HttpExchange>, HttpExchangeFailure> HttpExchange::start(const HttpExchangeRequest& request,
                                                                               CancelToken cancelled) {
  if (cancelled.is_requested()) return Err(cancelled_failure());
  SpawnOptions options;
  options.program = http_helper_program();
  options.stdin_mode = StdioMode::pipe;
  options.stdout_mode = StdioMode::pipe;
  auto helper = ChildProcess::spawn(options);
  if (!helper) return Err(helper_fault("cannot start the HTTP helper: " + helper.error()));
  std::unique_ptr<HttpExchange> exchange(new HttpExchange(std::move(*helper), std::move(cancelled), request));
  // Room for the helper to read on while the caller works on a piece
  // (the system's limit for a user may be lower: then the default stays).
  (void)::fcntl(exchange->helper_.stdout_pipe().get(), F_SETPIPE_SZ, kAnswerPipeSize);
  if (!set_nonblocking(exchange->helper_.stdin_pipe().get()) ||
      !set_nonblocking(exchange->helper_.stdout_pipe().get())) {
    return Err(exchange->helper_failure(std::string("pipes could not be set up: ") + std::strerror(errno)));
  }
  // The helper takes the whole request before it answers: both share the
  // wait for the head.
  auto head_limit = exchange->deadline_;
  // With a deadline of 30 s and a head time-out of 5 s the wait ends 7 s after started_: the
  // smaller limit plus the grace.
  if (request.head_timeout.count() > 0) head_limit = std::min(head_limit, exchange->started_ + request.head_timeout);
  head_limit += kHelperGrace;
  VOXMERIN_TRY(
      exchange->send_request(encode_http_frame(HttpFrameKind::request, encode_http_request(request)), head_limit));
  const HttpFrame frame = VOXMERIN_TRY(exchange->next_frame(head_limit));
  if (frame.kind == HttpFrameKind::head) {
    auto head = decode_http_head(frame.payload);
    if (!head) return Err(exchange->helper_failure("sent an unreadable head: " + head.error()));
    exchange->head_ = std::move(*head);
    return exchange;
  }
  if (frame.kind == HttpFrameKind::end) {
    auto end = decode_http_end(frame.payload);
    if (!end) return Err(exchange->helper_failure("sent an unreadable end: " + end.error()));
    exchange->finish();
    if (*end) return Err(std::move(**end));
    return Err(helper_fault("the HTTP helper ended the exchange without a response"));
  }
  return Err(exchange->helper_failure("sent body bytes before the head"));
}

// Writes until the pipe is full (EAGAIN), and only then checks the token and the limit, so a
// helper that keeps reading is not cut off.
Result<void, HttpExchangeFailure> HttpExchange::send_request(std::string_view bytes, Clock::time_point limit) {
  const int fd = helper_.stdin_pipe().get();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Err(helper_failure(std::string("took no request: ") + std::strerror(errno)));
    if (cancelled_.is_requested()) return Err(cancel());
    if (Clock::now() >= limit) return Err(wait_failure(limit));
    pollfd pfd{fd, POLLOUT, 0};
    (void)::poll(&pfd, 1, poll_timeout_ms(limit));
  }
  // Closing the pipe tells the helper that the request is complete.
  helper_.stdin_pipe().reset();
  return Ok{};
}

Result<HttpFrame, HttpExchangeFailure> HttpExchange::next_frame(Clock::time_point limit) {
  const int fd = helper_.stdout_pipe().get();
  char buffer[kHttpBodyChunk + kHttpFrameHeaderSize];
  for (;;) {
    auto frame = frames_.next();
    if (!frame) return Err(helper_failure("sent an unreadable answer: " + frame.error()));
    // Frames already received are handed out before the token is checked or more is read.
    if (*frame) return std::move(**frame);
    if (cancelled_.is_requested()) return Err(cancel());
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      frames_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return Err(helper_failure("ended without an answer"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Err(helper_failure(std::string("could not be read: ") + std::strerror(errno)));
    if (Clock::now() >= limit) return Err(wait_failure(limit));
    pollfd pfd{fd, POLLIN, 0};
    (void)::poll(&pfd, 1, poll_timeout_ms(limit));
  }
}

std::string HttpExchange::stop_helper() {
  // Set even if the helper cannot be reaped within a second, so that read() does not go back to
  // the closed pipe.
  ended_ = true;
  helper_.close_pipes();
  // A helper that has ended already keeps its own status: no signal reaches it.
  if (auto reaped = helper_.kill_until(Clock::now() + 1s); reaped && *reaped) return exit_status_text(**reaped);
  return "not ended";
}

HttpExchangeFailure HttpExchange::helper_failure(std::string_view what) {
  const std::string status = stop_helper();
  end_failure_ = helper_fault("the HTTP helper " + std::string(what) + " (" + status + ")");
  return *end_failure_;
}

HttpExchangeFailure HttpExchange::cancel() {
  stop_helper();
  end_failure_ = cancelled_failure();
  return *end_failure_;
}

HttpExchangeFailure HttpExchange::wait_failure(Clock::time_point limit) {
  stop_helper();
  HttpExchangeFailure f;
  f.curl_code = CURLE_OPERATION_TIMEDOUT;
  f.timed_out = true;
  f.message = "the HTTP helper did not answer within " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit - started_).count()) + " ms";
  end_failure_ = f;
  return f;
}

HttpExchange::Clock::time_point HttpExchange::body_limit() const {
  auto limit = deadline_;
  // The body time-out counts anew for each wait while the deadline stays put: with 10 s allowed
  // and 3 s to the deadline, the limit is 5 s away.
  if (body_timeout_.count() > 0) limit = std::min(limit, Clock::now() + body_timeout_);
  return limit + kHelperGrace;
}

void HttpExchange::finish() {
  ended_ = true;
  helper_.close_pipes();
  // The helper ends right after its last frame.
  if (auto reaped = helper_.wait_until(Clock::now() + 1s); !reaped || !*reaped) {
    (void)helper_.kill_until(Clock::now() + 1s);
  }
}

// Gives out what is left of the current body frame before it fetches another, so a call may return
// less than the buffer holds. Bytes received ahead of a failed end are delivered first, and the
// failure comes on a later call. An empty buffer also gives 0, which then does not mean the end of
// the body.
Result<std::size_t, HttpExchangeFailure> HttpExchange::read(std::span<char> buffer) {
  if (buffer.empty()) return std::size_t{0};
  // A loop, because a body frame may be empty.
  while (body_offset_ == body_.size()) {
    if (ended_) {
      if (end_failure_) return Err(*end_failure_);
      return std::size_t{0};
    }
    HttpFrame frame = VOXMERIN_TRY(next_frame(body_limit()));
    if (frame.kind == HttpFrameKind::body) {
      body_ = std::move(frame.payload);
      body_offset_ = 0;
    } else if (frame.kind == HttpFrameKind::end) {
      auto end = decode_http_end(frame.payload);
      if (!end) return Err(helper_failure("sent an unreadable end: " + end.error()));
      end_failure_ = std::move(*end);
      finish();
    } else {
      return Err(helper_failure("sent a second head"));
    }
  }
  const std::size_t n = std::min(buffer.size(), body_.size() - body_offset_);
  std::memcpy(buffer.data(), body_.data() + body_offset_, n);
  body_offset_ += n;
  return n;
}

Result<HttpCollectedResponse, HttpExchangeFailure> collect_http_exchange(const HttpExchangeRequest& request,
                                                                         std::size_t body_limit,
                                                                         CancelToken cancelled) {
  auto exchange = VOXMERIN_TRY(HttpExchange::start(request, std::move(cancelled)));
  HttpCollectedResponse response;
  response.head = exchange->head();
  std::string buffer(kHttpBodyChunk, '\0');
  for (;;) {
    const std::size_t n = VOXMERIN_TRY(exchange->read(std::span<char>(buffer.data(), buffer.size())));
    if (n == 0) return response;
    // One byte past the limit is kept as proof of the excess: with a limit of 1000 and 990 bytes
    // held, a piece of 500 adds 11.
    response.body.append(buffer.data(), std::min(n, body_limit + 1 - response.body.size()));
    if (response.body.size() > body_limit) {
      response.too_large = true;
      return response;  // the exchange ends with it
    }
  }
}

}  // namespace voxmerin::http_exchange
