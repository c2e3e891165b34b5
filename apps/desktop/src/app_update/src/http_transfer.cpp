/*
 * Runs one HTTPS GET on the calling thread and hands the body out piece by piece. start sets up
 * the curl handles and pumps until the final response head is in; read then serves bytes from
 * pending_ and pumps again only when that buffer is empty. pump drives curl, which calls back into
 * on_header and on_body, and these share head_done_, pending_ and paused_ with the waiting code.
 * When too much is unread, on_body pauses the transfer, and the next read that finds the buffer
 * empty resumes it.
 */
#include "http_transfer.hpp"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace voxmerin::app_update {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only the tail loses CR and LF as well, so " text \r\n" becomes "text" and a bare line end
// becomes empty, which on_header takes as the end of a head.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

Result<std::unique_ptr<HttpTransfer>, HttpClientFailure> HttpTransfer::start(const TransferRequest& request) {
  global_init();
  std::unique_ptr<HttpTransfer> t(new HttpTransfer());
  t->multi_ = curl_multi_init();
  t->easy_ = curl_easy_init();
  if (t->multi_ == nullptr || t->easy_ == nullptr) {
    return Err(HttpClientFailure{CURLE_OUT_OF_MEMORY, 0, 0, false, "cannot create an HTTP client"});
  }
  t->extra_ca_pem_ = request.extra_ca_pem;
  t->cancelled_ = request.cancelled;
  t->head_timeout_ = request.head_timeout;
  t->body_timeout_ = request.body_timeout;
  for (const auto& header : request.headers) t->header_list_ = curl_slist_append(t->header_list_, header.c_str());

  CURL* e = t->easy_;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Without this, a proxy's 200 reply to CONNECT would reach on_header and set head_done_ before
  // the server itself has answered.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline.count()));
  // curl keeps only the pointer to this list, so it has to live as long as the easy handle; the
  // destructor frees it last.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list_);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (!t->extra_ca_pem_.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &HttpTransfer::on_ssl_context);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
  }
  t->started_ = Clock::now();
  t->deadline_ = t->started_ + request.deadline;
  curl_multi_add_handle(t->multi_, e);

  auto head = t->pump([&] { return t->head_done_; }, Wait::Head);
  if (!head) return Err(std::move(head).error());
  // pump also returns Ok when the transfer ends, so an end without a usable head becomes an error
  // here, even if curl reported none.
  if (!t->head_done_) {
    return Err(t->client_failure(t->result_ == CURLE_OK ? CURLE_GOT_NOTHING : t->result_));
  }
  return t;
}

HttpTransfer::~HttpTransfer() {
  // The easy handle must leave the multi handle before either is cleaned up. One of them can be
  // null if start gave up early.
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  curl_slist_free_all(header_list_);
}

std::size_t HttpTransfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<HttpTransfer*>(self);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response: an interim 1xx one may come before the final one.
    t->headers_.clear();
    t->status_ = 0;
    // "HTTP/1.1 404 Not Found" has its first space at 8, so positions 9 to 11 build 4, 40, 404. A
    // line too short for three digits leaves status_ at 0; a non-digit returns 0 instead of n,
    // which makes curl abort the transfer.
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && space + 4 <= line.size()) {
      unsigned code = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      }
      t->status_ = static_cast<std::uint16_t>(code);
    }
    return n;
  }
  if (trim_ows(line).empty()) {
    // An interim 1xx head ends with a blank line too, but the wait goes on for the final one.
    if (t->status_ >= 200) t->head_done_ = true;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers_.empty()) {
    t->headers_.back().second += ' ';
    t->headers_.back().second += trim_ows(line);
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->headers_.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

std::size_t HttpTransfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<HttpTransfer*>(self);
  const std::size_t n = size * count;
  t->head_done_ = true;
  // After a pause curl delivers the same data again, so nothing is lost by not storing it. The
  // check comes before the append, so the unread part can pass the limit by less than one
  // callback's data.
  if (t->pending_.size() - t->pending_offset_ >= kUpdateReadChunk) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Reading only moves the offset; consumed bytes are dropped here, once all of them have been
  // read.
  if (t->pending_offset_ > 0 && t->pending_offset_ == t->pending_.size()) {
    t->pending_.clear();
    t->pending_offset_ = 0;
  }
  t->pending_.append(data, n);
  return n;
}

bool add_extra_ca_roots(void* ssl_ctx, std::string_view pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  int added = 0;
  // Stops at the end of the data or at the first block that does not parse. Either way OpenSSL
  // queues an error, cleared below so that later TLS calls do not pick it up. The store takes its
  // own reference, hence the free on each turn.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return added > 0;
}

CURLcode HttpTransfer::on_ssl_context(CURL*, void* ssl_ctx, void* self) {
  return add_extra_ca_roots(ssl_ctx, static_cast<HttpTransfer*>(self)->extra_ca_pem_) ? CURLE_OK
                                                                                      : CURLE_SSL_CACERT_BADFILE;
}

template <class Ready>
Result<void, HttpClientFailure> HttpTransfer::pump(Ready ready, Wait wait) {
  const auto wait_started = Clock::now();
  for (;;) {
    if (ready() || done_) return Ok{};
    if (cancelled_.is_requested()) {
      return Err(HttpClientFailure{CURLE_ABORTED_BY_CALLBACK, 0, 0, false,
                                   "update request cancelled: the program is closing"});
    }
    const auto now = Clock::now();
    auto limit = deadline_;
    std::string what = fmt::format("update request exceeded its deadline of {} ms",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - started_).count());
    // The head limit counts from the start of the request, the body limit from the start of each
    // wait, so a slow but steady body is bound only by the overall deadline. With a deadline of
    // 5000 ms and a head limit of 30000 ms, the deadline comes first and its message is used.
    const auto phase_limit = wait == Wait::Head ? started_ + head_timeout_ : wait_started + body_timeout_;
    if (phase_limit < limit) {
      limit = phase_limit;
      what = wait == Wait::Head ? fmt::format("no response head within {} ms", head_timeout_.count())
                                : fmt::format("no response body data within {} ms", body_timeout_.count());
    }
    if (now >= limit) return Err(HttpClientFailure{CURLE_OPERATION_TIMEDOUT, 0, 0, true, what});
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
      return Err(HttpClientFailure{CURLE_FAILED_INIT, 0, 0, false, curl_multi_strerror(mc)});
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (ready() || done_) return Ok{};
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    // Sleeps at most 100 ms, so a cancel request is noticed soon even on a silent connection. The
    // lower bound of 1 covers a limit that passed during this turn; the next turn reports it.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::clamp<long long>(remaining, 1, 100)), nullptr);
  }
}

HttpClientFailure HttpTransfer::client_failure(CURLcode code) const {
  HttpClientFailure f;
  f.curl_code = code;
  long os_errno = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
  f.os_error = static_cast<int>(os_errno);
  curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &f.connect_code);
  f.message = error_buffer_[0] != '\0' ? std::string(error_buffer_) : std::string(curl_easy_strerror(code));
  return f;
}

Result<std::size_t, HttpReadError> HttpTransfer::read(std::span<char> buffer) {
  const auto take = [&]() -> std::size_t {
    const std::size_t n = std::min(buffer.size(), pending_.size() - pending_offset_);
    std::memcpy(buffer.data(), pending_.data() + pending_offset_, n);
    pending_offset_ += n;
    return n;
  };
  if (buffer.empty()) return std::size_t{0};
  // Bytes received before a failure are handed out first, and the error follows once the buffer is
  // drained. With 10 bytes pending and room for 4, three calls return 4, 4 and 2.
  if (pending_offset_ < pending_.size()) return take();
  if (!done_) {
    if (paused_) {
      // Cleared first because curl may call on_body from inside curl_easy_pause, and that call may
      // pause again.
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    auto pumped = pump([&] { return pending_offset_ < pending_.size(); }, Wait::Body);
    if (!pumped) return Err(HttpReadError{pumped.error().message, true, 0});
    if (pending_offset_ < pending_.size()) return take();
  }
  // For a non-empty buffer, 0 means that the body has ended without an error.
  if (result_ == CURLE_OK) return std::size_t{0};
  const HttpClientFailure f = client_failure(result_);
  return Err(HttpReadError{f.message, result_ == CURLE_OPERATION_TIMEDOUT, f.os_error});
}

}  // namespace voxmerin::app_update
