/*
 * Sets up a route on an HTTPS server with a PUT, reads it back with a GET, then repeats the GET
 * with another CA bundle. The order matters, as the GET expects the body the PUT supplied. Each
 * fetch uses its own curl handle, so no connection or TLS session from an earlier call can affect
 * the certificate check.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "voxmerin/testing/harness.hpp"

namespace {

// libcurl may deliver one body in several pieces, hence the append. Returning any other count than
// it passed would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The code tells whether the transfer worked, the status what the server answered; without a
// response the status stays 0.
struct Fetch {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

Fetch fetch(const std::string& url, const std::string& ca_file, const std::string& method = "GET",
            const std::string& body = "") {
  Fetch out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (!ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    // Clearing the default CA directory leaves ca_file as the one source of trust.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    // curl keeps only the pointer, so body must live until the transfer ends. This option implies
    // POST, but the custom method above replaces that word.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  return out;
}

// The fixture answers what a test scripted, over TLS that only the test CA
// vouches for.
TEST(NetSmoke, HttpsFixtureBehindTestCa) {
  VOXMERIN_NEED_ENV("VOXMERIN_TEST_HTTPS_URL");
  const std::string base = voxmerin::testing::env_or_empty("VOXMERIN_TEST_HTTPS_URL");
  const std::string ca = voxmerin::testing::env_or_empty("VOXMERIN_TEST_CA");

  auto scripted = fetch(base + "/__fixture/route?path=/smoke/hello&status=200", ca, "PUT", "привет");
  ASSERT_EQ(scripted.code, CURLE_OK) << curl_easy_strerror(scripted.code);
  ASSERT_EQ(scripted.status, 204);

  auto page = fetch(base + "/smoke/hello", ca);
  ASSERT_EQ(page.code, CURLE_OK) << curl_easy_strerror(page.code);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "привет");

  // Without the test CA the certificate is not trusted.
  auto untrusted = fetch(base + "/smoke/hello", "/etc/ssl/certs/ca-certificates.crt");
  // The handshake fails here, before an HTTP request is sent.
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace
