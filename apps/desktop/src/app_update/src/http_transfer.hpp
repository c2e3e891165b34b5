#pragma once

// One HTTP GET on libcurl, driven by this thread through the multi interface
// so that the caller pulls the body piece by piece (the transfer pauses while
// the caller does not read). Internal to the transport.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "voxmerin/app_update/http.hpp"
#include "voxmerin/common/result.hpp"

namespace voxmerin::app_update {

struct TransferRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value", in order
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds head_timeout{30'000};
  std::chrono::milliseconds body_timeout{60'000};
  std::chrono::milliseconds deadline{5'000};
  std::string extra_ca_pem;
  CancelToken cancelled{};  // set: the transfer ends at its next turn
};

class HttpTransfer {
 public:
  // Sends the request and waits for the response head.
  static Result<std::unique_ptr<HttpTransfer>, HttpClientFailure> start(const TransferRequest& request);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  std::uint16_t status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  Result<std::size_t, HttpReadError> read(std::span<char> buffer);

 private:
  HttpTransfer() = default;
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static CURLcode on_ssl_context(CURL* curl, void* ssl_ctx, void* self);

  enum class Wait : std::uint8_t { Head, Body };
  // Drives the transfer until `ready()` or its end; a time-out of ours fails.
  template <class Ready>
  Result<void, HttpClientFailure> pump(Ready ready, Wait wait);
  HttpClientFailure client_failure(CURLcode code) const;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::string extra_ca_pem_;
  CancelToken cancelled_;
  std::chrono::milliseconds head_timeout_{}, body_timeout_{};
  std::chrono::steady_clock::time_point started_{}, deadline_{};

  std::uint16_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool head_done_ = false;
  std::string pending_;
  std::size_t pending_offset_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace voxmerin::app_update
