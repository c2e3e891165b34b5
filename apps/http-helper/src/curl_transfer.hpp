#pragma once

// One HTTP exchange on libcurl, driven by this thread through the multi
// interface so that the body is pulled piece by piece: the transfer pauses
// while nobody reads, so a reader that is slow to take the body holds the
// server back instead of filling memory.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "voxmerin/common/result.hpp"
#include "voxmerin/http_exchange/protocol.hpp"

namespace voxmerin::http_helper {

using http_exchange::HttpExchangeFailure;
using http_exchange::HttpExchangeRequest;
using http_exchange::HttpResponseHead;

class CurlTransfer {
 public:
  // Sends the request and waits for the final response head.
  static Result<std::unique_ptr<CurlTransfer>, HttpExchangeFailure> start(const HttpExchangeRequest& request);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  const HttpResponseHead& head() const { return head_; }
  // Up to buffer.size() body bytes; 0 at the end of the body.
  Result<std::size_t, HttpExchangeFailure> read(std::span<char> buffer);

 private:
  CurlTransfer() = default;
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static CURLcode on_ssl_context(CURL* curl, void* ssl_ctx, void* self);

  enum class Wait : std::uint8_t { Head, Body };
  // Drives the transfer until `ready()` or its end; a time-out of ours fails.
  template <class Ready>
  Result<void, HttpExchangeFailure> pump(Ready ready, Wait wait);
  HttpExchangeFailure client_failure(CURLcode code) const;
  // A redirect that the client follows itself: its head is not the answer.
  bool followed_redirect() const;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::string body_to_send_;
  std::string extra_ca_pem_;
  bool follows_redirects_ = false;
  std::chrono::milliseconds head_timeout_{}, body_timeout_{};
  std::chrono::steady_clock::time_point started_{}, deadline_{};

  HttpResponseHead head_;
  bool head_done_ = false;
  std::string pending_;
  std::size_t pending_offset_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

// Adds the certificates of `pem` to the trusted roots of an OpenSSL context
// (an SSL_CTX*, as libcurl's CURLOPT_SSL_CTX_FUNCTION hands it). False when
// `pem` holds none.
bool add_extra_ca_roots(void* ssl_ctx, std::string_view pem);

}  // namespace voxmerin::http_helper
