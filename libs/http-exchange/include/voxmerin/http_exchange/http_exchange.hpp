#pragma once

// An HTTP exchange run by the HTTP helper (voxmerin-http-helper, laid out
// beside the program): the helper is started for the one request, hands back
// the head and then the body as the caller pulls it (it waits while the
// caller does not read), and ends with the exchange.
//
//   HttpExchangeRequest request;
//   request.url = "https://example.org/feed.json";
//   auto exchange = HttpExchange::start(request, cancel);
//   if (exchange) { (*exchange)->head().status; (*exchange)->read(buffer); }
//
// The helper keeps the request's time-outs itself; this side waits as long
// again plus a short grace for a helper that stopped answering, and then ends
// it as a time-out. A cancel token that is set ends the helper and fails the
// exchange within 50 ms. A helper that is missing, crashes or answers
// nonsense fails the exchange (CURLE_FAILED_INIT), never hangs it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "voxmerin/common/cancel_token.hpp"
#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/http_exchange/protocol.hpp"

namespace voxmerin::http_exchange {

inline constexpr std::string_view kHttpHelperProgram = "voxmerin-http-helper";

// The helper: VOXMERIN_HTTP_HELPER when set (tests, whose programs are not
// laid out beside it), else kHttpHelperProgram in the running program's folder.
std::string http_helper_program();

class HttpExchange {
 public:
  // Starts the helper, hands it the request and waits for the response head.
  static Result<std::unique_ptr<HttpExchange>, HttpExchangeFailure> start(const HttpExchangeRequest& request,
                                                                          CancelToken cancelled = {});
  // A helper still running is ended.
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  const HttpResponseHead& head() const { return head_; }
  // Up to buffer.size() body bytes; 0 at the end of the body.
  Result<std::size_t, HttpExchangeFailure> read(std::span<char> buffer);

 private:
  using Clock = std::chrono::steady_clock;
  HttpExchange(ChildProcess helper, CancelToken cancelled, const HttpExchangeRequest& request);

  // Waits for the helper's next frame until `limit`.
  Result<HttpFrame, HttpExchangeFailure> next_frame(Clock::time_point limit);
  Result<void, HttpExchangeFailure> send_request(std::string_view bytes, Clock::time_point limit);
  // The failure of a helper that ended or said something this side cannot
  // read; the helper is ended and reaped first.
  HttpExchangeFailure helper_failure(std::string_view what);
  HttpExchangeFailure cancel();
  HttpExchangeFailure wait_failure(Clock::time_point limit);
  // Ends and reaps the helper; its exit status as text.
  std::string stop_helper();
  Clock::time_point body_limit() const;
  void finish();

  ChildProcess helper_;
  CancelToken cancelled_;
  Clock::time_point started_;
  Clock::time_point deadline_;
  std::chrono::milliseconds body_timeout_{0};
  HttpFrameReader frames_;
  HttpResponseHead head_;
  std::string body_;
  std::size_t body_offset_ = 0;
  bool ended_ = false;
  std::optional<HttpExchangeFailure> end_failure_;
};

// A whole exchange with its body collected, for requests whose answer is
// small: at most `body_limit` bytes are kept; a longer body ends the exchange
// at once and sets `too_large` (the body then holds the first body_limit + 1
// bytes).
struct HttpCollectedResponse {
  HttpResponseHead head;
  std::string body;
  bool too_large = false;
};
Result<HttpCollectedResponse, HttpExchangeFailure> collect_http_exchange(const HttpExchangeRequest& request,
                                                                         std::size_t body_limit,
                                                                         CancelToken cancelled = {});

}  // namespace voxmerin::http_exchange
