#pragma once

// One HTTP exchange as the desktop program and its HTTP helper
// (voxmerin-http-helper) speak it over the helper's standard input and
// output. The program keeps no HTTP or TLS library of its own: every request
// runs in a helper that lives for that request only, so the client and TLS
// code and its memory are gone once the answer is in.
//
// Frames: one kind byte, the payload's length (4 bytes, little-endian), the
// payload. The program writes one request frame and closes the helper's
// input; the helper answers with a head frame, body frames of at most
// kHttpBodyChunk bytes, and one end frame. An exchange that fails before its
// head has only the end frame.
//
// Request, head and end payloads are lists of fields (name, value: each a
// 4-byte little-endian length and its bytes), so that any header byte passes
// unchanged.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voxmerin/common/result.hpp"

namespace voxmerin::http_exchange {

// What the helper is asked to fetch.
struct HttpExchangeRequest {
  std::string method = "GET";                    // "GET" or "POST"
  std::string url;                               // absolute: a URL without a scheme is refused, never guessed
  std::vector<std::string> headers;              // "Name: value", in order
  std::string body;                              // sent with POST
  std::string protocols = "https";               // the schemes allowed, comma-separated: "https", "http,https"
  int max_redirects = 0;                         // 0: a redirect comes back as the response
  bool fail_on_http_error = false;               // a final status of 400 or above fails the exchange
  std::chrono::milliseconds connect_timeout{0};  // 0: the client's default
  std::chrono::milliseconds head_timeout{0};     // from the start; 0: the deadline only
  std::chrono::milliseconds body_timeout{0};     // longest wait for body bytes; 0: the deadline only
  std::chrono::milliseconds deadline{30'000};    // the whole exchange
  std::string extra_ca_pem;                      // one more trusted root (tests only), PEM text

  bool operator==(const HttpExchangeRequest&) const = default;
};

// The final response's status line and headers, in the order received
// (values without surrounding white space).
struct HttpResponseHead {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  bool operator==(const HttpResponseHead&) const = default;
};

// Why an exchange failed. Codes and texts are those of the HTTP client
// (libcurl's CURLcode and its error text), or the program's own where the
// helper itself failed.
struct HttpExchangeFailure {
  int curl_code = 0;                         // CURLcode
  int os_error = 0;                          // errno of the failed system call, 0 when none
  long connect_code = 0;                     // the proxy's answer to CONNECT, 0 when none
  bool timed_out = false;                    // a time-out of the exchange (head, body, deadline)
  bool cancelled = false;                    // the caller's cancel token was set
  std::optional<std::uint16_t> http_status;  // with fail_on_http_error: the status that failed it
  std::string message;

  bool operator==(const HttpExchangeFailure&) const = default;
};

// ---- frames ----

enum class HttpFrameKind : char { request = 'Q', head = 'H', body = 'B', end = 'E' };

inline constexpr std::size_t kHttpBodyChunk = 65'536;
// No frame is larger: a request's body included, which keeps a request and
// its answer's pieces in memory at once.
inline constexpr std::size_t kHttpFrameLimit = 64u << 20;
inline constexpr std::size_t kHttpFrameHeaderSize = 5;

std::string encode_http_frame(HttpFrameKind kind, std::string_view payload);

struct HttpFrame {
  HttpFrameKind kind = HttpFrameKind::end;
  std::string payload;
};

// Cuts frames out of a byte stream fed in pieces of any size.
class HttpFrameReader {
 public:
  void feed(std::string_view bytes) { pending_.append(bytes); }
  // The next whole frame; nothing while it is incomplete; an error for an
  // unknown kind or a length over kHttpFrameLimit.
  Result<std::optional<HttpFrame>, std::string> next();
  // Bytes fed that no whole frame holds yet.
  std::size_t buffered() const { return pending_.size() - offset_; }

 private:
  std::string pending_;
  std::size_t offset_ = 0;
};

// ---- payloads ----

std::string encode_http_request(const HttpExchangeRequest& request);
Result<HttpExchangeRequest, std::string> decode_http_request(std::string_view payload);

std::string encode_http_head(const HttpResponseHead& head);
Result<HttpResponseHead, std::string> decode_http_head(std::string_view payload);

// The end of an exchange: nothing for a success, else its failure.
std::string encode_http_end(const std::optional<HttpExchangeFailure>& failure);
Result<std::optional<HttpExchangeFailure>, std::string> decode_http_end(std::string_view payload);

}  // namespace voxmerin::http_exchange
