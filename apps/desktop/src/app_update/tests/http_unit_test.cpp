/*
 * Pins down how the updater turns transport trouble, URLs, header text and its own settings into
 * fixed results. A raw client failure is first sorted into a class, and one of those classes makes
 * the error path ask a caller-supplied connectivity probe before it picks the final variant.
 * Failures while reading a body take a separate route that has no probe. The URL, header and key
 * checks are plain calls from input to result, and the tests share no state with each other.
 */
#include <curl/curl.h>
#include <errno.h>
#include <gtest/gtest.h>

#include "voxmerin/app_update/config.hpp"
#include "voxmerin/app_update/http.hpp"

namespace voxmerin::app_update {
namespace {

TEST(UpdateTransport, ClientFailureClassificationTable) {
  using C = TransportFailureClass;
  struct Case {
    // Filled in the order curl code, errno, proxy status for CONNECT, the client's own time-limit
    // flag, message; 0 means that no such number was reported.
    HttpClientFailure failure;
    C expected;
  };
  // Other signals can outrank the curl code. The time-limit flag gives Timeout even beside
  // CURLE_OK. CONNECT status 403 turns a receive error into Proxy, while 200 means the tunnel
  // opened, so a refused connection stays NeedsProbe. EACCES and EPERM are refusals by the local
  // system, hence AccessDenied, although ECONNREFUSED with the same curl code asks for a probe. A
  // bad CA file counts as Network, not Tls.
  const Case cases[] = {
      {{CURLE_OPERATION_TIMEDOUT, 0, 0, false, ""}, C::Timeout},
      {{CURLE_OK, 0, 0, true, "no response head within 30000 ms"}, C::Timeout},
      {{CURLE_COULDNT_RESOLVE_HOST, 0, 0, false, ""}, C::Dns},
      {{CURLE_COULDNT_RESOLVE_PROXY, 0, 0, false, ""}, C::Proxy},
      {{CURLE_PROXY, 0, 0, false, ""}, C::Proxy},
      {{CURLE_RECV_ERROR, 0, 403, false, "CONNECT tunnel failed, response 403"}, C::Proxy},
      {{CURLE_COULDNT_CONNECT, ECONNREFUSED, 200, false, ""}, C::NeedsProbe},
      {{CURLE_SSL_CONNECT_ERROR, 0, 0, false, ""}, C::Tls},
      {{CURLE_PEER_FAILED_VERIFICATION, 0, 0, false, ""}, C::Tls},
      {{CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, false, ""}, C::NeedsProbe},
      {{CURLE_COULDNT_CONNECT, ENETUNREACH, 0, false, ""}, C::NeedsProbe},
      {{CURLE_COULDNT_CONNECT, EACCES, 0, false, ""}, C::AccessDenied},
      {{CURLE_SEND_ERROR, EPERM, 0, false, ""}, C::AccessDenied},
      {{CURLE_RECV_ERROR, ECONNRESET, 0, false, ""}, C::NeedsProbe},
      {{CURLE_GOT_NOTHING, 0, 0, false, ""}, C::NeedsProbe},
      {{CURLE_SSL_CACERT_BADFILE, 0, 0, false, ""}, C::Network},
      {{CURLE_WEIRD_SERVER_REPLY, 0, 0, false, ""}, C::Network},
      {{CURLE_URL_MALFORMAT, 0, 0, false, ""}, C::Network},
      {{CURLE_BAD_CONTENT_ENCODING, 0, 0, false, ""}, C::Network},
  };
  for (const Case& c : cases) {
    // The two refused-connection rows print the same label, because the CONNECT status is not part
    // of it.
    EXPECT_EQ(classify_http_client_failure(c.failure), c.expected) << c.failure.curl_code << "/" << c.failure.os_error;
  }
  const HttpClientFailure refused{CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, false, "Failed to connect"};
  int probes = 0;
  // A probe that answers true shows that the network works, which leaves the update server as the
  // part that failed.
  const auto up = classify_update_transport_error(refused, [&] {
    ++probes;
    return true;
  });
  EXPECT_EQ(up.kind.variant, UpdateFailureVariant::ServerUnreachable);
  EXPECT_EQ(up.message, "Failed to connect");
  EXPECT_FALSE(up.causes.empty());
  // With a probe that answers false, the same failure must not be blamed on the server.
  EXPECT_EQ(classify_update_transport_error(refused,
                                            [&] {
                                              ++probes;
                                              return false;
                                            })
                .kind.variant,
            UpdateFailureVariant::ConnectivityUnconfirmed);
  // A DNS failure settles the variant by itself, so a call to this probe would push the count to
  // 3.
  EXPECT_EQ(classify_update_transport_error({CURLE_COULDNT_RESOLVE_HOST, 0, 0, false, "x"},
                                            [&] {
                                              ++probes;
                                              return true;
                                            })
                .kind.variant,
            UpdateFailureVariant::Dns);
  EXPECT_EQ(probes, 2);  // asked once for each failure that needs it, never for the others
}

TEST(UpdateTransport, ReadFailuresAndDeadlines) {
  // Either signal is enough for Timeout: the flag with errno 0 here, or ETIMEDOUT with the flag
  // unset in the next check. The message comes first in these braces, unlike in HttpClientFailure.
  EXPECT_EQ(
      update_read_failure("read update response", {"no response body data within 60000 ms", true, 0}).kind.variant,
      UpdateFailureVariant::Timeout);
  EXPECT_EQ(update_read_failure("read range response", {"Connection timed out", false, ETIMEDOUT}).kind.variant,
            UpdateFailureVariant::Timeout);
  // A reset while reading the body ends as Network, though the same errno gives NeedsProbe in the
  // table above, since this call takes no probe. The message puts the failed step before the
  // cause.
  const auto reset =
      update_read_failure("read full installer response", {"Connection reset by peer", false, ECONNRESET});
  EXPECT_EQ(reset.kind.variant, UpdateFailureVariant::Network);
  EXPECT_EQ(reset.message, "read full installer response: Connection reset by peer");

  // The deadline allows one second per 131,072 bytes, rounded up and held between 300 and 21,600
  // seconds. 39,321,600 bytes is exactly 300 seconds, so one byte more gives 301; 2 GiB gives
  // 16,384. The largest input guards the rounding: adding 131,071 to it first would wrap round and
  // yield the minimum instead of the cap.
  const std::pair<std::uint64_t, std::uint64_t> deadlines[] = {{0, 300},
                                                               {39'321'600, 300},
                                                               {39'321'601, 301},
                                                               {2'147'483'648, 16'384},
                                                               {2'831'155'200, 21'600},
                                                               {UINT64_MAX, 21'600}};
  for (const auto& [bytes, seconds] : deadlines) EXPECT_EQ(update_transfer_deadline(bytes), seconds) << bytes;
}

TEST(UpdateTransport, UrlRuleOriginAndBlockMapUrl) {
  // The parse result is used unchecked, so these inputs must be valid URLs that only the update
  // rule can refuse.
  const auto rule = [](std::string_view text) {
    auto r = check_update_url(*Url::parse(text));
    return r ? std::string("ok") : r.error().message;
  };
  const std::string refused = "update URL must use HTTPS without embedded credentials";
  // Parsing lowercases the scheme, so this spelling passes here, while validate_installer_url
  // refuses it.
  EXPECT_EQ(rule("HTTPS://a.example/x"), "ok");
  EXPECT_EQ(rule("http://a.example/x"), refused);
  EXPECT_EQ(rule("https://user@a.example/x"), refused);
  // An empty user name with a password still counts as credentials, so testing the user name alone
  // would not be enough.
  EXPECT_EQ(rule("https://:pw@a.example/x"), refused);
  EXPECT_EQ(rule("ftp://a.example/x"), refused);

  // Origins compare by lowercase host and explicit port, with 443 filled in when the URL names
  // none.
  EXPECT_EQ(update_url_origin(*Url::parse("https://A.Example/x")), (UpdateOrigin{"https", "a.example", 443}));
  EXPECT_EQ(update_url_origin(*Url::parse("https://a.example:8443/x")), (UpdateOrigin{"https", "a.example", 8443}));

  // The suffix belongs to the path, ahead of the query. The query is kept, and the fragment is
  // dropped.
  EXPECT_EQ(blockmap_url_for_installer(*Url::parse("https://a.example/r/x.exe?sig=1#part"))->href(),
            "https://a.example/r/x.exe.blockmap?sig=1");
  EXPECT_EQ(blockmap_url_for_installer(*Url::parse("mailto:someone@a.example")).error().message,
            "installer URL cannot be extended with .blockmap");
  EXPECT_EQ(blockmap_url_for_installer(*Url::parse("mailto:someone@a.example")).error().kind.variant,
            UpdateFailureVariant::InvalidManifest);
}

TEST(UpdateTransport, HeaderNumbers) {
  // One leading plus and leading zeros are accepted, but a sign without digits is not. The value
  // ending in 616 is one above UINT64_MAX and must give no value rather than wrap to 0.
  const std::pair<std::string, std::optional<std::uint64_t>> lengths[] = {{"1234", 1234},
                                                                          {"+1234", 1234},
                                                                          {"0001", 1},
                                                                          {"", std::nullopt},
                                                                          {"+", std::nullopt},
                                                                          {"-5", std::nullopt},
                                                                          {"abc", std::nullopt},
                                                                          {"18446744073709551615", UINT64_MAX},
                                                                          {"18446744073709551616", std::nullopt},
                                                                          {"123456789012345678901", std::nullopt},
                                                                          {"1 2", std::nullopt}};
  for (const auto& [text, expected] : lengths) EXPECT_EQ(parse_content_length(text), expected) << text;

  const auto range_number = [](std::string_view text) {
    auto r = parse_content_range_number(text);
    return r ? std::to_string(*r) : r.error().message;
  };
  // Range numbers take digits only, so the plus sign that Content-Length allows is refused here.
  // Overflow has its own message, apart from malformed text.
  EXPECT_EQ(range_number("007"), "7");
  EXPECT_EQ(range_number("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(range_number("18446744073709551616"), "Content-Range number is too large");
  EXPECT_EQ(range_number("+7"), "Content-Range contains an invalid number");
  EXPECT_EQ(range_number("*"), "Content-Range contains an invalid number");
  EXPECT_EQ(range_number(""), "Content-Range contains an invalid number");

  EXPECT_TRUE(check_installer_content_length(1000, 1000));
  // This length breaks both rules, being one byte over 2 GiB and not the expected 1000. The limit
  // message shows that the limit is tested first.
  EXPECT_EQ(check_installer_content_length(2'147'483'649, 1000).error().message,
            "installer Content-Length exceeds the allowed limit");
  EXPECT_EQ(check_installer_content_length(999, 1000).error().message,
            "installer Content-Length mismatch: expected 1000, got 999");
}

TEST(UpdateConfig, DefaultsPointAtLoopbackAndTheKeyIsChecked) {
  for (const std::string& url : {update_policy_url(), update_stable_manifest_url(), connectivity_probe_url()}) {
    if (url.find("127.0.0.1") == std::string::npos) continue;  // overridden for this run
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
  }
  auto key = updater_public_key();
  // Stops the test on failure, because the next check dereferences the key.
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->find_first_of(" \n"), std::string::npos);  // trimmed
  EXPECT_EQ(updater_public_key("  \n").error(), "the updater public key is not configured for this build");
  EXPECT_EQ(updater_public_key("REPLACE_WITH_THE_RELEASE_KEY\n").error(),
            "the updater public key is not configured for this build");
  // Only the start of the message is compared, so the text after it may vary.
  EXPECT_EQ(updater_public_key("QUJD").error().rfind("decoded updater public key is not in the exact minisign text", 0),
            0u);
}

}  // namespace
}  // namespace voxmerin::app_update
