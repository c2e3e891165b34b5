/*
 * Sends update requests and moves their bodies into memory or an output descriptor, under limits
 * on size, time and redirects. The fetches of policy, block map, ranges and whole installer all go
 * through send_update_request, check status and headers, and then read with either a size cap or
 * an exact length. A differential update walks its plan in order, appending cached bytes or a
 * downloaded range at the output's current position. Transport errors are sorted into failure
 * kinds, if need be with a connectivity probe, and byte counts and progress run through the
 * caller's context.
 */
#include "voxmerin/app_update/http.hpp"

// libcurl's codes only: the requests run in the HTTP helper.
#include <curl/curl.h>
#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "voxmerin/app_update/config.hpp"
#include "voxmerin/app_update/failure.hpp"
#include "voxmerin/http_exchange/http_exchange.hpp"
#include "voxmerin/model_runner_protocol/io.hpp"

namespace voxmerin::app_update {
namespace {

constexpr std::string_view kUrlRuleText = "update URL must use HTTPS without embedded credentials";

UpdateFailure failure(UpdateFailureVariant variant, std::string_view message) {
  return update_failure_from_text(failure_kind(variant), message);
}

constexpr std::string_view kCancelledText = "update request cancelled: the program is closing";

// The failure of an exchange as the update transport classifies it.
HttpClientFailure client_failure(const http_exchange::HttpExchangeFailure& f) {
  // A cancelled exchange keeps its curl code but loses the time-out flag, errno and proxy code, so
  // classification rests on the curl code alone.
  if (f.cancelled) return HttpClientFailure{f.curl_code, 0, 0, false, std::string(kCancelledText)};
  return HttpClientFailure{f.curl_code, f.os_error, f.connect_code, f.timed_out, f.message};
}

// The error value under a client or read failure, for its causes.
AnyError underlying_error(int os_error, const std::string& message) {
  // An errno of 0 means the system reported no error; the message itself then becomes the cause.
  if (os_error != 0) return AnyError(IoError::from_errno(os_error));
  return AnyError(OpaqueError{message});
}

// Lets through tab and the bytes 0x20 to 0x7E. Callers run it before parsing a header or quoting
// it in a message. An empty value passes, so emptiness is left to the parsers.
bool visible_ascii(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// A file that cannot be opened gives an empty string, not an error; from_environment tests for
// exactly that.
std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "HTTP response exceeds the <limit>-byte limit"
std::string limit_text(std::uint64_t limit) { return fmt::format("HTTP response exceeds the {}-byte limit", limit); }

// Reads a whole body of at most `limit` bytes (limit + 1 are read at most).
// `on_read` sees the total after every read that returned bytes.
template <class OnRead>
Result<std::string, UpdateFailure> read_limited_body(UpdateResponse& response, std::uint64_t limit,
                                                     UpdateFailureVariant over_limit, OnRead on_read) {
  std::string body;
  std::vector<char> buffer(kUpdateReadChunk);
  // The one byte beyond the limit tells a body that just fits from one that is too long. With a
  // limit of 10, a 10-byte body leads to one more read of 1 byte, which returns 0 and ends the
  // loop; an 11-byte body reaches size 11 and fails below.
  while (body.size() <= limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit + 1 - body.size()));
    auto n = response.read(std::span<char>(buffer.data(), want));
    if (!n) return Err(update_read_failure("read update response", n.error()));
    if (*n == 0) break;
    body.append(buffer.data(), *n);
    on_read(body.size());
  }
  if (body.size() > limit) return Err(update_failure_from_text(failure_kind(over_limit), limit_text(limit)));
  return body;
}

// Fails when a readable Content-Length above `limit` was announced.
Result<void, UpdateFailure> check_announced_length(const UpdateResponse& response, std::uint64_t limit,
                                                   UpdateFailureVariant over_limit) {
  // This is only an early refusal before the body is read. A missing or unreadable length is let
  // through, because read_limited_body enforces the limit on the bytes that really arrive.
  const auto value = response.header("content-length");
  if (!value || !visible_ascii(*value)) return Ok{};
  const auto length = parse_content_length(*value);
  if (length && *length > limit) return Err(update_failure_from_text(failure_kind(over_limit), limit_text(limit)));
  return Ok{};
}

// Gives the largest 64-bit value instead of wrapping, so a byte counter can stick at the top but
// never jump back to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// A failed write of the output file: its text and errno (0 for a write that
// accepted nothing).
struct WriteFailure {
  std::string message;
  int os_error = 0;
};

// write may accept fewer bytes than asked, so the loop advances until nothing is left. A call
// interrupted by a signal is repeated with the same data.
Result<void, WriteFailure> write_output(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(WriteFailure{IoError::from_errno(errno).display(), errno});
    }
    // A write that accepts nothing would otherwise keep this loop running for ever.
    if (n == 0) return Err(WriteFailure{"failed to write whole buffer", 0});
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Ok{};
}

UpdateFailure output_write_failure(std::string_view context, const WriteFailure& f) {
  return update_failure_with_error_causes(failure(UpdateFailureVariant::Io, fmt::format("{}: {}", context, f.message)),
                                          underlying_error(f.os_error, f.message));
}

// What differs between the body of a range and that of a whole installer.
struct ExactBodyRules {
  std::string_view read_context;
  std::string_view finish_context;
  std::string_view write_context;
  // The callback gets all three counts because the callers word the failure differently: the range
  // text names the bytes remaining, the full-download text the bytes received and the length.
  UpdateFailure (*truncated)(std::uint64_t received, std::uint64_t remaining, std::uint64_t length);
  UpdateFailure (*overlong)();
};

// Copies exactly `length` body bytes into `output_fd`, in reads of at most
// 64 KiB; `on_received` sees the bytes received so far after every read
// (before the write), and once more when one byte too many arrives.
Result<void, UpdateFailure> copy_exact_body(UpdateResponse& response, std::uint64_t length, int output_fd,
                                            const ExactBodyRules& rules,
                                            const std::function<void(std::uint64_t)>& on_received) {
  // received + remaining equals length after each pass of the loop.
  std::uint64_t remaining = length, received = 0;
  std::vector<char> buffer(kUpdateReadChunk);
  while (remaining > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    auto n = response.read(std::span<char>(buffer.data(), want));
    if (!n) return Err(update_read_failure(rules.read_context, n.error()));
    // The body ended while bytes were still due. What was already written stays in the output
    // file.
    if (*n == 0) return Err(rules.truncated(received, remaining, length));
    received += *n;
    remaining -= *n;
    // Reporting before the write means bytes that came over the network are counted even if the
    // disk then refuses them.
    on_received(received);
    if (auto written = write_output(output_fd, buffer.data(), *n); !written) {
      return Err(output_write_failure(rules.write_context, written.error()));
    }
  }
  // Asks for one byte more to prove that the body ends here. That byte is counted as received but
  // never written, so the output holds exactly length bytes even when the body is refused.
  char extra = 0;
  auto n = response.read(std::span<char>(&extra, 1));
  if (!n) return Err(update_read_failure(rules.finish_context, n.error()));
  if (*n == 0) return Ok{};
  on_received(saturating_add(received, 1));
  return Err(rules.overlong());
}

// The identity coding rule of installer bodies: absent, or "identity" in any case.
bool identity_coding(const UpdateResponse& response) {
  const auto coding = response.header("content-encoding");
  if (!coding) return true;
  // Setting bit 0x20 folds ASCII capitals to small letters, as in 'I' 0x49 to 0x69. The size check
  // comes first because the loop reads eight characters. A list such as "identity, gzip" fails on
  // its length.
  if (coding->size() != 8 || !visible_ascii(*coding)) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if ((static_cast<unsigned char>((*coding)[i]) | 0x20) != static_cast<unsigned char>("identity"[i])) return false;
  }
  return true;
}

}  // namespace

// ---- settings ----

UpdateNetwork UpdateNetwork::from_environment() {
  UpdateNetwork network;
  if (auto ca = update_extra_ca_file()) {
    network.extra_ca_pem = read_text_file(*ca);
    // An unreadable file still asks for an extra root, which then fails.
    if (network.extra_ca_pem.empty()) network.extra_ca_pem = "unreadable";
  }
  // Both values are captured by copy because network is a local that is returned. Changing
  // extra_ca_pem on the result later does not change what the probe uses.
  network.probe = [pem = network.extra_ca_pem, cancelled = network.cancelled] {
    return probe_connectivity(
        ProbeSettings{connectivity_probe_url(), pem, std::chrono::milliseconds(3'000), cancelled});
  };
  return network;
}

UpdateHttpClient make_update_http_client(const UpdateNetwork& network, std::chrono::milliseconds deadline) {
  return UpdateHttpClient{network, deadline};
}

// Allows one second for each 131072 bytes, rounded up, and keeps the result between 300 and 21600
// seconds. 1 MiB would need 8 seconds and gets 300; 100 MiB gets 800; the largest accepted
// installer, 2147483648 bytes, gets 16384.
std::uint64_t update_transfer_deadline(std::uint64_t bytes) {
  const std::uint64_t seconds = bytes / 131'072 + (bytes % 131'072 != 0 ? 1 : 0);
  return std::clamp<std::uint64_t>(seconds, 300, 21'600);
}

// ---- URLs ----

Result<void, UpdateFailure> check_update_url(const Url& url) {
  // Applied to the first URL and again to each redirect target, so a redirect cannot bring in
  // another scheme or a user name and password.
  if (url.scheme() != "https" || !url.username().empty() || !url.password().empty()) {
    return Err(failure(UpdateFailureVariant::Network, kUrlRuleText));
  }
  return Ok{};
}

UpdateOrigin update_url_origin(const Url& url) {
  std::string scheme = url.scheme(), host = url.host();
  for (char& c : scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  for (char& c : host) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return UpdateOrigin{std::move(scheme), std::move(host), url.port().value_or(url.default_port())};
}

// The suffix goes on the path, not on the end of the URL text, where a query would swallow it. The
// installer URL itself is left unchanged, as the work is done on a copy.
Result<Url, UpdateFailure> blockmap_url_for_installer(const Url& installer_url) {
  if (!installer_url.hierarchical() || installer_url.path().empty()) {
    return Err(failure(UpdateFailureVariant::InvalidManifest, "installer URL cannot be extended with .blockmap"));
  }
  Url url = installer_url;
  url.remove_fragment();
  url.append_to_path(".blockmap");
  return url;
}

// ---- failures ----

TransportFailureClass classify_http_client_failure(const HttpClientFailure& f) {
  // The order of the tests matters: a time-out wins over a proxy answer, and both win over the
  // curl code.
  if (f.timed_out) return TransportFailureClass::Timeout;
  // A code of 0 means no proxy answer was recorded. A proxy that refuses the tunnel with 407, for
  // example, is classed as Proxy whatever curl code came with it.
  if (f.connect_code != 0 && (f.connect_code < 200 || f.connect_code > 299)) return TransportFailureClass::Proxy;
  switch (static_cast<CURLcode>(f.curl_code)) {
    case CURLE_OPERATION_TIMEDOUT: return TransportFailureClass::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST: return TransportFailureClass::Dns;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: return TransportFailureClass::Proxy;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED: return TransportFailureClass::Tls;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      // A permission error means this machine refused the connection, so asking the network would
      // tell nothing. With other errors on these codes, either the server or the whole connection
      // may be down, which only the probe can separate.
      if (f.os_error == EACCES || f.os_error == EPERM) return TransportFailureClass::AccessDenied;
      return TransportFailureClass::NeedsProbe;
    default: return TransportFailureClass::Network;
  }
}

// The probe sends a request of its own, so it runs only for NeedsProbe; the other classes map
// straight to a variant. A missing probe counts like a failed one and gives
// ConnectivityUnconfirmed.
UpdateFailure classify_update_transport_error(const HttpClientFailure& f, const std::function<bool()>& probe) {
  UpdateFailureVariant variant = UpdateFailureVariant::Network;
  switch (classify_http_client_failure(f)) {
    case TransportFailureClass::AccessDenied: variant = UpdateFailureVariant::AccessDenied; break;
    case TransportFailureClass::NeedsProbe:
      variant =
          (probe && probe()) ? UpdateFailureVariant::ServerUnreachable : UpdateFailureVariant::ConnectivityUnconfirmed;
      break;
    case TransportFailureClass::Timeout: variant = UpdateFailureVariant::Timeout; break;
    case TransportFailureClass::Dns: variant = UpdateFailureVariant::Dns; break;
    case TransportFailureClass::Tls: variant = UpdateFailureVariant::Tls; break;
    case TransportFailureClass::Proxy: variant = UpdateFailureVariant::Proxy; break;
    case TransportFailureClass::Network: variant = UpdateFailureVariant::Network; break;
  }
  return update_failure_with_error_causes(failure(variant, f.message), underlying_error(f.os_error, f.message));
}

// Failures in the middle of a body are only split into Timeout and Network, without a probe.
// ETIMEDOUT counts as a time-out even when the exchange did not set its flag.
UpdateFailure update_read_failure(std::string_view context, const HttpReadError& error) {
  const bool timed_out = error.timed_out || error.os_error == ETIMEDOUT;
  return update_failure_with_error_causes(
      failure(timed_out ? UpdateFailureVariant::Timeout : UpdateFailureVariant::Network,
              fmt::format("{}: {}", context, error.message)),
      underlying_error(error.os_error, error.message));
}

// ---- the response ----

UpdateResponse::UpdateResponse(std::unique_ptr<http_exchange::HttpExchange> exchange)
    : exchange_(std::move(exchange)) {}
// A move leaves exchange_ null in the source, and the other methods dereference it without a
// check, so a moved-from response may only be assigned to or destroyed.
UpdateResponse::UpdateResponse(UpdateResponse&&) noexcept = default;
UpdateResponse& UpdateResponse::operator=(UpdateResponse&&) noexcept = default;
UpdateResponse::~UpdateResponse() = default;

std::uint16_t UpdateResponse::status() const { return exchange_->head().status; }
const std::vector<std::pair<std::string, std::string>>& UpdateResponse::headers() const {
  return exchange_->head().headers;
}
// Compares names without regard to case and returns the first match, so later headers of the same
// name are ignored. The view points into the exchange's header list and must not outlive the
// response.
std::optional<std::string_view> UpdateResponse::header(std::string_view name) const {
  for (const auto& [key, value] : exchange_->head().headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      same = (static_cast<unsigned char>(key[i]) | 0x20) == (static_cast<unsigned char>(name[i]) | 0x20);
    }
    if (same) return std::string_view(value);
  }
  return std::nullopt;
}
// A result of 0 is taken by the read loops as the end of the body. A cancelled read carries the
// time-out flag, so update_read_failure turns it into a Timeout.
Result<std::size_t, HttpReadError> UpdateResponse::read(std::span<char> buffer) {
  auto n = exchange_->read(buffer);
  if (n) return *n;
  const http_exchange::HttpExchangeFailure& f = n.error();
  // A cancel met while reading ends the read as a time-out does.
  if (f.cancelled) return Err(HttpReadError{std::string(kCancelledText), true, 0});
  return Err(HttpReadError{f.message, f.timed_out, f.os_error});
}

// ---- one request ----

Result<UpdateResponse, UpdateFailure> send_update_request(const UpdateHttpClient& client, const Url& url,
                                                          std::optional<ByteRangeRequest> range, bool cache_bypass,
                                                          std::uint64_t* requests_sent) {
  // A refused URL returns before anything is sent or counted in requests_sent.
  if (auto ok = check_update_url(url); !ok) return Err(std::move(ok).error());
  // The origin is taken once from the first URL. Each redirect is measured against it, so a chain
  // of hops cannot drift away step by step.
  const UpdateOrigin origin = update_url_origin(url);
  Url current = url;
  const auto started = std::chrono::steady_clock::now();
  for (int hops = 0;; ++hops) {
    http_exchange::HttpExchangeRequest request;
    request.url = current.href();
    request.headers.push_back("Accept-Encoding: identity");
    // The range has an exclusive end while the header wants the last byte: start 0 and end 100
    // become bytes=0-99. end must be greater than start, since an end of 0 would wrap round.
    if (range) request.headers.push_back(fmt::format("Range: bytes={}-{}", range->start, range->end - 1));
    if (cache_bypass) request.headers.push_back("Cache-Control: no-store");
    request.connect_timeout = client.network.connect_timeout;
    request.head_timeout = client.network.head_timeout;
    request.body_timeout = client.network.body_timeout;
    // The hops of one request share its overall deadline.
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The lower bound keeps a used-up budget from turning zero or negative. Of a 300-second
    // deadline, 1 second is left after 299 and 1 millisecond after 301.
    request.deadline = std::max(client.deadline - spent, std::chrono::milliseconds(1));
    request.extra_ca_pem = client.network.extra_ca_pem;
    // Counted before the start, so failed attempts and redirect hops are included. At the largest
    // value the counter stays put.
    if (requests_sent != nullptr && *requests_sent != std::numeric_limits<std::uint64_t>::max()) ++*requests_sent;
    auto exchange = http_exchange::HttpExchange::start(request, client.network.cancelled);
    if (!exchange) return Err(classify_update_transport_error(client_failure(exchange.error()), client.network.probe));
    UpdateResponse response(std::move(exchange).value());
    const std::uint16_t status = response.status();
    // Whatever is not one of these redirects goes back to the caller, including 304 and error
    // statuses, so each caller must check the status itself.
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return response;

    // hops starts at 0, so three redirects are followed and a fourth redirect answer fails, after
    // at most four requests.
    if (hops == 3) return Err(failure(UpdateFailureVariant::Network, "update request exceeded three redirects"));
    const auto location = response.header("location");
    if (!location || !visible_ascii(*location)) {
      return Err(failure(UpdateFailureVariant::Network, "update redirect has no valid Location header"));
    }
    // A relative Location is resolved against the URL of this hop, not the one the caller gave.
    auto target = Url::parse(*location, &current);
    if (!target) return Err(failure(UpdateFailureVariant::Network, "invalid update redirect URL: " + target.error()));
    // Both checks come before the next round of the loop, so nothing is sent to a target that
    // fails them.
    if (auto ok = check_update_url(*target); !ok) return Err(std::move(ok).error());
    if (update_url_origin(*target) != origin) {
      return Err(
          failure(UpdateFailureVariant::Network, "cross-origin or HTTPS-downgrade update redirect was rejected"));
    }
    current = std::move(target).value();
  }
}

// ---- connectivity probe ----

bool probe_connectivity(const ProbeSettings& settings) {
  // Uses the exchange directly, not send_update_request, whose error path may call the probe and
  // so come back here. Only a 204 counts as online; a network that answers with its own 200 page
  // does not.
  http_exchange::HttpExchangeRequest request;
  request.url = settings.url;
  request.headers = {"Accept: */*", "Cache-Control: no-store"};
  request.connect_timeout = settings.deadline;
  request.head_timeout = settings.deadline;
  request.deadline = settings.deadline;
  request.extra_ca_pem = settings.extra_ca_pem;
  auto exchange = http_exchange::HttpExchange::start(request, settings.cancelled);
  return exchange && (*exchange)->head().status == 204;
}

bool probe_connectivity() {
  std::string pem;
  if (auto ca = update_extra_ca_file()) pem = read_text_file(*ca);
  return probe_connectivity(ProbeSettings{connectivity_probe_url(), pem});
}

// ---- operations ----

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  // One leading plus is allowed, so "+12" gives 12, but "+" alone, inner spaces and a minus sign
  // give nullopt.
  if (value.starts_with("+")) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps need the check: 1844674407370955161 times 10 still fits in 64 bits, and adding 5
    // reaches the maximum, but adding 6 overflows in the addition.
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

// The status goes into the failure kind, so a 503 here counts as transient and a 404 does not. The
// announced length is checked before the body is read, and the body's real size again during
// reading.
Result<std::string, UpdateFailure> fetch_update_policy(const UpdateHttpClient& client, const Url& policy_url,
                                                       std::uint64_t limit) {
  auto response = VOXMERIN_TRY(send_update_request(client, policy_url, std::nullopt, true));
  if (response.status() != 200) {
    return Err(update_failure_from_text(UpdateFailureKind::http(response.status()),
                                        fmt::format("update policy request returned HTTP {}", response.status())));
  }
  if (auto ok = check_announced_length(response, limit, UpdateFailureVariant::InvalidPolicy); !ok) {
    return Err(std::move(ok).error());
  }
  return read_limited_body(response, limit, UpdateFailureVariant::InvalidPolicy, [](std::size_t) {});
}

Result<std::string, UpdateFailure> fetch_blockmap(const UpdateNetwork& network, const Url& installer_url,
                                                  std::uint64_t declared_size, std::uint64_t limit,
                                                  std::uint64_t* received) {
  // Making the client only stores settings, so no request goes out before declared_size has been
  // checked below.
  const UpdateHttpClient client =
      make_update_http_client(network, std::chrono::seconds(update_transfer_deadline(declared_size)));
  if (declared_size == 0 || declared_size > limit) {
    return Err(failure(UpdateFailureVariant::InvalidBlockmap, "declared blockmap size is outside the allowed range"));
  }
  auto url = VOXMERIN_TRY(blockmap_url_for_installer(installer_url));
  auto response = send_update_request(client, url, std::nullopt, false);
  if (!response) return Err(std::move(response).error());
  if (response->status() != 200) {
    return Err(update_failure_from_text(UpdateFailureKind::http(response->status()),
                                        fmt::format("blockmap request returned HTTP {}", response->status())));
  }
  if (auto ok = check_announced_length(*response, limit, UpdateFailureVariant::InvalidBlockmap); !ok) {
    return Err(std::move(ok).error());
  }
  // The callback gets the running total of this body, so it must be added to the count from before
  // the call, not to the current one. Starting at 1000, totals of 400 and 900 give 1400 and 1900.
  const std::uint64_t start = received != nullptr ? *received : 0;
  auto body = read_limited_body(*response, limit, UpdateFailureVariant::InvalidBlockmap, [&](std::size_t total) {
    if (received != nullptr) *received = saturating_add(start, total);
  });
  if (!body) return Err(std::move(body).error());
  // The body must match the declared size exactly; one that is within the limit but shorter or
  // longer is refused.
  if (body->size() != declared_size) {
    return Err(failure(UpdateFailureVariant::InvalidBlockmap,
                       fmt::format("blockmap length mismatch: expected {}, got {}", declared_size, body->size())));
  }
  return body;
}

// ---- range download ----

Result<std::uint64_t, UpdateFailure> parse_content_range_number(std::string_view text) {
  // Stricter than parse_content_length: a leading plus is not accepted, because only digits pass
  // the loop.
  if (text.empty()) return Err(failure(UpdateFailureVariant::InvalidRange, "Content-Range contains an invalid number"));
  std::uint64_t n = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return Err(failure(UpdateFailureVariant::InvalidRange, "Content-Range contains an invalid number"));
    }
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      // The scan goes on after an overflow so that a bad character further on is still reported as
      // an invalid number. n has wrapped by then and is not used.
      too_large = true;
    }
  }
  if (too_large) return Err(failure(UpdateFailureVariant::InvalidRange, "Content-Range number is too large"));
  return n;
}

namespace {

UpdateFailure invalid_range(std::string_view message) { return failure(UpdateFailureVariant::InvalidRange, message); }

// For start 100, end 200 and a size of 5000, the one matching value is "bytes 100-199/5000". A
// total given as "*" fails in the number parser, since the size must be confirmed.
Result<void, UpdateFailure> check_content_range(const UpdateResponse& response, std::uint64_t start, std::uint64_t end,
                                                std::uint64_t installer_size) {
  const auto value = response.header("content-range");
  if (!value || !visible_ascii(*value)) return Err(invalid_range("range response is missing Content-Range"));
  if (!value->starts_with("bytes ")) return Err(invalid_range("Content-Range must start with 'bytes '"));
  const std::string_view rest = value->substr(6);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Err(invalid_range("Content-Range is malformed"));
  const std::string_view interval = rest.substr(0, slash);
  const std::size_t dash = interval.find('-');
  if (dash == std::string_view::npos) return Err(invalid_range("Content-Range byte interval is malformed"));
  auto first = VOXMERIN_TRY(parse_content_range_number(interval.substr(0, dash)));
  auto last = parse_content_range_number(interval.substr(dash + 1));
  if (!last) return Err(std::move(last).error());
  auto total = parse_content_range_number(rest.substr(slash + 1));
  if (!total) return Err(std::move(total).error());
  // The test for the largest value stands before the addition because *last + 1 would wrap to 0
  // there.
  if (first != start || *last == std::numeric_limits<std::uint64_t>::max() || *last + 1 != end ||
      *total != installer_size) {
    return Err(invalid_range(fmt::format("Content-Range mismatch: expected bytes {}-{}/{}, got {}", start, end - 1,
                                         installer_size, *value)));
  }
  return Ok{};
}

// Both faults of a range body are InvalidRange, which is not transient. A truncated full download
// is a Network failure instead, which is.
const ExactBodyRules kRangeBody{
    "read range response", "finish range response", "write range response",
    [](std::uint64_t, std::uint64_t remaining, std::uint64_t) {
      return invalid_range(fmt::format("range body was truncated with {} bytes remaining", remaining));
    },
    [] { return invalid_range("range body exceeds the requested interval"); }};

// network_bytes grows from its value at the start of this range, since received begins at 0 for
// each one. The progress callback gets the finished ranges and the current one as separate
// numbers.
Result<void, UpdateFailure> copy_range_body(UpdateResponse& response, std::uint64_t length, int output_fd,
                                            ReconstructionContext& context) {
  const std::uint64_t network_start = context.network_bytes;
  return copy_exact_body(response, length, output_fd, kRangeBody, [&](std::uint64_t received) {
    context.network_bytes = saturating_add(network_start, received);
    if (context.progress) context.progress(context.progress_base, context.completed_range_bytes, received);
  });
}

Result<void, UpdateFailure> fetch_range(std::uint64_t start, std::uint64_t end, int output_fd,
                                        ReconstructionContext& context) {
  const std::uint64_t length = end - start;
  const UpdateHttpClient client =
      make_update_http_client(context.network, std::chrono::seconds(update_transfer_deadline(length)));
  if (end > context.installer_size) return Err(invalid_range("requested range exceeds installer size"));
  auto response =
      send_update_request(client, context.installer_url, ByteRangeRequest{start, end}, false, &context.range_requests);
  if (!response) return Err(std::move(response).error());
  // A server that ignores the Range header answers 200 with the file from byte 0, and those bytes
  // would land at the wrong place in the output.
  if (response->status() != 206) {
    return Err(invalid_range(fmt::format("range request must return 206, got {}", response->status())));
  }
  if (!identity_coding(*response)) return Err(invalid_range("encoded range responses are not accepted"));
  if (auto ok = check_content_range(*response, start, end, context.installer_size); !ok) return ok;
  // An absent or unprintable length is let through here: Content-Range has already confirmed the
  // interval, and the copy enforces the exact length. A printable one must parse and match.
  if (const auto value = response->header("content-length"); value && visible_ascii(*value)) {
    const auto declared = parse_content_length(*value);
    if (!declared) return Err(invalid_range("invalid Content-Length on range response"));
    if (*declared != length) return Err(invalid_range("range Content-Length is not exact"));
  }
  return copy_range_body(*response, length, output_fd, context);
}

// Moves the read position of current_fd and writes at the current position of output_fd, so the
// order of calls fixes the layout of the new file. Running out of input early is an error, as the
// plan counted on those bytes.
Result<void, std::string> copy_from_current(int current_fd, int output_fd, std::uint64_t start, std::uint64_t end) {
  if (::lseek(current_fd, static_cast<off_t>(start), SEEK_SET) < 0) {
    return Err("seek current installer: " + IoError::from_errno(errno).display());
  }
  std::vector<char> buffer(kUpdateReadChunk);
  std::uint64_t remaining = end - start;
  while (remaining > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    const ssize_t n = ::read(current_fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("copy current installer range: " + IoError::from_errno(errno).display());
    }
    if (n == 0) return Err(std::string("current installer ended during range copy"));
    if (auto written = write_output(output_fd, buffer.data(), static_cast<std::size_t>(n)); !written) {
      return Err("copy current installer range: " + written.error().message);
    }
    remaining -= static_cast<std::uint64_t>(n);
  }
  return Ok{};
}

}  // namespace

// output_fd must stand where the installer is to begin, because the entries are written one after
// the other without seeking. After a failure it may hold part of the installer.
Result<void, std::string> reconstruct_installer(const DifferentialPlan& plan, int current_fd, int output_fd,
                                                ReconstructionContext& context) {
  const std::uint64_t total = plan.stats.target_size;
  if (total == 0 || total > 2'147'483'648ULL) {
    return Err(std::string("reconstruction total is outside the installer limit"));
  }
  // Coverage is checked before the first write, so a plan that fails it leaves the output
  // untouched.
  if (auto coverage = check_plan_coverage(plan.ranges, total); !coverage) return coverage;
  std::uint64_t written = 0;
  for (const PlanRange& entry : plan.ranges) {
    std::uint64_t length = 0;
    if (const auto* copy = std::get_if<CopyRange>(&entry)) {
      if (auto copied = copy_from_current(current_fd, output_fd, copy->source_start, copy->source_end); !copied) {
        return copied;
      }
      length = copy->source_end - copy->source_start;
    } else {
      const auto& download = std::get<DownloadRange>(entry);
      if (auto fetched = fetch_range(download.start, download.end, output_fd, context); !fetched) {
        // The return type carries only text, so the failure with its kind and causes is stored in
        // the context first; the move on the next line empties it. Errors from the local copy
        // leave last_failure as it was.
        context.last_failure = fetched.error();
        return Err(std::move(fetched).error().message);
      }
      length = download.end - download.start;
      // Raised only once a range is complete. With ranges of 100 and 50 bytes, progress during the
      // second reports 100 completed and up to 50 received.
      context.completed_range_bytes = saturating_add(context.completed_range_bytes, length);
    }
    if (__builtin_add_overflow(written, length, &written))
      return Err(std::string("reconstruction byte count overflow"));
  }
  // Adds up the planned lengths of the finished entries; each helper succeeds only after writing
  // its whole length, so this sum stands for the bytes written.
  if (written != total) return Err(std::string("reconstructed installer length mismatch"));
  return Ok{};
}

// ---- full download ----

Result<void, UpdateFailure> check_installer_content_length(std::uint64_t value, std::uint64_t declared_size) {
  // The limit is tested first, so an oversized value is reported as such and not as a mismatch.
  if (value > 2'147'483'648ULL) {
    return Err(failure(UpdateFailureVariant::InvalidManifest, "installer Content-Length exceeds the allowed limit"));
  }
  if (value != declared_size) {
    return Err(failure(UpdateFailureVariant::InvalidManifest,
                       fmt::format("installer Content-Length mismatch: expected {}, got {}", declared_size, value)));
  }
  return Ok{};
}

// Returning declared_size is exact, since copy_exact_body succeeds only when that many bytes were
// written and the body ended there. Earlier failures up to the header checks leave the output
// untouched; later ones may leave part of the file.
Result<std::uint64_t, UpdateFailure> download_full_installer(const Url& installer_url, std::uint64_t declared_size,
                                                             int output_fd, FullDownloadContext& context) {
  const UpdateHttpClient client =
      make_update_http_client(context.network, std::chrono::seconds(update_transfer_deadline(declared_size)));
  if (declared_size == 0 || declared_size > 2'147'483'648ULL) {
    return Err(failure(UpdateFailureVariant::InvalidManifest, "declared installer size is outside the allowed range"));
  }
  auto response = send_update_request(client, installer_url, std::nullopt, false);
  if (!response) return Err(std::move(response).error());
  if (response->status() != 200) {
    return Err(update_failure_from_text(UpdateFailureKind::http(response->status()),
                                        fmt::format("full installer request returned HTTP {}", response->status())));
  }
  if (!identity_coding(*response)) {
    return Err(failure(UpdateFailureVariant::InvalidManifest, "encoded full installer responses are not accepted"));
  }
  // The header may be missing, but one that is present must be readable and exact.
  // check_announced_length, used for policies and block maps, ignores an unreadable one instead.
  if (const auto value = response->header("content-length")) {
    const auto length = visible_ascii(*value) ? parse_content_length(*value) : std::nullopt;
    if (!length) return Err(failure(UpdateFailureVariant::InvalidManifest, "invalid installer Content-Length"));
    if (auto ok = check_installer_content_length(*length, declared_size); !ok) return Err(std::move(ok).error());
  }
  // Truncation is a Network failure and so counts as transient, while a body longer than declared
  // contradicts the stated size and is InvalidManifest.
  static const ExactBodyRules kFullBody{
      "read full installer response", "finish full installer response", "write full installer response",
      [](std::uint64_t received, std::uint64_t, std::uint64_t length) {
        return failure(UpdateFailureVariant::Network,
                       fmt::format("full installer body was truncated at {} of {} bytes", received, length));
      },
      [] { return failure(UpdateFailureVariant::InvalidManifest, "full installer body exceeds the declared size"); }};
  const std::uint64_t network_start = context.network_bytes;
  auto copied = copy_exact_body(*response, declared_size, output_fd, kFullBody, [&](std::uint64_t received) {
    context.network_bytes = saturating_add(network_start, received);
    if (context.progress) context.progress(received);
  });
  if (!copied) return Err(std::move(copied).error());
  return declared_size;
}

}  // namespace voxmerin::app_update
