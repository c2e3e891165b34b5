/*
 * Runs one HTTP exchange on libcurl's multi interface without a thread of its own. Starting a
 * transfer sets the options and pumps until the final response head is in; each read then hands
 * out buffered body bytes and pumps again only when the buffer is used up. libcurl's callbacks
 * fill the head and the buffer while the pump or an unpause is running, so all state is touched
 * from the calling thread. The end of the transfer is kept as a result code, which a read reports
 * once the bytes received before it are taken.
 */
#include "curl_transfer.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "voxmerin/common/utf.hpp"

namespace voxmerin::http_helper {
namespace {

using Clock = std::chrono::steady_clock;

// The global setup must happen once per process, before any handle is created, so concurrent first
// calls wait for the one that does it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Line ends are stripped at the back only, which lets a bare CRLF line come out empty. The result
// points into the argument and must not outlive it.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// For failures found here rather than reported by the transfer, so no system error or proxy code
// is filled in.
HttpExchangeFailure plain_failure(CURLcode code, std::string message, bool timed_out = false) {
  HttpExchangeFailure f;
  f.curl_code = code;
  f.timed_out = timed_out;
  f.message = std::move(message);
  return f;
}

// A URL with its scheme: libcurl would guess one for "example.org/path".
bool is_absolute_url(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // Unknown schemes pass this check, which is about the form alone. Which schemes may be used is
  // decided by the protocol list set on the handle.
  return url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<std::unique_ptr<CurlTransfer>, HttpExchangeFailure> CurlTransfer::start(const HttpExchangeRequest& request) {
  global_init();
  if (!is_absolute_url(request.url)) return Err(plain_failure(CURLE_URL_MALFORMAT, "the URL is not absolute"));
  // From here on the destructor releases whatever was created, so the early returns below need no
  // clean-up of their own.
  std::unique_ptr<CurlTransfer> t(new CurlTransfer());
  t->multi_ = curl_multi_init();
  t->easy_ = curl_easy_init();
  if (t->multi_ == nullptr || t->easy_ == nullptr) {
    return Err(plain_failure(CURLE_OUT_OF_MEMORY, "cannot create an HTTP client"));
  }
  t->extra_ca_pem_ = request.extra_ca_pem;
  // libcurl does not copy the POST body but keeps a pointer to it, so the transfer needs its own
  // copy that lives as long as the handle.
  t->body_to_send_ = request.body;
  t->follows_redirects_ = request.max_redirects > 0;
  t->head_timeout_ = request.head_timeout;
  t->body_timeout_ = request.body_timeout;
  for (const auto& header : request.headers) t->header_list_ = curl_slist_append(t->header_list_, header.c_str());

  CURL* e = t->easy_;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Any method other than POST is sent as GET.
  if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_to_send_.data());
    // The explicit size lets a body contain zero bytes; without it libcurl would measure the body
    // as a C string.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_to_send_.size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  // Redirects are held to the same schemes as the first URL, so a server cannot lead the client to
  // another protocol.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t->follows_redirects_ ? 1L : 0L);
  if (t->follows_redirects_) curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(e, CURLOPT_FAILONERROR, request.fail_on_http_error ? 1L : 0L);
  // The body is passed on as it was sent, so a Content-Encoding header in the head still describes
  // the bytes.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Without this a proxy's reply to CONNECT would reach on_header, and its 200 with the empty line
  // after it would pass for the final head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Zero leaves libcurl's own default connect timeout in place.
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline.count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list_);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (!t->extra_ca_pem_.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &CurlTransfer::on_ssl_context);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
  }
  // The clock starts before the transfer is added, so name lookup and connecting count towards the
  // head timeout and the deadline.
  t->started_ = Clock::now();
  t->deadline_ = t->started_ + request.deadline;
  curl_multi_add_handle(t->multi_, e);

  VOXMERIN_TRY(t->pump([&] { return t->head_done_; }, Wait::Head));
  // The transfer ended without a final head. If libcurl calls that a success, it is reported as an
  // empty reply.
  if (!t->head_done_) {
    return Err(t->client_failure(t->result_ == CURLE_OK ? CURLE_GOT_NOTHING : t->result_));
  }
  return t;
}

// The easy handle leaves the multi handle before either is cleaned up, and the header list goes
// last because the easy handle refers to it until then. Either handle may be null when start gave
// up early.
CurlTransfer::~CurlTransfer() {
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  curl_slist_free_all(header_list_);
}

// A redirect status without a Location header is not followed, so its head is the final answer.
// The headers must be complete when this is asked, which holds at the empty line.
bool CurlTransfer::followed_redirect() const {
  if (!follows_redirects_ || !is_redirect_status(head_.status)) return false;
  return std::any_of(head_.headers.begin(), head_.headers.end(),
                     [](const auto& header) { return ascii_lower(header.first) == "location"; });
}

// libcurl hands over one header line per call. Returning anything but the line's length aborts the
// transfer.
std::size_t CurlTransfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response: an interim 1xx one, or a redirect followed here, may
    // come before the final one.
    t->head_.headers.clear();
    t->head_.status = 0;
    const std::size_t space = line.find(' ');
    // The check leaves room for three digits after the space. In "HTTP/1.1 200 OK" the space is at
    // 8, and the digits at 9 to 11 build 2, 20, 200. A shorter line leaves the status at 0, which
    // the empty line does not accept as final.
    if (space != std::string_view::npos && space + 4 <= line.size()) {
      unsigned code = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      }
      t->head_.status = static_cast<std::uint16_t>(code);
    }
    return n;
  }
  if (trim_ows(line).empty()) {
    // The empty line ends a head, but an interim 1xx or a redirect followed here is passed over,
    // and the next status line starts afresh.
    if (t->head_.status >= 200 && !t->followed_redirect()) t->head_done_ = true;
    return n;
  }
  auto& headers = t->head_.headers;
  // A line that starts with blanks continues the previous value, joined by one space: "one"
  // followed by "  two" becomes "one two".
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().second += ' ';
    headers.back().second += trim_ows(line);
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // Names keep their case, and repeated headers stay separate entries in the order of arrival.
  headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

std::size_t CurlTransfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  const std::size_t n = size * count;
  t->head_done_ = true;
  // With a full chunk unread, the piece is refused, not stored: libcurl keeps it and delivers it
  // again after the unpause. The buffer therefore stays below one chunk plus one piece from
  // libcurl.
  if (t->pending_.size() - t->pending_offset_ >= http_exchange::kHttpBodyChunk) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->pending_offset_ > 0 && t->pending_offset_ == t->pending_.size()) {
    t->pending_.clear();
    t->pending_offset_ = 0;
  }
  t->pending_.append(data, n);
  return n;
}

// The context owns the store, so it is not freed here. The memory BIO reads the text in place,
// without a copy.
bool add_extra_ca_roots(void* ssl_ctx, std::string_view pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so the certificate is freed here whether or not it was
    // added.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  // The loop ends on a failed read, even at the normal end of the text, and that leaves an error
  // queued. Later TLS calls could take it for their own.
  ERR_clear_error();
  return added > 0;
}

// An error here ends the transfer, so a request whose extra roots cannot be loaded fails instead
// of going on without them.
CURLcode CurlTransfer::on_ssl_context(CURL*, void* ssl_ctx, void* self) {
  return add_extra_ca_roots(ssl_ctx, static_cast<CurlTransfer*>(self)->extra_ca_pem_) ? CURLE_OK
                                                                                      : CURLE_SSL_CACERT_BADFILE;
}

template <class Ready>
Result<void, HttpExchangeFailure> CurlTransfer::pump(Ready ready, Wait wait) {
  const auto wait_started = Clock::now();
  for (;;) {
    if (ready() || done_) return Ok{};
    const auto now = Clock::now();
    auto limit = deadline_;
    std::string what =
        "request exceeded its deadline of " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - started_).count()) + " ms";
    const std::chrono::milliseconds phase = wait == Wait::Head ? head_timeout_ : body_timeout_;
    // The head limit counts from the start of the transfer, the body limit from this call, so the
    // latter bounds one wait and not the whole body. The deadline wins if it comes first: with 60
    // s in all and a 20 s body limit, a wait begun at 50 s ends at 60 s. A phase of zero has no
    // limit of its own.
    const auto phase_limit = (wait == Wait::Head ? started_ : wait_started) + phase;
    if (phase.count() > 0 && phase_limit < limit) {
      limit = phase_limit;
      what = wait == Wait::Head ? "no response head within " + std::to_string(phase.count()) + " ms"
                                : "no response body data within " + std::to_string(phase.count()) + " ms";
    }
    if (now >= limit) return Err(plain_failure(CURLE_OPERATION_TIMEDOUT, what, true));
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
      return Err(plain_failure(CURLE_FAILED_INIT, curl_multi_strerror(mc)));
    }
    int left = 0;
    // The multi handle holds a single transfer, so a DONE message can only be about this one.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    // Checked again before polling, so data that has just arrived is not held up by a wait.
    if (ready() || done_) return Ok{};
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    // Waits between 1 and 100 ms: 250 ms left gives 100, and a limit already passed gives 1, after
    // which the loop reports the timeout. Socket activity ends the wait sooner.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::clamp<long long>(remaining, 1, 100)), nullptr);
  }
}

HttpExchangeFailure CurlTransfer::client_failure(CURLcode code) const {
  HttpExchangeFailure f;
  f.curl_code = code;
  long os_errno = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
  f.os_error = static_cast<int>(os_errno);
  curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &f.connect_code);
  f.timed_out = code == CURLE_OPERATION_TIMEDOUT;
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    f.http_status = static_cast<std::uint16_t>(status);
  }
  // libcurl's detailed text is preferred; the buffer stays empty for some errors, and then the
  // general text for the code is used.
  f.message = error_buffer_[0] != '\0' ? std::string(error_buffer_) : std::string(curl_easy_strerror(code));
  return f;
}

Result<std::size_t, HttpExchangeFailure> CurlTransfer::read(std::span<char> buffer) {
  const auto take = [&]() -> std::size_t {
    const std::size_t n = std::min(buffer.size(), pending_.size() - pending_offset_);
    std::memcpy(buffer.data(), pending_.data() + pending_offset_, n);
    pending_offset_ += n;
    return n;
  };
  // This 0 looks the same as the end of the body, so a caller that reads to the end must pass a
  // buffer with room.
  if (buffer.empty()) return std::size_t{0};
  // Buffered bytes go out first, even when the transfer has already failed. With 10 bytes waiting
  // and room for 4, three reads return 4, 4 and 2.
  if (pending_offset_ < pending_.size()) return take();
  if (!done_) {
    if (paused_) {
      // Cleared before the call because libcurl may run on_body inside it, and that may pause the
      // transfer again.
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    VOXMERIN_TRY(pump([&] { return pending_offset_ < pending_.size(); }, Wait::Body));
    if (pending_offset_ < pending_.size()) return take();
  }
  if (result_ == CURLE_OK) return std::size_t{0};
  return Err(client_failure(result_));
}

}  // namespace voxmerin::http_helper
