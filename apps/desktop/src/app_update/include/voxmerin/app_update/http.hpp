#pragma once

// The update transport: every network request of the updater.
//
//   UpdateNetwork net = UpdateNetwork::from_environment();
//   auto client = make_update_http_client(net, std::chrono::seconds(5));
//   auto response = send_update_request(client, url, std::nullopt, /*cache_bypass=*/true);
//   if (response) { response->status(); response->header("content-length"); response->read(buffer); }
//
// Only https URLs without credentials are fetched. Every request runs in the
// HTTP helper (voxmerin/http_exchange/http_exchange.hpp), which follows no
// redirect: send_update_request follows at most three, same origin only.
// Statuses come back as responses; the body is not read until the caller pulls
// it, at most 64 KiB a read, and is never decompressed (each request asks
// for "Accept-Encoding: identity"). TLS is verified against the system's root
// certificates, plus one extra root when the test-only VOXMERIN_UPDATE_CA_FILE
// names a PEM file; nothing turns verification off. A request that fails to
// connect asks the connectivity probe whether the internet is reachable.
//
// Built on top: the policy and block-map fetches, the range download that
// rebuilds an installer from a plan, and the full installer download.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voxmerin/app_update/block_map.hpp"
#include "voxmerin/app_update/plan.hpp"
#include "voxmerin/app_update/url.hpp"
#include "voxmerin/common/cancel_token.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"

namespace voxmerin::http_exchange {
class HttpExchange;
}

namespace voxmerin::app_update {

inline constexpr std::size_t kUpdateReadChunk = 65'536;

// ---- settings ----

// The settings every update request shares, and what the tests change.
struct UpdateNetwork {
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds head_timeout{30'000};
  std::chrono::milliseconds body_timeout{60'000};  // longest wait for body bytes during a read
  std::string extra_ca_pem;                        // one more trusted root (tests only), PEM text
  std::function<bool()> probe;                     // the connectivity probe of failure classification
  // Set once when the program closes: every request of these settings (the
  // probe's too) then fails within 100 ms, and no new one is sent.
  CancelToken cancelled{};

  // Defaults, the extra root of VOXMERIN_UPDATE_CA_FILE (unreadable: every
  // TLS request then fails as certificate data that does not read), a
  // cancel token of its own and the probe at the configured probe URL.
  static UpdateNetwork from_environment();
};

// One request's client: the shared settings and the overall deadline.
struct UpdateHttpClient {
  UpdateNetwork network;
  std::chrono::milliseconds deadline{5'000};
};
UpdateHttpClient make_update_http_client(const UpdateNetwork& network, std::chrono::milliseconds deadline);

// ceil(bytes / 128 KiB) seconds, at least 300, at most 21,600.
std::uint64_t update_transfer_deadline(std::uint64_t bytes);

// ---- URLs ----

struct UpdateOrigin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const UpdateOrigin&) const = default;
};

// https, no user name, no password; else Network "update URL must use HTTPS
// without embedded credentials".
Result<void, UpdateFailure> check_update_url(const Url& url);
UpdateOrigin update_url_origin(const Url& url);
// The installer URL without fragment and with ".blockmap" after its path.
Result<Url, UpdateFailure> blockmap_url_for_installer(const Url& installer_url);

// ---- one request ----

// A failure of the HTTP client while sending or receiving the head.
struct HttpClientFailure {
  int curl_code = 0;       // CURLcode
  int os_error = 0;        // errno of the failed system call, 0 when none
  long connect_code = 0;   // the proxy's answer to CONNECT, 0 when none
  bool timed_out = false;  // one of our own time-outs (head, body)
  std::string message;     // the client's own description
};

// What a client failure is, before the probe is asked.
enum class TransportFailureClass : std::uint8_t { AccessDenied, NeedsProbe, Timeout, Dns, Tls, Proxy, Network };
TransportFailureClass classify_http_client_failure(const HttpClientFailure& failure);

// The UpdateFailure of a client failure; asks `probe` for NeedsProbe.
UpdateFailure classify_update_transport_error(const HttpClientFailure& failure, const std::function<bool()>& probe);

// A failure while reading a response body.
struct HttpReadError {
  std::string message;
  bool timed_out = false;
  int os_error = 0;
};
// Timeout for a time-out, else Network; "<context>: <error text>".
UpdateFailure update_read_failure(std::string_view context, const HttpReadError& error);

// A final response: status, headers in the order received, unread body.
class UpdateResponse {
 public:
  explicit UpdateResponse(std::unique_ptr<http_exchange::HttpExchange> exchange);
  UpdateResponse(UpdateResponse&&) noexcept;
  UpdateResponse& operator=(UpdateResponse&&) noexcept;
  ~UpdateResponse();

  std::uint16_t status() const;
  // Names as received; values without surrounding white space.
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // The first value of the header `name` (compared ignoring ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
  // Up to buffer.size() body bytes; 0 at the end of the body.
  Result<std::size_t, HttpReadError> read(std::span<char> buffer);

 private:
  std::unique_ptr<http_exchange::HttpExchange> exchange_;
};

struct ByteRangeRequest {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
};

// One GET with the redirects followed here. Headers, in this order:
// "Accept-Encoding: identity", "Range: bytes=<start>-<end-1>" with a range,
// "Cache-Control: no-store" with `cache_bypass`. `requests_sent`, when given,
// is increased before every request (the first and each redirect hop).
Result<UpdateResponse, UpdateFailure> send_update_request(const UpdateHttpClient& client, const Url& url,
                                                          std::optional<ByteRangeRequest> range, bool cache_bypass,
                                                          std::uint64_t* requests_sent = nullptr);

// ---- connectivity probe ----

struct ProbeSettings {
  std::string url;  // https; answers 204 when reachable
  std::string extra_ca_pem;
  std::chrono::milliseconds deadline{3'000};
  CancelToken cancelled{};
};
// True only for an HTTP 204 answer; never fails, never logs.
bool probe_connectivity(const ProbeSettings& settings);
// The same at the configured probe URL (VOXMERIN_CONNECTIVITY_PROBE_URL or
// the build's default).
bool probe_connectivity();

// ---- operations ----

// A Content-Length value: optional '+', then decimal digits fitting 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The policy document's bytes (at most `limit`).
Result<std::string, UpdateFailure> fetch_update_policy(const UpdateHttpClient& client, const Url& policy_url,
                                                       std::uint64_t limit);

// The block map beside an installer: exactly `declared_size` bytes (1 to
// `limit`). `received`, when given, counts the bytes read into the caller's
// counter (its start value plus the bytes so far).
Result<std::string, UpdateFailure> fetch_blockmap(const UpdateNetwork& network, const Url& installer_url,
                                                  std::uint64_t declared_size, std::uint64_t limit,
                                                  std::uint64_t* received = nullptr);

// Range download: rebuilds the new installer into `output_fd` from the plan.
struct ReconstructionContext {
  UpdateNetwork network;
  Url installer_url;
  std::uint64_t installer_size = 0;  // declared
  std::uint64_t range_requests = 0;
  std::uint64_t network_bytes = 0;
  std::uint64_t progress_base = 0;
  std::uint64_t completed_range_bytes = 0;
  // Called after every read of a range body: (base, completed range bytes,
  // bytes of the current range so far).
  std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)> progress;
  std::optional<UpdateFailure> last_failure;
};
Result<void, std::string> reconstruct_installer(const DifferentialPlan& plan, int current_fd, int output_fd,
                                                ReconstructionContext& context);
// "Content-Range contains an invalid number", "Content-Range number is too large".
Result<std::uint64_t, UpdateFailure> parse_content_range_number(std::string_view text);

// Full download: the whole installer into `output_fd`.
struct FullDownloadContext {
  UpdateNetwork network;
  std::uint64_t network_bytes = 0;              // counted on from its value at the start
  std::function<void(std::uint64_t)> progress;  // bytes received by this request so far
};
Result<std::uint64_t, UpdateFailure> download_full_installer(const Url& installer_url, std::uint64_t declared_size,
                                                             int output_fd, FullDownloadContext& context);
Result<void, UpdateFailure> check_installer_content_length(std::uint64_t value, std::uint64_t declared_size);

}  // namespace voxmerin::app_update
