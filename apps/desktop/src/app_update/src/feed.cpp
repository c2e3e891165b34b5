/*
 * Fetches a release document over HTTPS and decides whether it offers a version newer than the
 * running one. The body is collected under a size limit, parsed as JSON, and its version compared
 * with the running version by semantic version rules; only a newer one leads on to the platform
 * entry with its URL and signature. Success without a release means there is nothing newer, while
 * a document that cannot be used is an InvalidManifest failure. Messages made here start with the
 * same context text.
 */
#include "voxmerin/app_update/feed.hpp"

#include <fmt/format.h>

#include <charconv>

#include "voxmerin/app_update/failure.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin::app_update {
namespace {

constexpr std::string_view kContext = "check for update";

UpdateFailure feed_failure(UpdateFailureVariant variant, std::string_view text) {
  return update_failure_from_string(failure_kind(variant), fmt::format("{}: {}", kContext, text));
}

// Accepts plain decimal digits without a leading zero: "0" and "10" pass, while "", "01", "1a" and
// a number too large for 64 bits give nullopt. Requiring end to reach the last character is what
// refuses "1a".
std::optional<std::uint64_t> numeric_identifier(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

bool identifier_chars(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and empty text gives one empty part. The
// callers rely on this to refuse doubled or trailing separators. The parts are views into text and
// must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

// Reads from the back: build metadata, then pre-release, then the three core numbers.
// "v1.4.0-rc.2+5" becomes 1.4.0 with the pre-release parts "rc" and "2"; the "5" is checked and
// then dropped.
std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // The plus must be handled before the dash, because build metadata may contain dashes. Otherwise
  // "1.2.3+a-b" would be read as having the pre-release "b".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer version;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(part)) return std::nullopt;
      const bool digits = part.find_first_not_of("0123456789") == std::string_view::npos;
      // An identifier made only of digits must be a valid number, so "rc.01" is refused while "0a"
      // passes as text. Build metadata has no such rule: "+001" is accepted.
      if (digits && !numeric_identifier(part)) return std::nullopt;
      version.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric_identifier(core[0]), minor = numeric_identifier(core[1]), patch = numeric_identifier(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// The core numbers decide first, and pre-release parts count only when they are equal. Build
// metadata plays no part, since parse_semver does not keep it.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();  // a release outranks its pre-releases
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto na = numeric_identifier(a.pre[i]), nb = numeric_identifier(b.pre[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    // Two numbers compare by value, so rc.2 comes before rc.10, which a text comparison would turn
    // round. A number ranks below a text, and two texts compare character by character.
    if (na && nb)
      c = *na <=> *nb;
    else if (na || nb)
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = a.pre[i].compare(b.pre[i]) <=> 0;
    if (c != 0) return c;
  }
  // All shared parts were equal, so the longer list ranks higher: 1.0.0-rc comes before
  // 1.0.0-rc.1.
  return a.pre.size() <=> b.pre.size();
}

// Three results are possible: a release, success with an empty optional when the offered version
// is not newer, or a failure. An unreadable running version is also reported as InvalidManifest.
Result<std::optional<UpdaterRelease>, UpdateFailure> read_release_document(std::string_view body,
                                                                           std::string_view running_version,
                                                                           std::string_view target) {
  auto document = json::parse(body);
  if (!document) return Err(feed_failure(UpdateFailureVariant::InvalidManifest, document.error().full_text()));
  if (!document->is_object())
    return Err(feed_failure(UpdateFailureVariant::InvalidManifest, "release document is not an object"));
  const json::Value* version = document->find("version");
  if (version == nullptr || !version->is_string()) {
    return Err(feed_failure(UpdateFailureVariant::InvalidManifest, "release document has no version"));
  }
  auto offered = parse_semver(version->as_string());
  if (!offered) {
    return Err(feed_failure(UpdateFailureVariant::InvalidManifest,
                            fmt::format("release version {:?} is not a semantic version", version->as_string())));
  }
  auto running = parse_semver(running_version);
  if (!running) {
    return Err(feed_failure(UpdateFailureVariant::InvalidManifest,
                            fmt::format("running version {:?} is not a semantic version", running_version)));
  }
  // Returning before the platform lookup means that a document with the same or an older version
  // succeeds even if it has no entry for this target.
  if (compare_semver(*offered, *running) <= 0) return std::optional<UpdaterRelease>();
  const json::Value* platforms = document->find("platforms");
  const json::Value* entry = platforms != nullptr && platforms->is_object() ? platforms->find(target) : nullptr;
  if (entry == nullptr || !entry->is_object()) {
    return Err(feed_failure(UpdateFailureVariant::InvalidManifest,
                            fmt::format("the platform {} was not found in the release document", target)));
  }
  const json::Value* url = entry->find("url");
  const json::Value* signature = entry->find("signature");
  if (url == nullptr || !url->is_string() || signature == nullptr || !signature->is_string()) {
    return Err(feed_failure(UpdateFailureVariant::InvalidManifest,
                            fmt::format("the entry of {} needs the texts url and signature", target)));
  }
  auto download = Url::parse(url->as_string());
  if (!download)
    return Err(feed_failure(UpdateFailureVariant::InvalidManifest, "invalid download URL: " + download.error()));
  // version and signature point into document, so they are read before it is moved from. Braced
  // initialisation evaluates its elements from left to right; putting the document first would
  // break this.
  return std::optional<UpdaterRelease>(
      UpdaterRelease{version->as_string(), std::move(download).value(), signature->as_string(), std::move(*document)});
}

Result<std::optional<UpdaterRelease>, UpdateFailure> check_release_feed(const UpdateNetwork& network,
                                                                        const Url& document_url,
                                                                        std::string_view running_version,
                                                                        std::string_view target) {
  // send_update_request refuses other schemes too, but as a Network failure, which counts as
  // transient. Checking here makes it InvalidManifest, which does not.
  if (document_url.scheme() != "https") {
    return Err(feed_failure(UpdateFailureVariant::InvalidManifest, "the release document URL must use HTTPS"));
  }
  auto response = send_update_request(make_update_http_client(network, kReleaseFeedDeadline), document_url,
                                      std::nullopt, /*cache_bypass=*/true);
  if (!response) {
    // Only the message gets the context in front; kind and causes stay those of the transport
    // failure.
    UpdateFailure failure = std::move(response).error();
    failure.message = fmt::format("{}: {}", kContext, failure.message);
    return Err(std::move(failure));
  }
  if (response->status() != 200) {
    // No valid document from the endpoint: the probe tells whether the internet is there.
    const bool online = network.probe ? network.probe() : false;
    // The status appears only in the message, not in the kind. Both kinds used here count as
    // transient, so even a 404 on the feed is treated as a passing condition. Without a probe the
    // result is ConnectivityUnconfirmed.
    return Err(
        feed_failure(online ? UpdateFailureVariant::ServerUnreachable : UpdateFailureVariant::ConnectivityUnconfirmed,
                     fmt::format("release document request returned HTTP {}", response->status())));
  }
  std::string body;
  std::array<char, kUpdateReadChunk> buffer{};
  for (;;) {
    auto n = response->read(buffer);
    if (!n) return Err(update_read_failure(kContext, n.error()));
    if (*n == 0) break;
    // Tested before the append, so body never grows past the limit. A document of exactly the
    // limit is accepted.
    if (body.size() + *n > kReleaseDocumentLimit) {
      return Err(feed_failure(UpdateFailureVariant::InvalidManifest, "release document is larger than 1 MiB"));
    }
    body.append(buffer.data(), *n);
  }
  return read_release_document(body, running_version, target);
}

}  // namespace voxmerin::app_update
